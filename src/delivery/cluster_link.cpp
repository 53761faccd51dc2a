#include "delivery/cluster_link.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "channels/robot_signing.h"
#include "common/log.h"
#include "common/metrics.h"
#include "common/steady_clock.h"
#include "common/threads.h"
#include "delivery/cluster_schema.h"

namespace {

// While away, the wait between two attempts to connect; after the server
// refused a connection while others work, the wait before another is
// opened.
constexpr int64_t kRetryMillis = 1000;
// While the database refuses writes, how often a write is tried to see
// whether it takes them again.
constexpr std::chrono::seconds kWriteProbe{2};

// A write that changes nothing, to learn whether the database takes writes.
constexpr std::string_view kProbeWrite = "UPDATE kestrix_schema SET version = version";

// The server's refusals of a write: a read-only transaction, a full disk.
bool refusesWrites(const std::string& state) { return state == "25006" || state == "53100"; }

// How often the offset of the database's clock is measured, and how far
// off a relay's clock may be before it says so.
constexpr int64_t kClockMeasureMillis = 3'600'000;
constexpr int64_t kClockWarnMillis = 30'000;

ClusterLink* processLink = nullptr;

}  // namespace

ClusterLink::ClusterLink(std::string uri, std::string node, size_t poolSize)
    : uri_(std::move(uri)), node_(std::move(node)), poolSize_(std::max<size_t>(poolSize, 1)) {
  abortFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ClusterLink::~ClusterLink() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  abandon();
  if (reconnector_.joinable()) reconnector_.join();
  idle_.clear();
  if (abortFd_ >= 0) close(abortFd_);
}

bool ClusterLink::up() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return up_ && !abandoned_;
}

bool ClusterLink::writable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writable_;
}

void ClusterLink::abandon() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
  }
  wake_.notify_all();
  freed_.notify_all();
  const uint64_t one = 1;
  if (abortFd_ >= 0 && write(abortFd_, &one, sizeof one) < 0) {
    // Already signalled: the counter is full.
  }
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

bool ClusterLink::run(const Work& work, std::string* err, std::chrono::milliseconds limit) {
  const int64_t until = steadyMillis() + limit.count();
  std::unique_ptr<PgConnection> db = borrow(until, err);
  if (!db) return false;
  db->setLimits(std::min<int64_t>(limit.count(), PgConnection::kStatementMillis), until);
  bool measure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    measure = steadyMillis() >= nextMeasure_;
    if (measure) nextMeasure_ = steadyMillis() + kClockMeasureMillis;
  }
  if (measure) measureClock(*db);
  const bool done = work(*db, err);
  if (db->broken()) {
    db.reset();
    drop();
    noteAway(*err);
    return false;
  }
  noteWrites(*db, done, done ? std::string() : *err);
  giveBack(std::move(db));
  return done;
}

// An idle connection, or a new one while the pool has room; else one that
// another piece of work gives back before `until`.
std::unique_ptr<PgConnection> ClusterLink::borrow(int64_t until, std::string* err) {
  std::unique_lock<std::mutex> lock(mutex_);
  int64_t noOpenBefore = 0;
  for (;;) {
    if (abandoned_ || !up_) {
      *err = abandoned_ ? "the relay stops" : "the cluster database is away";
      return nullptr;
    }
    if (!idle_.empty()) {
      std::unique_ptr<PgConnection> db = std::move(idle_.back());
      idle_.pop_back();
      return db;
    }
    const int64_t now = steadyMillis();
    if (open_ < poolSize_ && now >= noOpenBefore) {
      ++open_;
      lock.unlock();
      std::unique_ptr<PgConnection> db = connect(std::min(PgConnection::kConnectMillis, until - now), err);
      if (db) {
        noteUp();
        return db;
      }
      lock.lock();
      --open_;
      freed_.notify_one();
      if (open_ == 0) {
        lock.unlock();
        noteAway(*err);
        return nullptr;
      }
      // Refused while other connections work: no outage; one of theirs
      // comes back soon.
      noOpenBefore = steadyMillis() + kRetryMillis;
    }
    const int64_t wakeAt = open_ < poolSize_ ? std::min(until, noOpenBefore) : until;
    if (steadyMillis() >= until) {
      *err =
          "none of the " + std::to_string(open_) + " connections to the cluster database came free in time";
      return nullptr;
    }
    freed_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(1, wakeAt - steadyMillis())));
  }
}

