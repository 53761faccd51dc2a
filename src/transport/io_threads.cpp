#include "transport/io_threads.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <stdexcept>

#include "common/log.h"
#include "common/threads.h"

unsigned ioThreadCount() { return std::max(2u, std::thread::hardware_concurrency()); }

IoThreads::IoThreads(unsigned count) {
  std::string err;
  for (unsigned i = 0; i < std::max(1u, count); ++i) {
    loops_.push_back(std::make_unique<Loop>());
    Loop& loop = *loops_.back();
    // The loop's reactor and its descriptors are made now rather than with
    // its first connection, which may come when descriptors have run out.
    // The timer that makes them is gone before the thread starts.
    { boost::asio::steady_timer reactorNow(loop.context); }
    if (startThread([&loop] { run(loop.context); }, loop.thread, &err)) continue;
    // The loops that did start carry the connections on their own.
    loops_.pop_back();
    logLine("http: cannot start an I/O thread:", err);
    break;
  }
  if (loops_.empty()) throw std::runtime_error("http: no I/O thread could start: " + err);
}

IoThreads::~IoThreads() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->context.stop();
  }
  for (auto& loop : loops_) loop->thread.join();
}

boost::asio::io_context& IoThreads::next() {
  return loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context;
}

// An error that escapes a connection's work is logged; the connection it
// came from is gone with it, and the thread goes on with the others.
void IoThreads::run(boost::asio::io_context& context) {
  pthread_setname_np(pthread_self(), "io");
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      logLine(e.what());
    } catch (...) {
      logLine("unknown error");
    }
  }
}
