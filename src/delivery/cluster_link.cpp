#include "delivery/cluster_link.h"

#include <unistd.h>

#include <chrono>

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
