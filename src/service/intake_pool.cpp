#include "service/intake_pool.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <exception>

#include "common/log.h"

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
// job then waits for a running one).
bool WorkerPool::startWorker() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kWorkerStack);
  pthread_t thread;
  auto run = [](void* pool) -> void* {
    static_cast<WorkerPool*>(pool)->work();
    return nullptr;
  };
  const int err = pthread_create(&thread, &attr, run, this);
  pthread_attr_destroy(&attr);
  if (err != 0) return false;
  pthread_setname_np(thread, "fan-out");
  return true;
}

void WorkerPool::work() {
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
