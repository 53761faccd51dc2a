#include "service/intake_pool.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "common/log.h"
#include "common/threads.h"

namespace {

// Each worker runs one alert through every channel: small frames, but
// TLS and the mail dialogue among them.
constexpr size_t kWorkerStack = 512 * 1024;

}  // namespace

// The timer is made and set on the loop's own thread, as everything
// registered with a loop is.
RunLater runLaterOn(boost::asio::io_context& loop) {
  return [&loop](std::chrono::milliseconds delay, std::function<void()> task) {
    boost::asio::post(loop, [&loop, delay, task = std::move(task)]() mutable {
      auto timer = std::make_shared<boost::asio::steady_timer>(loop, delay);
      timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
        if (!ec) task();
      });
    });
  };
}

WorkerPool::WorkerPool(size_t maxWorkers, std::chrono::milliseconds idleExit, RunLater later)
    : maxWorkers_(maxWorkers), idleExit_(idleExit), later_(std::move(later)) {}

void WorkerPool::submit(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(job));
  if (idle_ > 0) wake_.notify_one();
  startWorkersForWaitingJobs();
}

bool WorkerPool::trySubmit(std::function<void()> job, std::string* why) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every free worker (or one about to look) is spoken for by a queued job.
  if (queue_.size() >= idle_ + starting_) {
    if (workers_ >= maxWorkers_) {
      *why = fmt::format("all {} fan-out workers are busy", maxWorkers_);
      return false;
    }
    std::string err;
    if (!startWorker(&err)) {
      *why = "cannot start a fan-out worker: " + err;
      return false;
    }
    ++workers_;
    ++starting_;
    peak_ = std::max(peak_, workers_);
  }
  queue_.push_back(std::move(job));
  if (idle_ > 0) wake_.notify_one();
  return true;
}

size_t WorkerPool::workers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return workers_;
}

size_t WorkerPool::peakWorkers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

size_t WorkerPool::jobsInFlight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size() + running_;
}

size_t WorkerPool::jobsEnded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

bool WorkerPool::waitUntilIdle(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return drained_.wait_until(lock, deadline, [this] { return queue_.empty() && running_ == 0; });
}

// With the lock held: a worker for every job that no free worker (nor one
// about to look) will take, up to the ceiling.
void WorkerPool::startWorkersForWaitingJobs() {
  while (queue_.size() > idle_ + starting_ && workers_ < maxWorkers_) {
    std::string err;
    if (!startWorker(&err)) return refused(err);
    ++workers_;
    ++starting_;
    peak_ = std::max(peak_, workers_);
    if (refusing_) logLine("intake: fan-out workers start again");
    refusing_ = false;
    retryWait_ = kFirstStartRetry;
  }
}

// With the lock held: one line for a run of refusals, and one try due at a
// time, each after a longer wait.
void WorkerPool::refused(const std::string& err) {
  if (!refusing_)
    logLine("intake: cannot start a fan-out worker, the alert waits and the start is tried again shortly:",
            err);
  refusing_ = true;
  if (retryDue_) return;
  retryDue_ = true;
  later_(retryWait_, [this] { retryStart(); });
  retryWait_ = std::min(retryWait_ * 2, kLongestStartRetry);
}

void WorkerPool::retryStart() {
  std::lock_guard<std::mutex> lock(mutex_);
  retryDue_ = false;
  if (queue_.size() <= idle_ + starting_) {
    // Running workers took the jobs meanwhile; a later refusal starts over.
    refusing_ = false;
    retryWait_ = kFirstStartRetry;
    return;
  }
  startWorkersForWaitingJobs();
}

// Starts a detached worker; false with the reason when the system refuses
// a thread.
bool WorkerPool::startWorker(std::string* err) {
  return startDetachedThread([this] { work(); }, kWorkerStack, err);
}

void WorkerPool::work() {
  pthread_setname_np(pthread_self(), "fan-out");
  std::unique_lock<std::mutex> lock(mutex_);
  --starting_;
  for (;;) {
    ++idle_;
    const bool found = wake_.wait_for(lock, idleExit_, [this] { return !queue_.empty(); });
    --idle_;
    if (!found) break;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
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
    --running_;
    ++ended_;
    if (queue_.empty() && running_ == 0) drained_.notify_all();
  }
  const bool last = --workers_ == 0;
  lock.unlock();
  // The last worker to go ends a burst: the memory the burst freed goes
  // back to the system rather than staying with the allocator.
  if (last) malloc_trim(0);
}
