// The WeCom access token kept between alerts while retries are on. The
// platform asks callers to keep a token for its lifetime and limits how
// often one may be asked for: a token per alert meets that limit in a
// storm. The cache holds one token with the corporation ID and secret it
// was issued for, until five minutes before the expiry its answer gave.
// Every fan-out worker shares it; lookups and fetches take turns, so a
// storm of alerts fetches one token.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "channels/outcome.h"
#include "core/settings.h"

class WecomTokenCache {
 public:
  using Clock = std::chrono::steady_clock;
  // How long before the expiry its answer gave a token is no longer used.
  static constexpr std::chrono::minutes kRenewEarly{5};
  // One token request: true with the token and its lifetime (the answer's
  // "expires_in"), or false with what the failure means for the alert.
  using Fetch = std::function<bool(std::string* token, std::chrono::seconds* lifetime, Delivery* failure)>;

  explicit WecomTokenCache(std::function<Clock::time_point()> now = Clock::now);
  WecomTokenCache(const WecomTokenCache&) = delete;
  WecomTokenCache& operator=(const WecomTokenCache&) = delete;

  // The token kept for `cropID` and `secret`, or else a new one from
  // `fetch`, kept when it lives longer than kRenewEarly. False, with
  // `*failure`, when the fetch fails. One call fetches at a time.
  bool token(const std::string& cropID, const std::string& secret, const Fetch& fetch, std::string* token,
             Delivery* failure);
  // Drops `token` when it is still the one kept: the platform rejected it.
  void forget(const std::string& token);

 private:
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;  // guards the members below; held across a fetch
  std::string cropID_;
  std::string secret_;
  std::string token_;  // empty: none kept
  Clock::time_point renewAt_;
};

// The cache of the process while `retryMinutes` switches retries on (a
// whole number of minutes above zero, read as the retry policy reads it);
// null otherwise, and the application message then asks for a token for
// every alert, as it always did.
WecomTokenCache* keptWecomTokens(const Settings& s = *currentSettings());
