#include "service/intake_pool.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <exception>

#include "common/log.h"
#include "common/threads.h"

namespace {

// Each worker runs one alert through every channel: small frames, but
// TLS and the mail dialogue among them.
constexpr size_t kWorkerStack = 512 * 1024;

}  // namespace

WorkerPool::WorkerPool(size_t maxWorkers, std::chrono::milliseconds idleExit)
    : maxWorkers_(maxWorkers), idleExit_(idleExit) {}

void WorkerPool::submit(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(job));
  if (idle_ > 0) wake_.notify_one();
  // Every idle worker takes one job; a job beyond them gets a new worker.
  if (queue_.size() > idle_ && workers_ < maxWorkers_ && startWorker()) ++workers_;
  peak_ = std::max(peak_, workers_);
}

size_t WorkerPool::workers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return workers_;
}

size_t WorkerPool::peakWorkers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

// Starts a detached worker; false when the system refuses a thread (the
// job then waits for a running one, or for the next alert's try).
bool WorkerPool::startWorker() {
  std::string err;
  if (startDetachedThread([this] { work(); }, kWorkerStack, &err)) return true;
  logLine("intake: cannot start a fan-out worker, the alert waits for a running one:", err);
  return false;
}

void WorkerPool::work() {
  pthread_setname_np(pthread_self(), "fan-out");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    const bool found = wake_.wait_for(lock, idleExit_, [this] { return !queue_.empty(); });
    --idle_;
    if (!found) break;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      logLine(e.what());
    } catch (...) {
      logLine("unknown error");
    }
    job = nullptr;
    lock.lock();
  }
  const bool last = --workers_ == 0;
  lock.unlock();
  // The last worker to go ends a burst: the memory the burst freed goes
  // back to the system rather than staying with the allocator.
  if (last) malloc_trim(0);
}
