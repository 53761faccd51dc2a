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

using namespace std::chrono_literals;

TEST(WorkerPoolTest, JobsBeyondTheCeilingWaitAndIdleWorkersEnd) {
  WorkerPool workers(3, 50ms);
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
  WorkerPool pool(4, 50ms);
  std::atomic<int> finished{0};
  {
    RefuseThreadStarts refuse(EAGAIN);
    pool.submit([&] { ++finished; });
  }
  EXPECT_EQ(pool.workers(), 0u);
  EXPECT_NE(log.text().find("intake: cannot start a fan-out worker, the alert waits for a running one: "
                            "Resource temporarily unavailable\n"),
            std::string::npos)
      << log.text();
  pool.submit([&] { ++finished; });
  EXPECT_TRUE(waitUntil([&] { return finished.load() == 2; }));
  EXPECT_TRUE(waitUntil([&] { return pool.workers() == 0; }));
}
