#include "service/intake_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/threads.h"
#include "test_support.h"
#include "transport/io_threads.h"

using namespace std::chrono_literals;

namespace {

// A RunLater whose tasks run only when the test says so.
class ManualLater {
 public:
  RunLater runLater() {
    return [this](std::chrono::milliseconds delay, std::function<void()> task) {
      std::lock_guard<std::mutex> lock(mutex_);
      delays_.push_back(delay);
      tasks_.push_back(std::move(task));
    };
  }
  // Runs the oldest task not yet run; false when there is none.
  bool runNext() {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (tasks_.empty()) return false;
      task = std::move(tasks_.front());
      tasks_.erase(tasks_.begin());
    }
    task();
    return true;
  }
  size_t pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
  }
  std::vector<std::chrono::milliseconds> delays() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delays_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> delays_;
  std::vector<std::function<void()>> tasks_;
};

}  // namespace

TEST(WorkerPoolTest, JobsBeyondTheCeilingWaitAndIdleWorkersEnd) {
  ManualLater later;
  WorkerPool workers(3, 50ms, later.runLater());
  WorkerPool* pool = &workers;
  std::mutex mutex;
  std::condition_variable open;
  bool released = false;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 10; ++i) {
    pool->submit([&] {
      ++started;
      std::unique_lock<std::mutex> lock(mutex);
      open.wait(lock, [&] { return released; });
      ++finished;
    });
  }
  ASSERT_TRUE(waitUntil([&] { return started.load() == 3; }));
  EXPECT_EQ(pool->workers(), 3u);
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  open.notify_all();
  ASSERT_TRUE(waitUntil([&] { return finished.load() == 10; }));
  ASSERT_TRUE(waitUntil([&] { return pool->workers() == 0; }));
  EXPECT_EQ(pool->peakWorkers(), 3u);

  // A new job after they all ended starts a worker again; an error inside
  // a job ends only that job.
  pool->submit([] { throw std::runtime_error("job failed"); });
  pool->submit([&] { ++finished; });
  EXPECT_TRUE(waitUntil([&] { return finished.load() == 11; }));
  // The pool may go once its workers have.
  EXPECT_TRUE(waitUntil([&] { return pool->workers() == 0; }));
}

TEST(WorkerPoolTest, AJobWhoseWorkerWasRefusedRunsWithTheNextJobsWorker) {
  CapturedLog log;
  ManualLater later;
  WorkerPool pool(4, 50ms, later.runLater());
  std::atomic<int> finished{0};
  {
    RefuseThreadStarts refuse(EAGAIN);
    pool.submit([&] { ++finished; });
  }
  EXPECT_EQ(pool.workers(), 0u);
  EXPECT_NE(log.text().find("intake: cannot start a fan-out worker, the alert waits and the start is tried "
                            "again shortly: Resource temporarily unavailable\n"),
            std::string::npos)
      << log.text();
  pool.submit([&] { ++finished; });
  EXPECT_TRUE(waitUntil([&] { return finished.load() == 2; }));
  EXPECT_TRUE(waitUntil([&] { return pool.workers() == 0; }));
}

TEST(WorkerPoolTest, ARefusedStartIsTriedAgainWithGrowingWaitsUntilTheJobRuns) {
  CapturedLog log;
  ManualLater later;
  WorkerPool pool(4, 50ms, later.runLater());
  std::atomic<int> finished{0};
  {
    RefuseThreadStarts refuse(EAGAIN);
    pool.submit([&] { ++finished; });
    pool.submit([&] { ++finished; });
    // One try is due at a time, however many jobs wait.
    ASSERT_EQ(later.pending(), 1u);
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(later.runNext());
    EXPECT_EQ(finished.load(), 0);
  }
  const std::vector<std::chrono::milliseconds> waits = {100ms,  200ms,  400ms,  800ms,
                                                        1600ms, 3200ms, 5000ms, 5000ms};
  EXPECT_EQ(later.delays(), waits);
  // The system allows threads again: the next try starts a worker for each
  // waiting job, with no new alert needed.
  ASSERT_TRUE(later.runNext());
  EXPECT_TRUE(waitUntil([&] { return finished.load() == 2; }));
  EXPECT_EQ(later.pending(), 0u);
  EXPECT_EQ(pool.peakWorkers(), 2u);
  EXPECT_EQ(log.linesWith("cannot start a fan-out worker").size(), 1u) << log.text();
  EXPECT_EQ(log.linesWith("fan-out workers start again").size(), 1u) << log.text();
  EXPECT_TRUE(waitUntil([&] { return pool.workers() == 0; }));

  // A later refusal starts again from the shortest wait.
  {
    RefuseThreadStarts refuse(EAGAIN);
    pool.submit([&] { ++finished; });
  }
  EXPECT_EQ(later.delays().back(), 100ms);
  ASSERT_TRUE(later.runNext());
  EXPECT_TRUE(waitUntil([&] { return finished.load() == 3; }));
  EXPECT_TRUE(waitUntil([&] { return pool.workers() == 0; }));
}