std::unique_ptr<PgConnection> ClusterLink::connect(int64_t limitMillis, std::string* err) {
  std::unique_ptr<PgConnection> db =
      PgConnection::open(uri_, err, std::max<int64_t>(limitMillis, 1), abortFd_);
  if (!db) return nullptr;
  bool migrated;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    migrated = migrated_;
  }
  int version = 0;
  if (!migrated && !migrateClusterSchema(*db, &version, err)) {
    *err = "cannot bring the schema up to date: " + *err;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  migrated_ = true;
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
  if (!db.exec("SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint", {}, &rows, &err)) {
    std::lock_guard<std::mutex> lock(mutex_);
    nextMeasure_ = 0;  // the next piece of work measures it
    return;
  }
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (up_ && !abandoned_ && idle_.size() < poolSize_) {
      idle_.push_back(std::move(db));
    } else {
      --open_;
    }
  }
  freed_.notify_one();
}

void ClusterLink::drop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --open_;
  }
  freed_.notify_one();
}

void ClusterLink::noteAway(const std::string& why) {
  std::string threadErr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ -= idle_.size();
    idle_.clear();
    if (!up_ || abandoned_) return;
    up_ = false;
    if (!reconnector_.joinable() && !startThread([this] { reconnectLoop(); }, reconnector_, &threadErr))
      up_ = true;  // no thread to find it back: the next piece of work tries
  }
  freed_.notify_all();
  wake_.notify_all();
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

// A write the server refused for want of writes (not of the statement's
// own fault) is said once; the thread of the link then tries a write now
// and then, and says when one goes through.
void ClusterLink::noteWrites(const PgConnection& db, bool done, const std::string& err) {
  if (done || !refusesWrites(db.lastState())) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!writable_) return;
    writable_ = false;
    std::string threadErr;
    if (!reconnector_.joinable()) startThread([this] { reconnectLoop(); }, reconnector_, &threadErr);
  }
  wake_.notify_all();
  recordClusterDatabaseWritable(node_, false);
  logLine("cluster database: it refuses writes, deliveries wait in ./spool/:", err);
}

// While the link is away, one connection a second is tried; while the
// database refuses writes, a write every few seconds.
void ClusterLink::reconnectLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!closing_) {
    if (abandoned_ || (up_ && writable_)) {
      wake_.wait(lock, [&] { return closing_ || (!abandoned_ && (!up_ || !writable_)); });
      continue;
    }
    if (!up_) {
      lock.unlock();
      std::string err;
      std::unique_ptr<PgConnection> db = connect(PgConnection::kConnectMillis, &err);
      lock.lock();
      if (db) {
        ++open_;
        idle_.push_back(std::move(db));
        lock.unlock();
        noteUp();
        lock.lock();
        continue;
      }
      wake_.wait_for(lock, std::chrono::milliseconds(kRetryMillis), [&] { return closing_ || abandoned_; });
      continue;
    }
    lock.unlock();
    std::string err;
    const bool took = run([](PgConnection& db, std::string* e) { return db.exec(kProbeWrite, e); }, &err);
    lock.lock();
    if (took && !writable_) {
      writable_ = true;
      lock.unlock();
      recordClusterDatabaseWritable(node_, true);
      logLine("cluster database: it takes writes again");
      lock.lock();
      continue;
    }
    wake_.wait_for(lock, kWriteProbe, [&] { return closing_ || abandoned_; });
  }
}

std::string clusterNodeName(const Settings& s) {
  if (!s.clusterNode.empty()) return s.clusterNode;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host[0] ? host : "relay") + ":" + std::to_string(getpid());
}

bool readClusterPoolSize(const Settings& s, size_t* size) {
  *size = ClusterLink::kDefaultPoolSize;
  if (s.clusterPoolSize.empty()) return true;
  const std::string& text = s.clusterPoolSize;
  if (text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const int n = std::stoi(text);
  if (n < 1 || n > 1000) return false;
  *size = static_cast<size_t>(n);
  return true;
}

ClusterLink* clusterLink() { return processLink; }

void startClusterLink(const Settings& s) {
  if (s.clusterDatabase.empty() || processLink) return;
  size_t poolSize;
  if (!readClusterPoolSize(s, &poolSize))
    logFormat("clusterPoolSize is not a number from 1 to 1000: %v connections at most", poolSize);
  processLink = new ClusterLink(s.clusterDatabase, clusterNodeName(s), poolSize);
  std::string err;
  if (processLink->run([](PgConnection&, std::string*) { return true; }, &err))
    logFormat("cluster database: %v as relay %v", databaseUriForLog(s.clusterDatabase), processLink->node());
}
