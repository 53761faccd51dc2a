// The retries of one process: the spool directory, the deliveries waiting
// for each destination of a retried channel in the order of their first
// attempts, the pacing of the robots, and one thread per destination that
// tries them again. Two destinations of one kind are merged and retried
// apart, and paced apart unless they send to the same robot, whose pace
// they share.
//
// Each destination holds at most RetryPolicy::maxPending deliveries, so
// that one storm cannot evict another's: a full robot destination first
// merges its texts that wait untried into fewer messages, then gives its
// oldest up (those already tried first), with a line that counts them.
//
// Retried are the WeCom application message, the WeCom group robot, the
// DingTalk robot, the Feishu bot and e-mail; the alert script never is. A
// delivery is kept only when it failed for now (or its robot had no
// allowance left), and leaves the spool when it is delivered, refused, or
// given up. Each is tried again on its own schedule; of those due, the
// oldest go first. The texts stay on disk, and memory holds the order and
// schedule; a delivery whose file cannot be written holds its text in
// memory until a later write succeeds, and a restart before that loses it.
//
// Schedules and pacing follow the monotonic clock; the wall clock gives
// only the first attempt that a file stores and the give-up deadline that
// follows from it.
//
// A pending delivery belongs to its destination by kind and name. After a
// reload the lanes follow the destinations of the new settings: a new
// destination gets its lane, a changed one sends its next attempt with its
// new settings, and the files of one that no longer exists are set aside
// in the "orphaned" folder, as at a start, where an operator can take them
// back (a delivery held only in memory is given up).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "channels/channel_table.h"
#include "channels/robot_signing.h"
#include "delivery/alert_history.h"
#include "delivery/pacing.h"
#include "delivery/pending_store.h"
#include "delivery/retry.h"
#include "delivery/spool.h"

class RetrySpool : public PendingStore {
 public:
  // Milliseconds since the epoch.
  using WallClock = std::function<int64_t()>;

  // Retries through the channels of `table` (which must outlive the
  // spool), to the destinations of the settings in force. `wall` is the
  // wall clock; tests step their own. Each attempt and give-up updates the
  // alert's entry in `history`.
  RetrySpool(SpoolDirectory directory, RetryPolicy policy, const ChannelTable& table,
             WallClock wall = epochMillis, AlertHistory& history = alertHistory());
  // Stops the threads, after the sends under way have ended.
  ~RetrySpool() override;
  RetrySpool(const RetrySpool&) = delete;
  RetrySpool& operator=(const RetrySpool&) = delete;

  // Reads every file of the spool directory and starts the threads. A file
  // that cannot be used goes to the "bad" folder with a line; a delivery
  // whose time has run out is given up; one whose destination is gone
  // (renamed, removed, its channel off) is set aside in the "orphaned"
  // folder, with one line for each destination.
  void start() override;

  // For the service's stop: no further attempt starts; the sends under way
  // end as they will, and every delivery waiting stays in the spool for the
  // next start. Returns at once.
  void stop() override;

  // After stop(): waits for the sends under way to end and settle, or for
  // `deadline`, with a line for those still under way then; then writes
  // each delivery held in memory to the spool once more. One line counts
  // those written, one names those that still cannot be.
  void finishStop(std::chrono::steady_clock::time_point deadline) override;

  // The fan-out's pacing: a robot is called only while it has allowance
  // and nothing of its own is due in the spool; otherwise the alert waits
  // in the spool for the robot's next message.
  ChannelPacing pacing() override;

  // After one alert's fan-out: keeps every delivery that failed for now or
  // was held back, on disk before it returns. One that cannot be written
  // for a want that passes, or one held back that cannot be written at
  // all, is kept in memory instead, with its line (also while the service
  // stops, when finishStop() tries it once more; keep then returns false). Deliveries that cannot
  // be kept cost one line for the alert. `historyId` is the alert's entry
  // in the recent alerts: a delivery that failed and is kept is pending
  // a retry there, and its retries update it. With delivery ids on, each
  // kept delivery gets a fresh id, or ids[i] for results[i] when given.
  bool keep(const ResDataSlice& alert, const std::vector<ChannelResult>& results,
            std::string_view historyId = {}) override;
  // `holdUntil` (monotonic ms, 0 for none): no attempt is made from the
  // spool before then, though a hand-over may take the deliveries.
  bool keep(const ResDataSlice& alert, const std::vector<ChannelResult>& results, std::string_view historyId,
            const std::vector<std::string>& ids, int64_t holdUntil = 0);

