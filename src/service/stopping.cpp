/*
 * Gathers stop signals and a lasting accept failure in one shared StopSignals record, then winds
 * the service down. The signal handler, on an I/O loop, and the server's failure callback both
 * write the record under its mutex and notify; serveUntilStopped sleeps until either has happened.
 * watchStopSignals has to run first, since it makes and arms the record the others use. A signal
 * that arrives in between is not lost, because the count is kept and checked before the wait.
 */
#include "service/stopping.h"

#include <systemd/sd-daemon.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "common/log.h"
#include "delivery/deliveries.h"
#include "service/intake.h"
#include "transport/http_server.h"
#include "transport/io_threads.h"

// What the main thread waits for: a stop signal or the intake's failure.
struct StopSignals {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;  // signals so far
  int first = 0;  // the first one
  std::optional<std::string> failure;
  // Empty until watchStopSignals fills it on the loop's thread. The mutex does not cover it, so
  // touch it from that loop only.
  std::optional<boost::asio::signal_set> set;
};

namespace {

const char* signalName(int number) { return number == SIGINT ? "SIGINT" : "SIGTERM"; }

// On the set's loop: every signal is counted; the second cuts the fan-outs
// short at once.
void awaitSignal(StopSignals& signals) {
  // One async_wait delivers one signal, so the handler arms the next wait as its last step. An
  // error returns early and ends the chain.
  signals.set->async_wait([&signals](const boost::system::error_code& ec, int number) {
    if (ec) return;
    bool again = false;
    {
      std::lock_guard<std::mutex> lock(signals.mutex);
      // The first signal finds 0 and leaves `again` false; the second finds 1 and sets it.
      again = signals.count++ > 0;
      if (!again) signals.first = number;
    }
    signals.changed.notify_all();
    if (again) {
      logLine(fmt::format("a second stop signal ({}): the fan-outs in flight call no further channel",
                          signalName(number)));
      cutShortDeliveries();
    }
    awaitSignal(signals);
  });
}

bool cutShortBySignal(StopSignals& signals) {
  std::lock_guard<std::mutex> lock(signals.mutex);
  return signals.count > 1;
}

void stop(HttpServer& intake, StopSignals& signals, int signal) {
  const auto start = std::chrono::steady_clock::now();
  const size_t endedBefore = fanOutsEnded();
  const size_t cutBefore = fanOutsCutShort();
  sd_notify(0, "STOPPING=1");
  intake.stopAccepting();
  stopRetries();
  // Both bounds count from `start`: when this wait uses its full 20 s, the later steps share the
  // remaining 5 s.
  if (!awaitFanOuts(start + kStopCutShortAfter)) {
    if (!cutShortBySignal(signals))
      logLine(fmt::format("stopping: {} s have passed, the fan-outs in flight call no further channel",
                          kStopCutShortAfter.count()));
    cutShortDeliveries();
    awaitFanOuts(start + kStopEndAfter);
  }
  intake.awaitAnswers(start + kStopEndAfter);
  finishRetries(start + kStopEndAfter);
  // The counters may hold fan-outs from before the stop, so only the growth counts: 5 ended with 2
  // cut short is logged as 3 finished. The comparison below keeps the unsigned subtraction from
  // wrapping.
  const size_t ended = fanOutsEnded() - endedBefore;
  const size_t cut = fanOutsCutShort() - cutBefore;
  logLine(fmt::format("stopped on {}: fan-outs finished {}, cut short {}, unfinished {}", signalName(signal),
                      ended > cut ? ended - cut : 0, cut, fanOutsInFlight()));
}

}  // namespace

// The set is made and armed on its loop's own thread, as everything
// registered with a loop is.
StopSignals& watchStopSignals(IoThreads& io) {
  auto* signals = new StopSignals;
  std::promise<std::string> armed;
  boost::asio::io_context& loop = io.first();
  // Capturing locals by reference works because this thread blocks on the future until the task
  // has set it. The loop must therefore already be running on another thread, or the wait never
  // ends.
  boost::asio::post(loop, [&armed, &loop, signals] {
    try {
      signals->set.emplace(loop, SIGTERM, SIGINT);
      awaitSignal(*signals);
      armed.set_value({});
    } catch (const std::exception& e) {
      armed.set_value(e.what());
    }
  });
  const std::string err = armed.get_future().get();
  if (!err.empty()) throw std::runtime_error("cannot catch SIGTERM and SIGINT: " + err);
  return *signals;
}

int serveUntilStopped(HttpServer& intake, StopSignals& signals) {
  intake.start([&signals](const std::string& failure) {
    {
      std::lock_guard<std::mutex> lock(signals.mutex);
      signals.failure = failure;
    }
    signals.changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(signals.mutex);
  signals.changed.wait(lock, [&signals] { return signals.count > 0 || signals.failure; });
  // When a signal and a failure are both recorded, the signal wins and the orderly stop runs.
  if (signals.count == 0) {
    const std::string failure = *signals.failure;
    lock.unlock();
    logLine(failure);
    return 1;
  }
  const int signal = signals.first;
  // stop() locks this mutex again through cutShortBySignal, and the signal handler needs it to
  // count a second signal.
  lock.unlock();
  stop(intake, signals, signal);
  return 0;
}
