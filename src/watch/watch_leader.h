// Which relay of a cluster runs the server check: the one that holds a
// session-level advisory lock on a database connection of its own (not one
// of the link's, which are lent to any work: the lock lives and dies with
// its session). A thread tries to take the lock every interval and checks
// that the connection that holds it is alive; when the relay that holds it
// dies, its session ends, and the next relay's try takes it; the server
// ends the session of a relay that is paused, or whose host vanished, once
// it sits idle for a few intervals (a minute at most). A relay that
// cannot reach the database runs the check too: an outage alert may then
// come from each relay, rather than from none. One log line each time this
// relay starts or stops running the check.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class PgConnection;

class WatchLeader {
 public:
  // The lock in the database of `uri`, tried every `interval` (steady
  // clock) once start() has been called.
  explicit WatchLeader(std::string uri, std::chrono::milliseconds interval = std::chrono::seconds(15));
  // Stops the thread; closing the connection frees the lock.
  ~WatchLeader();
  WatchLeader(const WatchLeader&) = delete;
  WatchLeader& operator=(const WatchLeader&) = delete;

  // Starts the thread, whose first try comes at once. False with the
  // reason when the system refuses it; this relay then runs the check.
  bool start(std::string* err);

  // One try: takes the lock when it is free, or checks that the connection
  // that holds it is alive. The thread calls it; tests call it alone.
  void round();

  // Whether this relay runs the check now: it holds the lock, cannot
  // reach the database, or has not tried yet.
  bool runsCheck() const;

 private:
  enum class Turn { Untried, Ours, Theirs, Alone };

  Turn tryTurn(std::string* err);
  std::unique_ptr<PgConnection> openSession(std::string* err);
  bool ask(std::string* err);
  void drop();
  void settle(Turn turn, const std::string& why);
  void loop();

  const std::string uri_;
  const std::chrono::milliseconds interval_;
  const int abortFd_;  // readable once the leader stops: no round waits on the database
  std::atomic<Turn> turn_{Turn::Untried};
  // Used by one round at a time (the thread's, or a test's).
  std::unique_ptr<PgConnection> db_;
  bool holding_ = false;  // db_'s session holds the lock
  std::mutex mutex_;      // guards stopping_
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread thread_;
};
