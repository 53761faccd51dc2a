#include "delivery/source_duplicates.h"

#include <chrono>

#include "delivery/cluster_link.h"

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TakenNotifications& localTaken() {
  static TakenNotifications* taken = new TakenNotifications;
  return *taken;
}

// The shared identities are markers of kestrix_marks, which end with the
// window: "source-notification:IDENTITY", the time it was taken as value.
// One statement takes the marker unless one that still holds is there; a
// second one tells when that one was taken. Ended ones are removed on the
// way.
constexpr std::string_view kPrefix = "source-notification:";

constexpr std::string_view kTakeNotification = R"sql(
INSERT INTO kestrix_marks (key, value, until_ms) VALUES ($1, $2, $3)
ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, until_ms = EXCLUDED.until_ms
WHERE kestrix_marks.until_ms <= $2::bigint
RETURNING key)sql";

bool seenInDatabase(ClusterLink& link, const std::string& identity, int64_t now, bool* seen, int64_t* takenAt,
                    std::string* err) {
  const std::string key = std::string(kPrefix) + identity;
  const std::string at = std::to_string(now);
  return link.run(
      [&](PgConnection& db, std::string* e) {
        if (!db.exec("DELETE FROM kestrix_marks WHERE key LIKE 'source-notification:%' AND until_ms <= $1",
                     {at}, nullptr, e))
          return false;
        PgRows rows;
        if (!db.exec(kTakeNotification, {key, at, std::to_string(now + kDuplicateWindowMs)}, &rows, e)) return false;
        *seen = rows.rows.empty();
        if (!*seen) return true;
        if (!db.exec("SELECT value FROM kestrix_marks WHERE key = $1", {key}, &rows, e)) return false;
        *takenAt = rows.rows.empty() ? now : std::stoll(rows.at(0, 0));
        return true;
      },
      err);
}

}  // namespace

bool TakenNotifications::seen(const std::string& identity, int64_t now, int64_t* takenAt) {
  std::lock_guard<std::mutex> lock(mutex_);
  forgetBefore(now - kDuplicateWindowMs);
  auto it = taken_.find(identity);
  if (it != taken_.end()) {
    *takenAt = it->second;
    return true;
  }
  taken_.emplace(identity, now);
  order_.emplace_back(now, identity);
  return false;
}

size_t TakenNotifications::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return taken_.size();
}

void TakenNotifications::forgetBefore(int64_t oldest) {
  while (!order_.empty() && order_.front().first <= oldest) {
    auto it = taken_.find(order_.front().second);
    if (it != taken_.end() && it->second == order_.front().first) taken_.erase(it);
    order_.pop_front();
  }
}

bool duplicateNotification(const std::string& identity, int64_t* takenAt) {
  // In a cluster the window is on the database's clock: the markers of
  // relays whose clocks disagree end at the same moment for all of them.
  ClusterLink* link = clusterLink();
  const int64_t now = link ? link->databaseMillis() : nowMs();
  // Also kept locally, so that the memory knows them while the database
  // is away.
  const bool local = localTaken().seen(identity, now, takenAt);
  if (!link) return local;
  bool seen = false;
  std::string err;
  if (!seenInDatabase(*link, identity, now, &seen, takenAt, &err)) return local;
  return seen;
}
