/*
 * Turns the retry settings into a policy, then derives from a record's attempts and first attempt
 * when it is due again and when its time is up. No state is kept between calls. nextAttemptAt
 * joins the back-off of retryDelay with the deadline of giveUpAt, so both must be given the same
 * policy.
 */
#include "delivery/retry.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"

namespace {

// The bytes of the text that a give-up line shows.
constexpr size_t kGivenUpTextBytes = 100;

}  // namespace

RetryPolicy retryPolicyFromSettings(const Settings& s, std::vector<std::string>* problems) {
  RetryPolicy policy;
  uint32_t value;
  // An explicit 0 parses, so it keeps retries off even when clusterDatabase is set.
  if (parseWholeNumber(s.retryMinutes, &value)) {
    policy.retryFor = std::chrono::minutes(value);
  } else if (!s.retryMinutes.empty()) {
    problems->push_back("retryMinutes is not a whole number, deliveries are not retried: " + s.retryMinutes);
  } else if (!s.clusterDatabase.empty()) {
    // A relay of a cluster keeps what it could not deliver for the others.
    policy.retryFor = kClusterRetryFor;
  }
  if (parseWholeNumber(s.retryBaseSeconds, &value) && value > 0) {
    policy.firstDelay = std::min<std::chrono::seconds>(std::chrono::seconds(value), kLongestRetryDelay);
  } else if (!s.retryBaseSeconds.empty()) {
    problems->push_back("retryBaseSeconds is not a positive whole number, the first retry waits 5 s: " +
                        s.retryBaseSeconds);
  }
  return policy;
}

std::chrono::milliseconds retryDelay(int attempts, std::chrono::seconds firstDelay) {
  std::chrono::milliseconds delay = firstDelay;
  // Stopping at the cap keeps a large attempt count from overflowing the delay. From a 5 s base, 3
  // attempts give 20 s; 7 reach 320 s, which is cut to 300 s.
  for (int i = 1; i < attempts && delay < kLongestRetryDelay; ++i) delay *= 2;
  return std::min<std::chrono::milliseconds>(delay, kLongestRetryDelay);
}

int64_t giveUpAt(const SpoolRecord& record, const RetryPolicy& policy) {
  return record.firstAttempt + std::chrono::duration_cast<std::chrono::milliseconds>(policy.retryFor).count();
}

int64_t nextAttemptAt(const SpoolRecord& record, int64_t lastAttempt, const RetryPolicy& policy) {
  // A delivery held back before its first call has 0 attempts, while retryDelay expects at least
  // 1.
  const int64_t delay = retryDelay(std::max(record.attempts, 1), policy.firstDelay).count();
  return std::min(lastAttempt + delay, giveUpAt(record, policy));
}

std::string givenUpLine(const SpoolRecord& record, std::string_view why) {
  const std::string prefix = record.destination.empty() ? "" : "[" + record.destination + "] ";
  return fmt::format("{}{}: delivery given up after {} attempt{} ({}): {}", prefix, record.channel,
                     record.attempts, record.attempts == 1 ? "" : "s", why,
                     utf8Prefix(record.content, kGivenUpTextBytes));
}
