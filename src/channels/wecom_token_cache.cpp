#include "channels/wecom_token_cache.h"

#include <cstdint>

namespace {

// "retryMinutes" as the retry policy reads it: a whole number above zero.
bool retriesOn(const Settings& s) {
  uint32_t minutes = 0;
  return parseWholeNumber(s.retryMinutes, &minutes) && minutes > 0;
}

}  // namespace

WecomTokenCache::WecomTokenCache(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

bool WecomTokenCache::token(const std::string& cropID, const std::string& secret, const Fetch& fetch,
                            std::string* token, Delivery* failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!token_.empty() && cropID_ == cropID && secret_ == secret && now_() < renewAt_) {
    *token = token_;
    return true;
  }
  token_.clear();
  std::chrono::seconds lifetime{0};
  if (!fetch(token, &lifetime, failure)) return false;
  if (lifetime <= kRenewEarly) return true;  // used for this alert only
  cropID_ = cropID;
  secret_ = secret;
  token_ = *token;
  renewAt_ = now_() + lifetime - kRenewEarly;
  return true;
}

void WecomTokenCache::forget(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (token_ == token) token_.clear();
}

WecomTokenCache* keptWecomTokens(const Settings& s) {
  // Lives as long as the process: fan-out workers may use it to the end.
  static WecomTokenCache* const cache = new WecomTokenCache();
  return retriesOn(s) ? cache : nullptr;
}
