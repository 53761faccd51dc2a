// The fan-out workers of the intake: a bounded set of threads with a queue
// in front. Each job (one alert's fan-out) runs on a worker to its end. A
// worker starts when a job finds none free and the ceiling is not reached,
// and ends after it has found no job for a while; past the ceiling, jobs
// wait in the queue.
//
// The system may refuse a new thread. A job that then finds no worker is
// not left waiting for the next job's start: the start is tried again
// after 100 ms, doubling up to 5 s, for as long as jobs wait. Those tries
// run through `RunLater` on a thread that already runs, since a thread
// started to retry thread starts could itself be refused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

// Runs `task` once, `delay` from now, on a thread that already runs (the
// service hands in a timer on an I/O loop); never before it returns.
using RunLater = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

namespace boost::asio {
class io_context;
}

// A RunLater on the event loop `loop`, which must outlive the tasks.
RunLater runLaterOn(boost::asio::io_context& loop);

// The waits between tries of a refused worker start.
inline constexpr std::chrono::milliseconds kFirstStartRetry{100};
inline constexpr std::chrono::milliseconds kLongestStartRetry{5000};

class WorkerPool {
 public:
  WorkerPool(size_t maxWorkers, std::chrono::milliseconds idleExit, RunLater later);
  // Workers and pending tries hold the pool: it must outlive them (the
  // service's lives as long as the process).
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`. An error that escapes it is logged and ends only it.
  void submit(std::function<void()> job);

  // Hands `job` to a worker that is free now, or to a new one under the
  // ceiling, for work that is not to wait in the queue. When there is none
  // (every worker busy at the ceiling, or the system refuses a thread),
  // returns false with the reason and drops `job`; nothing is tried again.
  bool trySubmit(std::function<void()> job, std::string* why);

  // Workers running now; the most there were since the pool was made.
  size_t workers() const;
  size_t peakWorkers() const;

  // Jobs queued or running now; jobs that have ended since the pool was
  // made.
  size_t jobsInFlight() const;
  size_t jobsEnded() const;

  // Waits until no job is queued or running, or `deadline` has come;
  // returns whether none is.
  bool waitUntilIdle(std::chrono::steady_clock::time_point deadline) const;

 private:
  void work();
  bool startWorker(std::string* err);
  void startWorkersForWaitingJobs();
  void refused(const std::string& err);
  void retryStart();

  const size_t maxWorkers_;
  const std::chrono::milliseconds idleExit_;
  const RunLater later_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Notified when the last job in flight has ended.
  mutable std::condition_variable drained_;
  std::deque<std::function<void()>> queue_;
  size_t workers_ = 0;
  // Workers started that have not yet looked at the queue.
  size_t starting_ = 0;
  size_t idle_ = 0;
  size_t peak_ = 0;
  size_t running_ = 0;
  size_t ended_ = 0;
  // Starts are refused: the line is logged, a try is due, and the wait
  // before the one after it.
  bool refusing_ = false;
  bool retryDue_ = false;
  std::chrono::milliseconds retryWait_ = kFirstStartRetry;
};
