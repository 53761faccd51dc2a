#include "watch/watch_leader.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "common/log.h"
#include "common/threads.h"
#include "delivery/cluster_schema.h"
#include "transport/pg_connection.h"

namespace {

// $1 the holder, $2 the lease in ms. The holder renews its lease, even
// one that ran out while no other relay took it; another relay takes it
// once it has run out, or once the holder's session has ended (a relay
// that died). A row comes back when this relay holds it.
constexpr std::string_view kTakeLease = R"sql(
INSERT INTO kestrix_leases (name, holder, holder_pid, lease_until)
VALUES ('server-check', $1, pg_backend_pid(), clock_timestamp() + $2::bigint * interval '1 millisecond')
ON CONFLICT (name) DO UPDATE
SET holder = EXCLUDED.holder, holder_pid = EXCLUDED.holder_pid, lease_until = EXCLUDED.lease_until
WHERE kestrix_leases.holder = EXCLUDED.holder OR kestrix_leases.lease_until <= clock_timestamp()
  OR NOT EXISTS (SELECT 1 FROM pg_stat_activity a WHERE a.pid = kestrix_leases.holder_pid)
RETURNING holder)sql";

// Renews a lease that still runs, and only that.
constexpr std::string_view kConfirmLease = R"sql(
UPDATE kestrix_leases
SET holder_pid = pg_backend_pid(), lease_until = clock_timestamp() + $2::bigint * interval '1 millisecond'
WHERE name = 'server-check' AND holder = $1 AND lease_until > clock_timestamp()
RETURNING holder)sql";

}  // namespace

WatchLeader::WatchLeader(std::string uri, std::string holder, std::chrono::milliseconds interval)
    : uri_(std::move(uri)),
      holder_(std::move(holder)),
      interval_(interval),
      abortFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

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
  std::lock_guard<std::mutex> session(sessionMutex_);
  std::string err;
  const Turn turn = ask(kTakeLease, &err);
  settle(turn, err);
}

bool WatchLeader::confirm() {
  std::lock_guard<std::mutex> session(sessionMutex_);
  const Turn before = turn_.load();
  if (before == Turn::Theirs) return false;
  std::string err;
  if (before != Turn::Ours) {
    const Turn turn = ask(kTakeLease, &err);
    settle(turn, err);
    return turn != Turn::Theirs;
  }
  const Turn turn = ask(kConfirmLease, &err);
  if (turn != Turn::Theirs) {
    settle(turn, err);
    return true;
  }
  // The lease ran out while this relay stood still: the next round says
  // who holds it now.
  turn_.store(Turn::Theirs);
  logLine(
      "server watch: this relay's turn ran out while it stood still, it leaves the check to the next turn");
  return false;
}

// Runs `sql` on the leader's session. A connection that fails is dropped,
// and a fresh one gets one try: a database that restarted costs no turn.
WatchLeader::Turn WatchLeader::ask(std::string_view sql, std::string* err) {
  const std::vector<std::string> params = {holder_, std::to_string(3 * interval_.count())};
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!db_) db_ = openSession(err);
    if (!db_) return Turn::Alone;
    PgRows rows;
    if (db_->exec(sql, params, &rows, err)) return rows.empty() ? Turn::Theirs : Turn::Ours;
    db_.reset();
  }
  return Turn::Alone;
}

// A session of the leader's own, with the schema brought up to date: the
// leader may reach the database before the relay's link does.
std::unique_ptr<PgConnection> WatchLeader::openSession(std::string* err) {
  std::unique_ptr<PgConnection> db = PgConnection::open(uri_, err, PgConnection::kConnectMillis, abortFd_);
  if (!db) return nullptr;
  int version = 0;
  if (!migrateClusterSchema(*db, &version, err)) return nullptr;
  return db;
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
