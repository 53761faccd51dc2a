// The notifications of the alert sources taken in the last five minutes,
// by their identity (core/source_reader.h: notificationIdentity), so that
// the copy the second Alertmanager of a pair sends is not relayed again.
// Alone, a relay remembers them in memory; in a cluster the relays share
// them through the database, and fall back to their memory while it is
// away.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

// How long a taken notification makes its copies duplicates.
inline constexpr int64_t kDuplicateWindowMs = 5 * 60 * 1000;

// The memory of one relay. Safe from any thread.
class TakenNotifications {
 public:
  // True when `identity` was taken less than the window before `now` (ms
  // since the epoch), with when in `*takenAt`; otherwise it is taken now.
  bool seen(const std::string& identity, int64_t now, int64_t* takenAt);

  size_t size() const;

 private:
  void forgetBefore(int64_t oldest);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, int64_t> taken_;  // under mutex_
  std::deque<std::pair<int64_t, std::string>> order_;
};

// The process-wide check: through the cluster's database when there is
// one, else (or while it is away) in memory.
bool duplicateNotification(const std::string& identity, int64_t* takenAt);
