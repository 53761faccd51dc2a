/*
 * Checks a string cache whose entries stop being found once their lifetime has passed, even while
 * they still take up room. Most tests drive expiry through a hand-set clock, so hours pass at
 * once, while the clean-up thread still wakes in real time. With a clean-up interval of zero,
 * expired entries stay until deleteExpired() is called.
 */
#include "watch/expiring_cache.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/threads.h"
#include "test_support.h"

using namespace std::chrono;

namespace {

TEST(ExpiringCache, EntryExpiresAfterItsTimeEvenBeforeCleanUp) {
  ManualTime time;
  ExpiringCache cache(seconds(7200), milliseconds(0), time.clock());
  EXPECT_FALSE(cache.get("warnMsg"));
  cache.set("warnMsg", "warnMsg");
  EXPECT_EQ(cache.get("warnMsg"), "warnMsg");
  time.offsetSeconds = 7199;
  EXPECT_TRUE(cache.get("warnMsg"));
  time.offsetSeconds = 7201;
  EXPECT_FALSE(cache.get("warnMsg"));
  EXPECT_EQ(cache.size(), 1u);  // not cleaned up yet, but never found
  EXPECT_EQ(cache.deleteExpired(), 1u);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(ExpiringCache, StoringAgainRenewsTheExpiry) {
  ManualTime time;
  ExpiringCache cache(seconds(7200), milliseconds(0), time.clock());
  cache.set("k", "old");
  time.offsetSeconds = 3600;
  cache.set("k", "new");
  // Stored again at 3600 s, the entry now lasts until 10800 s: it outlives its first end at 7200 s
  // and is gone at 10801 s.
  time.offsetSeconds = 7201;
  EXPECT_EQ(cache.get("k"), "new");
  time.offsetSeconds = 3600 + 7201;
  EXPECT_FALSE(cache.get("k"));
}

TEST(ExpiringCache, CleanUpThreadRemovesExpiredEntriesOnly) {
  ManualTime time;
  ExpiringCache cache(seconds(10), milliseconds(5), time.clock());
  cache.set("old", "x");
  time.offsetSeconds = 5;
  cache.set("young", "y");
  // The first entry ended at 10 s, while the second, stored at 5 s, lasts until 15 s.
  time.offsetSeconds = 11;
  EXPECT_TRUE(waitUntil([&] { return cache.size() == 1; }));
  EXPECT_EQ(cache.get("young"), "y");
}

TEST(ExpiringCache, RefusedCleanUpThreadIsLoggedAndTheCacheStillWorks) {
  CapturedLog log;
  ManualTime time;
  std::unique_ptr<ExpiringCache> cache;
  {
    // Covers the constructor alone, where the thread would be started; EAGAIN gives the system
    // text expected in the log.
    RefuseThreadStarts refuse(EAGAIN);
    cache = std::make_unique<ExpiringCache>(seconds(10), milliseconds(5), time.clock());
  }
  EXPECT_NE(log.text().find(": cache: cannot start the clean-up thread, expired entries are not removed: "
                            "Resource temporarily unavailable\n"),
            std::string::npos)
      << log.text();
  cache->set("k", "v");
  EXPECT_EQ(cache->get("k"), "v");
  time.offsetSeconds = 11;
  EXPECT_FALSE(cache->get("k"));
  EXPECT_EQ(cache->deleteExpired(), 1u);
  cache.reset();  // with no thread to wait for
}

TEST(ExpiringCache, ConcurrentUseKeepsEveryEntry) {
  ExpiringCache cache(seconds(7200), milliseconds(1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 500; ++i) {
        std::string key = std::to_string(t) + "-" + std::to_string(i);
        cache.set(key, key);
        // An exception leaving a thread's function ends the whole program, so a lost entry cannot
        // go unnoticed.
        if (cache.get(key) != key) throw std::runtime_error("lost " + key);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.size(), 2000u);
}

}  // namespace