  // How a delivery with an id left the spool: its attempt delivered it or
  // was refused, a hand-over took it, or it went without a send (given up,
  // merged into another's message, its destination gone).
  enum class Left { Delivered, Refused, HandedOver, Dropped };
  using LeaveListener = std::function<void(const std::string& id, Left how)>;
  // `listener` hears each such departure, after the spool's lock is
  // released. Set before start().
  void onLeave(LeaveListener listener) { leaveListener_ = std::move(listener); }

  // From now on every delivery kept carries an id (SpoolRecord::id). Set
  // before start().
  void giveDeliveryIds() { withIds_ = true; }

  // Hands the deliveries that wait (none under way) to `take`, oldest
  // first, a batch at a time, with their texts; those it takes (true)
  // leave the spool, the others wait as before. A delivery without an id
  // gets one first. Returns how many left.
  size_t handOver(const std::function<bool(const std::vector<SpoolRecord>&)>& take);

  // A reload's retry settings: from now on, back-offs and give-ups follow
  // `policy` (its time to retry and first wait; the bounds stay). A
  // delivery already waiting keeps the wait it was given until it is due.
  void setPolicy(const RetryPolicy& policy) override;

  // Deliveries waiting in the spool or in memory; the metrics' pending
  // deliveries follow it.
  size_t pending() const override;
  // Those of the destination `destination` (empty: the default one) of
  // `channel`.
  size_t pendingOf(std::string_view channel, std::string_view destination) const override;

  // After a reload: the lanes follow the destinations of `s`. A destination
  // that is new gets a lane (and its thread once the spool has started); a
  // lane whose destination is still there sends its next attempt with the
  // settings of `s`; each waiting delivery of a destination that is gone is
  // set aside in the "orphaned" folder (one line per destination), and one
  // under way likewise unless its attempt delivers it. One held only in
  // memory has no file to set aside and is given up with its line.
  void follow(const Settings& s) override;

 private:
  // Orders the deliveries of a channel: first attempt, then sequence.
  using Key = std::pair<int64_t, uint64_t>;
  struct Entry;
  struct Lane;
  struct Item;
  struct Batch;
  // Where keepOne put a delivery.
  enum class Kept { Nowhere, InMemory, InSpool };
  // Log lines and file removals that a change made under the lock leaves
  // for after it.
  struct Chores {
    std::vector<std::string> lines;
    std::vector<std::string> doomed;  // files to remove
    // Files of destinations that are gone, to set aside, and their
    // destinations' labels.
    std::vector<std::pair<std::string, std::string>> orphaned;
    std::vector<std::pair<std::string, Left>> left;  // ids that left, for the listener
  };

