// Which relay of a cluster runs the server check: the one that holds the
// lease "server-check" of kestrix_leases, whose end is on the database's
// clock. A thread renews it every interval for three intervals (10 s and
// 30 s), on a database connection of its own, and takes it over once the
// lease has run out or the session of the relay that holds it has ended:
// a relay that dies hands the check over at the next relay's try; one
// that is paused, or whose host vanished, within 30 s plus an interval,
// whatever becomes of its connection. Right before a check the holder confirms in the
// database that its lease still runs (and renews it): a relay that wakes
// from a pause after its lease ran out does not check, even before its
// thread has heard who holds the lease now. A relay that cannot reach the
// database runs the check too: an outage alert may then come from each
// relay, rather than from none. One log line each time this relay starts
// or stops running the check.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

class PgConnection;

class WatchLeader {
 public:
  // The lease in the database of `uri`, held as `holder` (the relay's
  // name in its cluster), renewed or tried every `interval` (steady clock)
  // once start() has been called, and running for three intervals.
  WatchLeader(std::string uri, std::string holder,
              std::chrono::milliseconds interval = std::chrono::seconds(10));
  // Stops the thread; with its session ends this relay's hold on the
  // lease, and the next relay's try takes it.
  ~WatchLeader();
  WatchLeader(const WatchLeader&) = delete;
  WatchLeader& operator=(const WatchLeader&) = delete;

  // Starts the thread, whose first try comes at once. False with the
  // reason when the system refuses it; this relay then runs the check.
  bool start(std::string* err);

  // One try: renews the lease this relay holds, or takes it when it is
  // free or has run out. The thread calls it; tests call it alone.
  void round();

  // Whether this relay runs the check, by the last round: it holds the
  // lease, cannot reach the database, or has not tried yet.
  bool runsCheck() const;

  // Right before a check: whether this relay runs it now. The holder
  // confirms in the database that its lease has not run out, and renews
  // it; a relay that has not tried yet, or could not reach the database,
  // tries a round first.
  bool confirm();

 private:
  enum class Turn { Untried, Ours, Theirs, Alone };

  Turn ask(std::string_view sql, std::string* err);
  std::unique_ptr<PgConnection> openSession(std::string* err);
  void settle(Turn turn, const std::string& why);
  void loop();

  const std::string uri_;
  const std::string holder_;
  const std::chrono::milliseconds interval_;
  const int abortFd_;  // readable once the leader stops: no round waits on the database
  std::atomic<Turn> turn_{Turn::Untried};
  std::mutex sessionMutex_;  // guards db_: one round or confirmation at a time
  std::unique_ptr<PgConnection> db_;
  std::mutex mutex_;  // guards stopping_
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread thread_;
};