// The service's wiring: the tries run on a timer of an I/O loop, a thread
// that already runs.
TEST(WorkerPoolTest, OnAnIoLoopAWaitingJobRunsOnceAThreadIsAllowed) {
  CapturedLog log;
  IoThreads io(1);
  WorkerPool pool(4, 50ms, runLaterOn(io.first()));
  std::atomic<int> finished{0};
  {
    RefuseThreadStarts refuse(EAGAIN);
    pool.submit([&] { ++finished; });
    ASSERT_TRUE(log.waitFor("cannot start a fan-out worker"));
  }
  EXPECT_TRUE(waitUntil([&] { return finished.load() == 1; }));
  EXPECT_TRUE(waitUntil([&] { return pool.workers() == 0; }));
}

TEST(WorkerPoolTest, WaitingUntilIdleCountsQueuedAndRunningJobs) {
  ManualLater later;
  WorkerPool pool(1, 50ms, later.runLater());
  std::mutex mutex;
  std::condition_variable open;
  bool released = false;
  auto blocked = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    open.wait(lock, [&] { return released; });
  };
  pool.submit(blocked);
  pool.submit(blocked);
  EXPECT_EQ(pool.jobsInFlight(), 2u);
  EXPECT_FALSE(pool.waitUntilIdle(std::chrono::steady_clock::now() + 20ms));
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  open.notify_all();
  EXPECT_TRUE(pool.waitUntilIdle(std::chrono::steady_clock::now() + kPatience));
  EXPECT_EQ(pool.jobsInFlight(), 0u);
  EXPECT_EQ(pool.jobsEnded(), 2u);
  EXPECT_TRUE(waitUntil([&] { return pool.workers() == 0; }));
}

// A job that may not wait takes a free worker or a new one under the
// ceiling; when there is none, or the system refuses a thread, it is
// turned away at once and nothing is tried again.
TEST(WorkerPoolTest, AJobThatMayNotWaitIsTurnedAwayWhenNoWorkerIsFree) {
  CapturedLog log;
  ManualLater later;
  WorkerPool pool(2, 50ms, later.runLater());
  std::mutex mutex;
  std::condition_variable open;
  bool released = false;
  std::atomic<int> finished{0};
  auto blocked = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    open.wait(lock, [&] { return released; });
    ++finished;
  };
  std::string why;
  {
    RefuseThreadStarts refuse(EAGAIN);
    EXPECT_FALSE(pool.trySubmit(blocked, &why));
    EXPECT_EQ(why, "cannot start a fan-out worker: Resource temporarily unavailable");
  }
  EXPECT_TRUE(pool.trySubmit(blocked, &why));
  // A queued job has the second worker's place.
  pool.submit(blocked);
  EXPECT_FALSE(pool.trySubmit(blocked, &why));
  EXPECT_EQ(why, "all 2 fan-out workers are busy");
  EXPECT_EQ(later.pending(), 0u);
  EXPECT_EQ(pool.jobsInFlight(), 2u);
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  open.notify_all();
  EXPECT_TRUE(pool.waitUntilIdle(std::chrono::steady_clock::now() + kPatience));
  EXPECT_EQ(finished.load(), 2);
  // Once they have ended, the next one finds a place.
  EXPECT_TRUE(pool.trySubmit([&] { ++finished; }, &why));
  EXPECT_TRUE(waitUntil([&] { return finished.load() == 3; }));
  EXPECT_TRUE(waitUntil([&] { return pool.workers() == 0; }));
}