  // The lane of a destination, with mutex_ held: laneNamed finds any,
  // laneFor only one whose destination exists.
  Lane* laneNamed(std::string_view channel, std::string_view destination) const;
  Lane* laneFor(std::string_view channel, std::string_view destination) const;
  Destination destinationOf(const Lane& lane) const;
  void startLane(Lane* lane);
  void retireWaiting(Lane& lane, Chores& chores);
  void retire(Lane& lane, Key key, Chores& chores);
  void setAsideAfterReload(Chores& chores);
  // Moves the file `name` into the "orphaned" folder, or says why it
  // waits for the next start.
  bool moveAside(const std::string& name) const;
  // One line for each destination of `counts` whose files were set aside.
  void logSetAside(const std::map<std::string, size_t>& counts, std::string_view why) const;
  void load();
  SpoolRead readUsable(const std::string& name, SpoolRecord* record, std::string* err) const;
  void loadFile(const std::string& name, uint64_t* lastSequence, std::map<std::string, size_t>* orphans);
  void setAside(const std::string& name, const SpoolRecord& record, std::map<std::string, size_t>* orphans);
  static Entry entryFor(SpoolRecord record, int64_t nextAt, bool onDisk);
  void startThreads();
  Kept keepOne(Lane& lane, const ChannelResult& result, const ResDataSlice& alert, std::string_view historyId,
               std::string id, int64_t holdUntil, bool stopping, std::string* err);
  std::vector<std::pair<Lane*, Key>> takeWaiting();
  bool giveId(Lane& lane, const Key& key, bool onDisk, SpoolRecord* record);
  size_t handBatch(const std::vector<std::pair<Lane*, Key>>& batch,
                   const std::function<bool(const std::vector<SpoolRecord>&)>& take);
  bool keepInMemory(Lane& lane, SpoolRecord record, int64_t nextAt, bool called, bool stopping,
                    const std::string& writeErr, std::string* err);
  void writeMemoryAtStop();
  void track(Lane& lane, SpoolRecord record, int64_t nextAt, bool onDisk);
  void insert(Lane& lane, Entry entry);
  void makeRoom(Lane& lane, Chores& chores);
  Batch takeHeldBack(Lane& lane);
  void putBack(Lane& lane, const Batch& batch, size_t from);
  void mergeHeldBack(Lane& lane);
  // The pacer of the destination's robot, with mutex_ held (or before the
  // threads start): one for every lane that sends to the same robot.
  std::shared_ptr<Pacer> pacerOf(const Destination& to);
  // Wakes every lane of the robot of `lane`, with mutex_ held.
  void wakeRobot(const Lane& lane);
  void finish(Chores& chores);
  // Changes the pending count, and the metric that reports it.
  void countPending(int change);
  void giveUp(Lane& lane, Key key, std::string_view why, Chores& chores);
  void giveUpExpired(Lane& lane, int64_t wallNow, Chores& chores);
  void forget(Lane& lane, std::map<Key, Entry>::iterator it, Chores& chores, Left how = Left::Dropped);
  int64_t retryAt(const SpoolRecord& record, int64_t now) const;

  void run(Lane& lane);
  int64_t wakeAt(const Lane& lane, int64_t now) const;
  int64_t giveUpWake(const Lane& lane, int64_t now) const;
  Batch takeBatch(Lane& lane, int64_t now);
  bool readBatch(Lane& lane, Batch& batch);
  ResDataSlice batchAlert(Lane& lane, Batch& batch);
  void sendBatch(Lane& lane, Batch& batch);
  void recordAttempt(Batch& batch);
  void noteOutcome(const Lane& lane, const Batch& batch, const Delivery& delivery);
  void settle(Lane& lane, const Batch& batch, Outcome outcome, Chores& chores);
  void settleFailed(Lane& lane, const Item& item, int64_t now, Chores& chores);

  static Key keyOf(const SpoolRecord& record) { return {record.firstAttempt, record.sequence}; }

  const SpoolDirectory directory_;
  RetryPolicy policy_;  // guarded by the lock below: a reload changes it
  const ChannelTable& table_;
  const WallClock wall_;
  AlertHistory& history_;
  mutable std::mutex mutex_;                              // guards everything below and in the lanes
  std::vector<std::unique_ptr<Lane>> lanes_;              // only ever grows: threads hold their lane
  std::map<std::string, std::shared_ptr<Pacer>> pacers_;  // by robot (robotOf)
  bool started_ = false;                                  // start() has run: a new lane starts its thread
  size_t pending_ = 0;                                    // the entries of the lanes
  size_t leaving_ = 0;      // deliveries out of the lanes whose files are not yet removed
  size_t memoryBytes_ = 0;  // the texts of the entries without a file
  uint64_t nextSequence_ = 0;
  bool stopping_ = false;
  size_t runningLanes_ = 0;            // lane threads started that have not ended
  std::condition_variable laneEnded_;  // one of them has
  bool withIds_ = false;               // kept deliveries carry an id
  LeaveListener leaveListener_;        // set before the threads start
};
