// The relay's link to the database of its cluster: a fixed number of
// connections lent to one piece of work at a time, and whether the
// database is reachable and takes writes. Every piece of work has a
// deadline: one that finds no answer in time breaks its connection, and
// the link is away. While it is away, the link says so in one line and
// fails every piece of work at once, while a thread of its own tries to
// reconnect once a second, so that callers fail open to their local stores
// without waiting; when it is back, the listeners hear it. A connection
// the server refuses while others work is no outage: the work waits, for a
// bounded time, for one of those.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "transport/pg_connection.h"

class ClusterLink {
 public:
  using Work = std::function<bool(PgConnection& db, std::string* err)>;

  // The longest the intake's work (pacing, the group commit) waits on the
  // database before it falls back to the relay's own pacing and spool.
  static constexpr std::chrono::milliseconds kIntakeLimit{1500};
  // The connections kept open at most, unless the settings say otherwise.
  static constexpr size_t kDefaultPoolSize = 16;

  // The database of `uri` for the relay `node`, with at most `poolSize`
  // connections. Connects at the first use.
  ClusterLink(std::string uri, std::string node, size_t poolSize = kDefaultPoolSize);
  // Stops the reconnecting thread; the statements under way end at once.
  ~ClusterLink();
  ClusterLink(const ClusterLink&) = delete;
  ClusterLink& operator=(const ClusterLink&) = delete;

  const std::string& node() const { return node_; }
  const std::string& uri() const { return uri_; }

  // Lends a connection to `work`, opening one when none is idle and the
  // pool has room (and, at the first connection, bringing the schema up
  // to date), within `limit` for the whole of it. False with the reason
  // when the database cannot be reached, the pool has no connection free
  // in time, or the work fails; a connection that broke or found no
  // answer in time is dropped and the link is away until the reconnecting
  // thread gets through.
  bool run(const Work& work, std::string* err,
           std::chrono::milliseconds limit = std::chrono::milliseconds(PgConnection::kStatementMillis));

  // Whether the last connection or piece of work reached the database.
  bool up() const;
  // Whether the database took the last write it was asked for (false
  // while it refuses writes: read-only, or out of disk).
  bool writable() const;

  // Ends every statement under way at once and fails all later work: the
  // relay stops and waits for the database no more.
  void abandon();

  // `back` is called, on the thread that found the database again, each
  // time it comes back after it was away, until the listener is forgotten
  // with the number this returns.
  int onBack(std::function<void()> back);
  void forget(int listener);

  // The database's clock, as this relay reads it: its own wall clock plus
  // the offset measured on the first connection and every hour after.
  // Every time that relays compare with one another follows it.
  int64_t databaseMillis() const;
  std::chrono::system_clock::time_point databaseNow() const;

 private:
  std::unique_ptr<PgConnection> borrow(int64_t until, std::string* err);
  std::unique_ptr<PgConnection> connect(int64_t limitMillis, std::string* err);
  void giveBack(std::unique_ptr<PgConnection> db);
  void drop();
  void noteAway(const std::string& why);
  void noteUp();
  void noteWrites(const PgConnection& db, bool done, const std::string& err);
  void reconnectLoop();
  void measureClock(PgConnection& db);

  const std::string uri_;
  const std::string node_;
  const size_t poolSize_;
  int abortFd_ = -1;               // readable once abandon() was called
  mutable std::mutex mutex_;       // guards everything below
  std::condition_variable freed_;  // a connection went back, or its room in the pool
  std::vector<std::unique_ptr<PgConnection>> idle_;
  size_t open_ = 0;        // connections idle or lent
  bool up_ = true;         // no failure seen since the last success
  bool writable_ = true;   // no refused write since the last write that went through
  bool migrated_ = false;  // the schema is up to date
  bool abandoned_ = false;
  bool closing_ = false;
  std::thread reconnector_;  // runs while the link is away
  std::condition_variable wake_;
  std::map<int, std::function<void()>> listeners_;
  int nextListener_ = 0;

  // The database's clock, under the same mutex.
  int64_t offsetMillis_ = 0;      // the database's clock less this relay's
  int64_t nextMeasure_ = 0;       // when the offset is measured again, steady ms
  int64_t nextClockWarning_ = 0;  // when a clock far off is worth a line again, steady ms
};

// The relay's name in its cluster: clusterNode, else host name and process
// id.
std::string clusterNodeName(const Settings& s);

// clusterPoolSize as a number from 1 to 1000, the default when it is
// empty; false (with the default) when it is anything else.
bool readClusterPoolSize(const Settings& s, size_t* size);

// The process's link, null while the relay stands alone. Start-up makes it
// once, when clusterDatabase is set, before anything uses it.
ClusterLink* clusterLink();
void startClusterLink(const Settings& s);
