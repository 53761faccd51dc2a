#include "watch/watch_leader.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "common/log.h"
#include "common/threads.h"
#include "transport/pg_connection.h"

namespace {

// The server check's lock; the schema's migrations take 7426500001.
constexpr std::string_view kTryLock = "SELECT pg_try_advisory_lock(7426500002)";

}  // namespace

WatchLeader::WatchLeader(std::string uri, std::chrono::milliseconds interval)
    : uri_(std::move(uri)), interval_(interval), abortFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WatchLeader::~WatchLeader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A round that waits on the database ends at once.
  const uint64_t one = 1;
  if (abortFd_ >= 0 && write(abortFd_, &one, sizeof one) < 0) {
    // Signalled already.
  }
  if (thread_.joinable()) thread_.join();
  db_.reset();
  if (abortFd_ >= 0) close(abortFd_);
}

bool WatchLeader::start(std::string* err) {
  return startThread([this] { loop(); }, thread_, err);
}

bool WatchLeader::runsCheck() const { return turn_.load() != Turn::Theirs; }

void WatchLeader::round() {
  std::string err;
  const Turn turn = tryTurn(&err);
  settle(turn, err);
}

// A connection that fails is dropped, and a fresh one gets one try in the
// same round: a database that restarted costs no turn.
WatchLeader::Turn WatchLeader::tryTurn(std::string* err) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!db_) db_ = openSession(err);
    if (!db_) return Turn::Alone;
    if (ask(err)) return holding_ ? Turn::Ours : Turn::Theirs;
    drop();
  }
  return Turn::Alone;
}

// A session that the server ends when it sits idle for a few intervals:
// a relay that is paused, or whose host vanished, frees the lock within a
// minute, however long its connection lives on.
std::unique_ptr<PgConnection> WatchLeader::openSession(std::string* err) {
  std::unique_ptr<PgConnection> db = PgConnection::open(uri_, err, PgConnection::kConnectMillis, abortFd_);
  if (!db) return nullptr;
  const int64_t idle = std::clamp<int64_t>(3 * interval_.count(), 1000, 45'000);
  std::string ignored;  // a server before 14 does not know the setting; its keepalives still count
  db->exec("SET idle_session_timeout = " + std::to_string(idle), &ignored);
  return db;
}

// False when the connection failed.
bool WatchLeader::ask(std::string* err) {
  if (holding_) return db_->exec("SELECT 1", err);
  PgRows rows;
  if (!db_->exec(kTryLock, {}, &rows, err)) return false;
  holding_ = rows.at(0, 0) == "t";
  return true;
}

void WatchLeader::drop() {
  db_.reset();
  holding_ = false;
}

void WatchLeader::settle(Turn turn, const std::string& why) {
  const Turn before = turn_.exchange(turn);
  const bool runs = turn != Turn::Theirs;
  if (before != Turn::Untried && (before != Turn::Theirs) == runs) return;
  if (!runs)
    logLine("server watch: another relay runs the server check");
  else if (turn == Turn::Alone)
    logLine("server watch: this relay runs the server check, the cluster database is unreachable:", why);
  else
    logLine("server watch: this relay runs the server check");
}

void WatchLeader::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    round();
    lock.lock();
    wake_.wait_for(lock, interval_, [this] { return stopping_; });
  }
}
