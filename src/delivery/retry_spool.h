// The retries of one process: the spool directory, the deliveries waiting
// for each retried channel in the order of their first attempts, the pacing
// of the robots, and one thread per channel that tries them again.
//
// Retried are the WeCom application message, the WeCom group robot, the
// DingTalk robot, the Feishu bot and e-mail; the alert script never is. A
// delivery is kept only when it failed for now (or its robot had no
// allowance left), and leaves the spool when it is delivered, refused, or
// given up. The texts stay on disk; memory holds the order and schedule.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "channels/channel_table.h"
#include "delivery/pacing.h"
#include "delivery/retry.h"
#include "delivery/spool.h"

class RetrySpool {
 public:
  // Retries through the channels of `table` (which must outlive the
  // spool), enabled as the process-wide settings say.
  RetrySpool(SpoolDirectory directory, RetryPolicy policy, const ChannelTable& table);
  // Stops the threads, after the sends under way have ended.
  ~RetrySpool();
  RetrySpool(const RetrySpool&) = delete;
  RetrySpool& operator=(const RetrySpool&) = delete;

  // Reads every file of the spool directory and starts the threads. A file
  // that cannot be read goes to the "bad" folder with a line; a delivery
  // whose channel is now off or whose time has run out is given up.
  void start();

  // For the service's stop: no further attempt starts; the sends under way
  // end as they will, and every delivery waiting stays in the spool for the
  // next start. Returns at once.
  void stop();

  // The fan-out's pacing: a robot is called only while it has allowance
  // and nothing of its own is due in the spool; otherwise the alert waits
  // in the spool for the robot's next message.
  ChannelPacing pacing();

  // After one alert's fan-out: keeps every delivery that failed for now or
  // was held back, on disk before it returns. Deliveries that cannot be
  // kept cost one line for the alert.
  void keep(const ResDataSlice& alert, const std::vector<ChannelResult>& results);

  // Deliveries waiting in the spool; the metrics' pending deliveries follow
  // it.
  size_t pending() const;

 private:
  // Orders the deliveries of a channel: first attempt, then sequence.
  using Key = std::pair<int64_t, uint64_t>;
  struct Entry;
  struct Lane;
  struct Batch;

  Lane* laneFor(std::string_view channel) const;
  void load();
  bool readUsable(const std::string& name, SpoolRecord* record, std::string* err) const;
  void loadFile(const std::string& name, uint64_t* lastSequence);
  static Entry entryFor(SpoolRecord record, int64_t nextAt);
  void startThreads();
  void insert(Lane& lane, Entry entry);
  bool keepOne(const ChannelResult& result, const ResDataSlice& alert, std::string* err);
  void makeRoom();
  // Changes the pending count, and the metric that reports it.
  void countPending(int change);
  void giveUp(Lane& lane, Key key, std::string_view why);
  bool giveUpExpired(Lane& lane, int64_t now);

  void run(Lane& lane);
  int64_t wakeAt(Lane& lane, int64_t now) const;
  Batch takeBatch(Lane& lane);
  bool readBatch(Lane& lane, Batch& batch);
  ResDataSlice batchAlert(Lane& lane, Batch& batch);
  void sendBatch(Lane& lane, Batch& batch);
  void recordAttempt(Batch& batch);
  void settle(Lane& lane, const Batch& batch, Outcome outcome);

  static Key keyOf(const SpoolRecord& record) { return {record.firstAttempt, record.sequence}; }

  const SpoolDirectory directory_;
  const RetryPolicy policy_;
  const ChannelTable& table_;
  mutable std::mutex mutex_;  // guards everything below and in the lanes
  std::vector<std::unique_ptr<Lane>> lanes_;
  size_t pending_ = 0;
  uint64_t nextSequence_ = 0;
  bool stopping_ = false;
};
