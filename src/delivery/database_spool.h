// The pending deliveries of a cluster, kept in its database: any relay
// takes the due deliveries of a destination with FOR UPDATE SKIP LOCKED
// and a 30 s lease that it renews while it sends; a relay that dies leaves
// its leases to run out, and another relay takes them. A delivery leaves
// with the transaction that ends its lease. The robots are paced for the
// whole cluster, and the texts of every relay's alerts are merged.
//
// Each delivery has an id. When the database is away, the relay keeps what
// it could not deliver in its local spool (and retries it from there);
// once the database is back, those deliveries move into it. The move is
// idempotent: a delivery's id is kept, done or not, for a day past its
// retries, so one that moves twice is kept once.
//
// A group commit whose answer was lost (the connection broke or timed out
// after the statement reached the server) may or may not have written its
// deliveries. Their local copies wait in ./spool/ without an attempt until
// the database can be asked (the move that follows its return keeps each
// id once: a delivery it holds leaves ./spool/, one it lacks moves in), or
// for kUnsureHold at most: past that, sending wins over waiting. A copy
// that went out from ./spool/ meanwhile is marked done in the database once
// it is back, before this relay claims anything there. This relay's own
// memory holds that state: a restart in between may send such a delivery
// twice.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "delivery/alert_history.h"
#include "delivery/cluster_link.h"
#include "delivery/pending_store.h"
#include "delivery/retry_spool.h"

class DatabaseSpool : public PendingStore {
 public:
  // The longest a local copy whose commit is unsure waits for the database
  // before the local spool tries it.
  static constexpr std::chrono::seconds kUnsureHold{60};

  // Retries through the channels of `table` (which must outlive the
  // store), to the destinations of the settings in force, in the database
  // of `link`; `local` is the spool that holds deliveries while the
  // database is away.
  DatabaseSpool(ClusterLink& link, SpoolDirectory local, RetryPolicy policy, const ChannelTable& table,
                AlertHistory& history = alertHistory());
  ~DatabaseSpool() override;
  DatabaseSpool(const DatabaseSpool&) = delete;
  DatabaseSpool& operator=(const DatabaseSpool&) = delete;

  void start() override;
  void stop() override;
  // Also closes the leases of what was delivered, once more for each
  // outcome the database could not take at first, and finishes the local
  // spool's stop.
  void finishStop(std::chrono::steady_clock::time_point deadline) override;
  ChannelPacing pacing() override;
  bool keep(const ResDataSlice& alert, const std::vector<ChannelResult>& results,
            std::string_view historyId = {}) override;
  void setPolicy(const RetryPolicy& policy) override;
  void follow(const Settings& s) override;
  // The cluster's pending deliveries as last counted, and this relay's
  // local ones.
  size_t pending() const override;
  size_t pendingOf(std::string_view channel, std::string_view destination) const override;

  // One round of the keeper's chores at once: the leases renewed, the
  // local spool moved in, expired deliveries given up. For tests.
  void tend();

 private:
  struct Row;     // a delivery to insert, and when it is next due
  struct Commit;  // one keep() waiting for the group commit
  struct Lane;    // the retries of one destination on this relay
  struct Settle;  // an outcome the database has yet to take

  Lane* laneNamed(std::string_view channel, std::string_view destination) const;
  void startLane(Lane* lane);
  Row rowFor(const Destination& to, const ChannelResult& result, const ResDataSlice& alert,
             std::string_view historyId) const;
  void noteKept(const Destination& to, const ChannelResult& result, std::string_view historyId,
                bool stopping);

  // The group commit: every keep() of the moment in one statement.
  // `unsure` is set when the outcome is unknown: the answer was lost.
  bool commit(const std::vector<Row>& rows, std::string* err, bool* unsure);
  void commitLoop();
  // `inserted` receives the ids that were not in the table yet.
  bool insert(const std::vector<const Row*>& rows, std::string* err,
              std::chrono::milliseconds limit = std::chrono::milliseconds(PgConnection::kStatementMillis),
              bool* unsure = nullptr, std::set<std::string>* inserted = nullptr);
  int64_t holdUnsure(const std::vector<std::string>& ids, const std::string& why);
  void noteLeft(const std::string& id, RetrySpool::Left how);
  bool sentUnsureWaiting() const;
  void markSentDone();
  void noteReconciled();

  bool beginPace(const Destination& to);
  void endPace(const Destination& to);
  bool takePace(const Destination& to, bool checkDue, std::string* paceId,
                std::chrono::milliseconds limit = std::chrono::milliseconds(PgConnection::kStatementMillis));
  void finishPace(const std::string& paceId, bool sent);

  void run(Lane& lane);
  bool attempt(const Destination& to);
  bool anyDue(const Destination& to);
  std::vector<SpoolRecord> claim(const Destination& to, size_t limit);
  void release(const std::vector<SpoolRecord>& records);
  ResDataSlice mergeClaimed(const Destination& to, std::vector<SpoolRecord>& claimed);
  void sendClaimed(const Destination& to, std::vector<SpoolRecord>& claimed, const std::string& paceId);
  bool keepHeld(const Destination& to, std::vector<SpoolRecord>& claimed);
  void settle(const Destination& to, const std::vector<SpoolRecord>& sent, const Delivery& delivery);
  bool apply(const Settle& settle, std::string* err);

  void keeperLoop();
  void renewLeases();
  void retrySettles();
  void moveLocal();
  bool takeMoveNow();
  void giveUpExpired();
  void countPending();
  void purgeDone();

  ClusterLink& link_;
  int backListener_ = 0;
  RetrySpool local_;
  const ChannelTable& table_;
  AlertHistory& history_;

  mutable std::mutex mutex_;  // guards everything below but the commit queue
  std::condition_variable wake_;
  RetryPolicy policy_;
  std::vector<std::unique_ptr<Lane>> lanes_;  // only ever grows: threads hold their lane
  bool started_ = false;
  bool stopping_ = false;
  size_t runningLanes_ = 0;                   // lane threads started that have not ended
  std::condition_variable laneEnded_;         // one of them has
  std::set<std::string> leased_;              // ids this relay holds a lease on
  std::vector<Settle> unsettled_;             // outcomes the database could not take yet
  std::map<std::string, int64_t> heldUntil_;  // per destination: no allowance before, steady ms
  std::set<std::string> asking_;              // destinations whose allowance a fan-out is asking for
  std::condition_variable paceWake_;          // one has been answered
  // The fan-out's places in the pacing, by thread and destination: the
  // place's id, or "" for one the local spool gave.
  std::map<std::pair<std::thread::id, std::string>, std::string> paces_;
  size_t clusterPending_ = 0;
  bool moveNow_ = false;  // the database is back: move ./spool/ in at once
  // The reconciliation of commits whose answer was lost: the ids whose
  // local copies are still in ./spool/, those that went out from there
  // (with the outcome the database is to record), and what became of them.
  std::set<std::string> unsure_;
  std::map<std::string, std::string> sentUnsure_;
  bool reconciling_ = false;
  size_t unsureInDatabase_ = 0, unsureMovedIn_ = 0, unsureSent_ = 0, unsureMarked_ = 0;
  std::thread keeper_;

  std::mutex commitMutex_;  // guards the commit queue
  std::condition_variable commitWake_;
  std::deque<Commit*> commits_;
  bool committing_ = false;  // the commit thread runs
  bool commitStop_ = false;
  std::thread committer_;
};
