// A small in-memory key-value cache whose entries expire: a look-up never
// finds an expired entry, and a clean-up thread removes expired entries
// periodically. Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class ExpiringCache {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // Entries stored with set() expire `defaultExpiry` after storing. A
  // clean-up thread removes expired entries every `cleanupInterval`; zero
  // means no clean-up thread. When the system refuses that thread, the
  // refusal is logged and the cache works without it. `clock` tells the
  // time for expiry.
  ExpiringCache(std::chrono::seconds defaultExpiry, std::chrono::milliseconds cleanupInterval,
                Clock clock = [] { return std::chrono::system_clock::now(); });
  // Stops the clean-up thread and waits for it.
  ~ExpiringCache();
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // The value under `key`, if present and not expired (an entry expires
  // once its expiry time has passed).
  std::optional<std::string> get(const std::string& key) const;
  // Stores `value` under `key` with the default expiry, replacing any entry.
  void set(const std::string& key, std::string value);
  // Removes every expired entry; returns how many were removed.
  size_t deleteExpired();
  // Entries held, expired ones not yet cleaned up included.
  size_t size() const;

 private:
  struct Item {
    std::string value;
    TimePoint expires;
  };

  void cleanupLoop();

  const std::chrono::seconds defaultExpiry_;
  const std::chrono::milliseconds cleanupInterval_;
  const Clock clock_;
  mutable std::mutex mutex_;  // covers items_ and stopping_
  std::map<std::string, Item> items_;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread cleaner_;
};
