/*
 * Each value is stamped with its expiry time when stored, and one mutex guards the map. Look-ups
 * judge expiry themselves and leave stale entries in place, so the cleaner thread only frees
 * memory.
 */
#include "watch/expiring_cache.h"

#include "common/log.h"
#include "common/threads.h"

ExpiringCache::ExpiringCache(std::chrono::seconds defaultExpiry, std::chrono::milliseconds cleanupInterval,
                             Clock clock)
    : defaultExpiry_(defaultExpiry), cleanupInterval_(cleanupInterval), clock_(std::move(clock)) {
  // Without a thread cleaner_ stays unjoinable, and the destructor skips the join.
  if (cleanupInterval_ <= std::chrono::milliseconds(0)) return;
  std::string err;
  if (!startThread([this] { cleanupLoop(); }, cleaner_, &err))
    logLine("cache: cannot start the clean-up thread, expired entries are not removed:", err);
}

ExpiringCache::~ExpiringCache() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so the cleaner cannot miss the wake-up between testing the flag and
    // sleeping.
    stopping_ = true;
  }
  wake_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
}

std::optional<std::string> ExpiringCache::get(const std::string& key) const {
  TimePoint now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = items_.find(key);
  // An entry stored at 0 s with a 10 s expiry is still found at exactly 10 s.
  if (it == items_.end() || now > it->second.expires) return std::nullopt;
  return it->second.value;
}

void ExpiringCache::set(const std::string& key, std::string value) {
  TimePoint expires = clock_() + defaultExpiry_;
  std::lock_guard<std::mutex> lock(mutex_);
  items_[key] = Item{std::move(value), expires};
}

size_t ExpiringCache::deleteExpired() {
  TimePoint now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  return std::erase_if(items_, [now](const auto& kv) { return now > kv.second.expires; });
}

size_t ExpiringCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

void ExpiringCache::cleanupLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (wake_.wait_for(lock, cleanupInterval_, [this] { return stopping_; })) return;
    // deleteExpired locks this same non-recursive mutex; a stop set meanwhile is seen before the
    // next wait sleeps.
    lock.unlock();
    deleteExpired();
    lock.lock();
  }
}
