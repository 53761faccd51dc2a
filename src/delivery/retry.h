// When a delivery that failed for now is tried again, and when it is given
// up: the settings that switch retries on, the back-off between attempts
// and the line that ends a delivery without success.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/settings.h"
#include "delivery/spool_file.h"

struct RetryPolicy {
  // How long after its first attempt a delivery is tried again; zero
  // switches retries, pacing and the spool off.
  std::chrono::minutes retryFor{0};
  // The wait after the first attempt; it doubles after every further one.
  std::chrono::seconds firstDelay{5};
  // Pending deliveries of one destination at most; beyond, its waiting
  // robot texts are merged, then its oldest is given up.
  size_t maxPending = 10000;
  // The bytes of alert text held in memory at most, for deliveries kept
  // while the spool could not be written; beyond, such a delivery is not
  // kept.
  size_t maxMemoryBytes = size_t{64} << 20;

  bool on() const { return retryFor.count() > 0; }
};

// The longest wait between two attempts.
inline constexpr std::chrono::seconds kLongestRetryDelay{300};

// How long a relay of a cluster retries when retryMinutes is not set.
inline constexpr std::chrono::minutes kClusterRetryFor{60};

// The policy of `retryMinutes` and `retryBaseSeconds`. A value that is not
// a whole number (a positive one for the base) adds its line to `*problems`
// and is taken as absent: retries off, or the 5 s base. With
// clusterDatabase set, an absent retryMinutes is kClusterRetryFor.
RetryPolicy retryPolicyFromSettings(const Settings& s, std::vector<std::string>* problems);

// The wait after `attempts` attempts (1 or more): `firstDelay` doubled for
// each attempt after the first, at most kLongestRetryDelay.
std::chrono::milliseconds retryDelay(int attempts, std::chrono::seconds firstDelay);

// When the delivery is given up: `retryFor` after its first attempt, in ms
// since the epoch.
int64_t giveUpAt(const SpoolRecord& record, const RetryPolicy& policy);

// When the next attempt is due after one at `lastAttempt` (ms since the
// epoch): after the back-off, but never past the moment it is given up.
int64_t nextAttemptAt(const SpoolRecord& record, int64_t lastAttempt, const RetryPolicy& policy);

// The line that gives a delivery up: its channel, its attempts and the
// first 100 bytes of its text (never a character cut in two).
std::string givenUpLine(const SpoolRecord& record, std::string_view why);
