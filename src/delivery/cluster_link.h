// The relay's link to the database of its cluster: a few connections lent
// to one piece of work at a time, and whether the database is reachable.
// When it is not, the link says so in one line and fails every piece of
// work at once, trying to reconnect at most once a second, so that callers
// fail open to their local stores without waiting; when it is back, the
// listeners hear it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/settings.h"
#include "transport/pg_connection.h"

class ClusterLink {
 public:
  using Work = std::function<bool(PgConnection& db, std::string* err)>;

  // The database of `uri` for the relay `node`. Connects at the first use.
  ClusterLink(std::string uri, std::string node);
  ClusterLink(const ClusterLink&) = delete;
  ClusterLink& operator=(const ClusterLink&) = delete;

  const std::string& node() const { return node_; }
  const std::string& uri() const { return uri_; }

  // Lends a connection to `work`, opening one when none is idle (and, at
  // the first connection, bringing the schema up to date). False with the
  // reason when the database cannot be reached or the work fails; a
  // connection that broke is dropped and the link is away until a later
  // connection succeeds.
  bool run(const Work& work, std::string* err);

  // Whether the last connection or piece of work reached the database.
  bool up() const;

  // `back` is called, on the thread whose work found the database again,
  // each time it comes back after it was away, until the listener is
  // forgotten with the number this returns.
  int onBack(std::function<void()> back);
  void forget(int listener);

  // The database's clock, as this relay reads it: its own wall clock plus
  // the offset measured on the first connection and every hour after.
  // Every time that relays compare with one another follows it.
  int64_t databaseMillis() const;
  std::chrono::system_clock::time_point databaseNow() const;

 private:
  std::unique_ptr<PgConnection> borrow(std::string* err);
  std::unique_ptr<PgConnection> connect(std::string* err);
  void giveBack(std::unique_ptr<PgConnection> db);
  void noteAway(const std::string& why);
  void noteUp();
  void measureClock(PgConnection& db);

  const std::string uri_;
  const std::string node_;
  mutable std::mutex mutex_;  // guards everything below
  std::vector<std::unique_ptr<PgConnection>> idle_;
  bool up_ = true;         // no failure seen since the last success
  bool migrated_ = false;  // the schema is up to date
  int64_t nextTry_ = 0;    // while away: when a connection may be tried again, steady ms
  bool trying_ = false;    // while away: one caller tries to connect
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

// The process's link, null while the relay stands alone. Start-up makes it
// once, when clusterDatabase is set, before anything uses it.
ClusterLink* clusterLink();
void startClusterLink(const Settings& s);
