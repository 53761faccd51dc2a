#include "watch/outage_markers.h"

#include "common/log.h"
#include "delivery/cluster_link.h"
#include "watch/expiring_cache.h"

namespace {

// A marker whose end has come is taken over; one that still holds is left
// as it is, and the statement returns no row.
constexpr std::string_view kTakeMarker = R"sql(
INSERT INTO kestrix_marks (key, value, until_ms) VALUES ($1, $2, $3)
ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, until_ms = EXCLUDED.until_ms
WHERE kestrix_marks.until_ms <= $4
RETURNING key)sql";

constexpr std::string_view kHeld = "SELECT 1 FROM kestrix_marks WHERE key = $1 AND until_ms > $2";

}  // namespace

bool CachedMarkers::held(const std::string& key) { return cache_.get(key).has_value(); }

bool CachedMarkers::take(const std::string& key) {
  if (held(key)) return false;
  cache_.set(key, key);
  return true;
}

DatabaseMarkers::DatabaseMarkers(ClusterLink& link, ExpiringCache& local, std::chrono::seconds lifetime,
                                 Clock clock)
    : link_(link), local_(local), lifetime_(lifetime), clock_(std::move(clock)) {}

int64_t DatabaseMarkers::nowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
}

// While the database is away the link has said so once; a statement that
// fails while it is up is worth a line of its own.
void DatabaseMarkers::noteFailure(const std::string& what, const std::string& err) const {
  if (link_.up()) logLine("cluster database: cannot " + what + ", this relay's own markers hold:", err);
}

bool DatabaseMarkers::held(const std::string& key) {
  if (local_.get(key)) return true;
  bool found = false;
  std::string err;
  const std::string now = std::to_string(nowMillis());
  const bool read = link_.run(
      [&](PgConnection& db, std::string* e) {
        PgRows rows;
        if (!db.exec(kHeld, {key, now}, &rows, e)) return false;
        found = !rows.empty();
        return true;
      },
      &err);
  if (!read) noteFailure("read the marker " + key, err);
  return found;
}

bool DatabaseMarkers::take(const std::string& key) {
  if (local_.get(key)) return false;
  bool taken = false;
  std::string err;
  const int64_t now = nowMillis();
  const std::string until = std::to_string(now + lifetime_.count() * 1000);
  const bool written = link_.run(
      [&](PgConnection& db, std::string* e) {
        PgRows rows;
        if (!db.exec(kTakeMarker, {key, link_.node(), until, std::to_string(now)}, &rows, e)) return false;
        taken = !rows.empty();
        return true;
      },
      &err);
  if (!written) noteFailure("take the marker " + key, err);
  if (written && !taken) return false;
  local_.set(key, key);
  return true;
}
