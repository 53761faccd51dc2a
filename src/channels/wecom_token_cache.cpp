#include "channels/wecom_token_cache.h"

#include <charconv>
#include <cstdint>

namespace {

// "retryMinutes" as the retry policy reads it: decimal digits alone, a
// value that fits 32 bits, above zero.
bool retriesOn(const Settings& s) {
  const std::string& text = s.retryMinutes;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  uint32_t minutes = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), minutes);
  return ec == std::errc() && end == text.data() + text.size() && minutes > 0;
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
