#include "delivery/cluster_link.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "channels/robot_signing.h"
#include "common/log.h"
#include "common/metrics.h"
#include "common/steady_clock.h"
#include "delivery/cluster_schema.h"

namespace {

// Idle connections kept at most; more are opened for a moment when many
// pieces of work run at once. Opening one costs the server far more than
// a statement, so the pool keeps what a storm's fan-outs use at once.
constexpr size_t kIdleConnections = 16;

// While away, the wait between two attempts to connect.
constexpr int64_t kRetryMillis = 1000;

// How often the offset of the database's clock is measured, and how far
// off a relay's clock may be before it says so.
constexpr int64_t kClockMeasureMillis = 3'600'000;
constexpr int64_t kClockWarnMillis = 30'000;

ClusterLink* processLink = nullptr;

}  // namespace

ClusterLink::ClusterLink(std::string uri, std::string node) : uri_(std::move(uri)), node_(std::move(node)) {}

bool ClusterLink::up() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return up_;
}

int ClusterLink::onBack(std::function<void()> back) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_[nextListener_] = std::move(back);
  return nextListener_++;
}

void ClusterLink::forget(int listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.erase(listener);
}

bool ClusterLink::run(const Work& work, std::string* err) {
  std::unique_ptr<PgConnection> db = borrow(err);
  if (!db) return false;
  bool measure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    measure = steadyMillis() >= nextMeasure_;
    if (measure) nextMeasure_ = steadyMillis() + kClockMeasureMillis;
  }
  if (measure) measureClock(*db);
  const bool done = work(*db, err);
  if (db->broken()) {
    noteAway(*err);
    return false;
  }
  giveBack(std::move(db));
  return done;
}

std::unique_ptr<PgConnection> ClusterLink::borrow(std::string* err) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (up_ && !idle_.empty()) {
      std::unique_ptr<PgConnection> db = std::move(idle_.back());
      idle_.pop_back();
      return db;
    }
    if (!up_ && (trying_ || steadyMillis() < nextTry_)) {
      *err = "the cluster database is away";
      return nullptr;
    }
    if (!up_) trying_ = true;
  }
  std::unique_ptr<PgConnection> db = connect(err);
  std::lock_guard<std::mutex> lock(mutex_);
  trying_ = false;
  if (!db) nextTry_ = steadyMillis() + kRetryMillis;
  return db;
}

std::unique_ptr<PgConnection> ClusterLink::connect(std::string* err) {
  std::unique_ptr<PgConnection> db = PgConnection::open(uri_, err);
  if (!db) {
    noteAway(*err);
    return nullptr;
  }
  bool migrated;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    migrated = migrated_;
  }
  int version = 0;
  if (!migrated && !migrateClusterSchema(*db, &version, err)) {
    *err = "cannot bring the schema up to date: " + *err;
    noteAway(*err);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    migrated_ = true;
  }
  noteUp();
  return db;
}

// The offset of the database's clock from this relay's, read halfway
// through one round trip. A relay far off says so at once and every hour
// while it lasts: its comparisons follow the database, but its log's times
// and the platforms' views do not.
void ClusterLink::measureClock(PgConnection& db) {
  const int64_t before = epochMillis();
  PgRows rows;
  std::string err;
  if (!db.exec("SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint", {}, &rows, &err)) return;
  const int64_t after = epochMillis();
  const int64_t offset = std::stoll(rows.at(0, 0)) - (before + after) / 2;
  recordClusterClockOffset(node_, static_cast<double>(offset) / 1000.0);
  bool warn;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    offsetMillis_ = offset;
    warn = std::abs(offset) > kClockWarnMillis && steadyMillis() >= nextClockWarning_;
    if (warn) nextClockWarning_ = steadyMillis() + kClockMeasureMillis;
  }
  if (warn)
    logFormat(
        "cluster database: this relay's clock is %v s %v the database's; the times relays compare follow the "
        "database's clock, set this host's right (NTP)",
        std::abs(offset) / 1000, offset < 0 ? "ahead of" : "behind");
}

int64_t ClusterLink::databaseMillis() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return epochMillis() + offsetMillis_;
}

std::chrono::system_clock::time_point ClusterLink::databaseNow() const {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(databaseMillis()));
}

void ClusterLink::giveBack(std::unique_ptr<PgConnection> db) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (idle_.size() < kIdleConnections) idle_.push_back(std::move(db));
}

void ClusterLink::noteAway(const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.clear();
    nextTry_ = steadyMillis() + kRetryMillis;
    if (!up_) return;
    up_ = false;
  }
  recordClusterDatabaseUp(node_, false);
  logLine("cluster database: unreachable, deliveries wait in ./spool/:", why);
}

void ClusterLink::noteUp() {
  std::map<int, std::function<void()>> listeners;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    recordClusterDatabaseUp(node_, true);
    if (up_) return;
    up_ = true;
    listeners = listeners_;
  }
  logLine("cluster database: back");
  for (const auto& [id, back] : listeners) back();
}

std::string clusterNodeName(const Settings& s) {
  if (!s.clusterNode.empty()) return s.clusterNode;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host[0] ? host : "relay") + ":" + std::to_string(getpid());
}

ClusterLink* clusterLink() { return processLink; }

void startClusterLink(const Settings& s) {
  if (s.clusterDatabase.empty() || processLink) return;
  processLink = new ClusterLink(s.clusterDatabase, clusterNodeName(s));
  std::string err;
  if (processLink->run([](PgConnection&, std::string*) { return true; }, &err))
    logFormat("cluster database: %v as relay %v", databaseUriForLog(s.clusterDatabase), processLink->node());
}
