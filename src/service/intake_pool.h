// The fan-out workers of the intake: a bounded set of threads with a queue
// in front. Each job (one alert's fan-out) runs on a worker to its end. A
// worker starts when a job finds none free and the ceiling is not reached,
// and ends after it has found no job for a while; past the ceiling, jobs
// wait in the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

class WorkerPool {
 public:
  WorkerPool(size_t maxWorkers, std::chrono::milliseconds idleExit);
  // Workers hold the pool: it must outlive them (the service's lives as
  // long as the process).
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`. An error that escapes it is logged and ends only it.
  void submit(std::function<void()> job);

  // Workers running now; the most there were since the pool was made.
  size_t workers() const;
  size_t peakWorkers() const;

 private:
  void work();
  bool startWorker();

  const size_t maxWorkers_;
  const std::chrono::milliseconds idleExit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  size_t workers_ = 0;
  size_t idle_ = 0;
  size_t peak_ = 0;
};
