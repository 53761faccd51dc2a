#include "delivery/retry_spool.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "channels/destination.h"
#include "channels/mentions.h"
#include "channels/message_formats.h"
#include "common/log.h"
#include "common/metrics.h"
#include "common/steady_clock.h"
#include "common/text.h"
#include "common/threads.h"
#include "delivery/merging.h"
#include "transport/http_client.h"

namespace {

// The retried unit of `table` called `name`, or null.
const Channel* retriedChannel(const ChannelTable& table, std::string_view name) {
  for (const Channel& channel : table)
    if (channel.name == name && channel.retried) return &channel;
  return nullptr;
}

// The bytes that a give-up line shows; an entry with a file keeps no more
// of its text.
constexpr size_t kPreviewBytes = 100;

std::chrono::steady_clock::time_point steadyPoint(int64_t millis) {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(millis));
}

bool inPlace(SpoolWrite written) { return written == SpoolWrite::Written || written == SpoolWrite::Unsynced; }

// Why the deliveries of a destination that a reload removed are given up.
constexpr std::string_view kGoneReason = "its destination is gone after the reload";

}  // namespace

// One pending delivery. Its text stays in its file; only a delivery whose
// file could not be written holds it in memory.
struct RetrySpool::Entry {
  SpoolRecord record;     // its text only while it has no file
  std::string preview;    // the first bytes of the text, for the give-up line
  size_t textBytes = 0;   // the text's length
  int64_t nextAt = 0;     // when it may be tried next, ms on the monotonic clock
  bool onDisk = true;     // its file is in the spool
  bool inFlight = false;  // part of a send under way
};

// The pending deliveries of one destination, oldest first attempt first,
// their schedule, and the thread that tries them again. Its kind and name
// never change; its settings follow reloads.
struct RetrySpool::Lane {
  using Queue = std::map<Key, Entry>;

  Lane(Destination d, std::shared_ptr<Pacer> p) : to(std::move(d)), label(labelOf(to)), pacer(std::move(p)) {}

  bool add(Key key, Entry entry) {
    auto [it, added] = queue.emplace(key, std::move(entry));
    if (added) waiting.emplace(it->second.nextAt, key);
    return added;
  }
  // Marks the entry as part of a send.
  void take(Queue::iterator it) {
    waiting.erase({it->second.nextAt, it->first});
    it->second.inFlight = true;
  }
  // The entry waits again, until `at`.
  void release(Queue::iterator it, int64_t at) {
    if (!it->second.inFlight) waiting.erase({it->second.nextAt, it->first});
    it->second.inFlight = false;
    it->second.nextAt = at;
    waiting.emplace(at, it->first);
  }
  void erase(Queue::iterator it) {
    if (!it->second.inFlight) waiting.erase({it->second.nextAt, it->first});
    queue.erase(it);
  }
  // Whether a waiting entry is due at `now`.
  bool due(int64_t now) const { return !waiting.empty() && waiting.begin()->first <= now; }

  Destination to;                // its settings change with a reload
  const std::string label;       // what its lines call it
  bool gone = false;             // the settings in force no longer hold its destination
  std::shared_ptr<Pacer> pacer;  // its robot's, shared by every lane of that robot
  Queue queue;
  // (next attempt, key) of every entry that is not part of a send, the
  // next due first.
  std::set<std::pair<int64_t, Key>> waiting;
  bool sending = false;  // the thread's send is under way
  std::condition_variable wake;
  std::thread thread;
};

// One delivery of a send, with its text.
struct RetrySpool::Item {
  SpoolRecord record;
  bool onDisk = true;                       // its file was in the spool when the send began
  SpoolWrite stored = SpoolWrite::Written;  // after a failed attempt: how it was written
  std::string storeErr;                     // why it was not, or not flushed
};

// The deliveries of one send: one alert, or merged robot texts, in the
// order of their first attempts.
struct RetrySpool::Batch {
  Destination to;  // the lane's destination when the batch was taken
  std::vector<Item> items;
};

RetrySpool::RetrySpool(SpoolDirectory directory, RetryPolicy policy, const ChannelTable& table,
                       WallClock wall, AlertHistory& history)
    : directory_(std::move(directory)),
      policy_(policy),
      table_(table),
      wall_(std::move(wall)),
      history_(history) {
  for (Destination& to : destinationsOf(*currentSettings(), table_)) {
    if (!to.channel->retried) continue;
    std::shared_ptr<Pacer> pacer = pacerOf(to);
    lanes_.push_back(std::make_unique<Lane>(std::move(to), std::move(pacer)));
  }
}

RetrySpool::~RetrySpool() {
  stop();
  for (auto& lane : lanes_)
    if (lane->thread.joinable()) lane->thread.join();
}

void RetrySpool::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  for (auto& lane : lanes_) lane->wake.notify_all();
}

void RetrySpool::finishStop(std::chrono::steady_clock::time_point deadline) {
  size_t sending = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    laneEnded_.wait_until(lock, deadline, [this] { return runningLanes_ == 0; });
    for (const auto& lane : lanes_) sending += lane->sending ? 1 : 0;
  }
  if (sending > 0)
    logFormat(
        "spool: %v retry sends still under way as the service ends; their deliveries stay in the spool for "
        "the next start",
        sending);
  writeMemoryAtStop();
}

// Each delivery that holds its text in memory gets one more write; one
// still under way too, since its send may not end before the process does.
void RetrySpool::writeMemoryAtStop() {
  std::vector<std::pair<Lane*, SpoolRecord>> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& lane : lanes_)
      for (const auto& [key, entry] : lane->queue)
        if (!entry.onDisk) held.emplace_back(lane.get(), entry.record);
  }
  size_t written = 0;
  std::vector<std::string> lost;
  std::string err;
  for (auto& [lane, record] : held) {
    std::string writeErr;
    if (!inPlace(directory_.store(record, &writeErr))) {
      if (std::find(lost.begin(), lost.end(), lane->label) == lost.end()) lost.push_back(lane->label);
      err = writeErr;
      continue;
    }
    ++written;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lane->queue.find(keyOf(record));
    if (it == lane->queue.end() || it->second.onDisk) continue;
    memoryBytes_ -= it->second.textBytes;
    it->second.onDisk = true;
    it->second.record.content = std::string();
  }
  if (written > 0)
    logFormat("spool: at the stop, %v deliveries kept in memory are written to the spool for the next start",
              written);
  if (written < held.size())
    logFormat(
        "spool: at the stop, %v deliveries kept in memory cannot be written to the spool and are lost (%v): "
        "%v",
        held.size() - written, fmt::format("{}", fmt::join(lost, ", ")), err);
}

RetrySpool::Lane* RetrySpool::laneNamed(std::string_view channel, std::string_view destination) const {
  for (const auto& lane : lanes_)
    if (lane->to.channel->name == channel && lane->to.name == destination) return lane.get();
  return nullptr;
}

RetrySpool::Lane* RetrySpool::laneFor(std::string_view channel, std::string_view destination) const {
  Lane* lane = laneNamed(channel, destination);
  return lane && !lane->gone ? lane : nullptr;
}

std::shared_ptr<Pacer> RetrySpool::pacerOf(const Destination& to) {
  const std::string robot = robotOf(to);
  if (robot.empty()) return std::make_shared<Pacer>(to.channel->pace);
  std::shared_ptr<Pacer>& pacer = pacers_[robot];
  if (!pacer) pacer = std::make_shared<Pacer>(to.channel->pace);
  return pacer;
}

void RetrySpool::wakeRobot(const Lane& lane) {
  for (auto& other : lanes_)
    if (other->pacer == lane.pacer) other->wake.notify_all();
}

Destination RetrySpool::destinationOf(const Lane& lane) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lane.to;
}

void RetrySpool::start() {
  load();
  startThreads();
}

void RetrySpool::follow(const Settings& s) {
  std::vector<Destination> now;
  for (Destination& to : destinationsOf(s, table_))
    if (to.channel->retried) now.push_back(std::move(to));
  std::vector<Lane*> fresh;
  bool startFresh = false;
  Chores chores;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& lane : lanes_) lane->gone = true;
    for (Destination& to : now) {
      if (Lane* lane = laneNamed(to.channel->name, to.name)) {
        if (robotOf(lane->to) != robotOf(to)) lane->pacer = pacerOf(to);
        lane->to = std::move(to);
        lane->gone = false;
        continue;
      }
      std::shared_ptr<Pacer> pacer = pacerOf(to);
      lanes_.push_back(std::make_unique<Lane>(std::move(to), std::move(pacer)));
      fresh.push_back(lanes_.back().get());
    }
    for (auto& lane : lanes_)
      if (lane->gone) retireWaiting(*lane, chores);
    startFresh = started_ && !stopping_;
  }
  finish(chores);
  if (startFresh)
    for (Lane* lane : fresh) startLane(lane);
}

// Retires every delivery of the lane that is not under way.
void RetrySpool::retireWaiting(Lane& lane, Chores& chores) {
  std::vector<Key> keys;
  for (const auto& [key, entry] : lane.queue)
    if (!entry.inFlight) keys.push_back(key);
  for (const Key& key : keys) retire(lane, key, chores);
}

// A delivery whose destination a reload removed leaves the lane: its file
// is set aside after the lock; one without a file is given up.
void RetrySpool::retire(Lane& lane, Key key, Chores& chores) {
  auto it = lane.queue.find(key);
  if (it == lane.queue.end()) return;
  if (!it->second.onDisk) return giveUp(lane, key, kGoneReason, chores);
  history_.update(it->second.record.historyId, it->second.record.channel, it->second.record.destination,
                  HistoryOutcome::GivenUp, it->second.record.attempts, "its destination is gone, set aside");
  chores.orphaned.emplace_back(spoolFileName(it->second.record), lane.label);
  if (!it->second.record.id.empty()) chores.left.emplace_back(it->second.record.id, Left::Dropped);
  ++leaving_;
  lane.erase(it);
  countPending(-1);
}

// Moves the files of retired deliveries into the "orphaned" folder, with
// one line per destination. A file that cannot be moved stays in the spool,
// where the next start sets it aside.
void RetrySpool::setAsideAfterReload(Chores& chores) {
  std::map<std::string, size_t> moved;
  for (const auto& [name, label] : chores.orphaned)
    if (moveAside(name)) ++moved[label];
  logSetAside(moved, "its destination is gone after the reload");
  std::lock_guard<std::mutex> lock(mutex_);
  leaving_ -= chores.orphaned.size();
  countPending(0);
}

bool RetrySpool::moveAside(const std::string& name) const {
  std::string err;
  if (directory_.moveToOrphaned(name, &err)) return true;
  logFormat(
      "spool: %v belongs to a destination that is gone and cannot be set aside (%v), it waits for the next "
      "start",
      name, err);
  return false;
}

void RetrySpool::logSetAside(const std::map<std::string, size_t>& counts, std::string_view why) const {
  for (const auto& [label, count] : counts)
    logFormat("spool: %v pending deliveries of %v set aside in %v: %v; move them back into %v to send them",
              count, label, directory_.orphanedPath(), why, directory_.path());
}

void RetrySpool::load() {
  std::vector<std::string> names;
  std::string err;
  if (!directory_.list(&names, &err)) {
    logLine("spool: cannot read the pending deliveries:", err);
    return;
  }
  uint64_t lastSequence = 0;
  std::map<std::string, size_t> orphans;
  for (const std::string& name : names) loadFile(name, &lastSequence, &orphans);
  logSetAside(orphans, "its destination is gone");
  std::lock_guard<std::mutex> lock(mutex_);
  nextSequence_ = std::max(nextSequence_, lastSequence + 1);
  if (pending_ > 0) logFormat("spool: %v pending deliveries resume", pending_);
}

// Reads the file `name` as a record of a retried channel.
SpoolRead RetrySpool::readUsable(const std::string& name, SpoolRecord* record, std::string* err) const {
  const SpoolRead read = directory_.fetch(name, record, err);
  if (read != SpoolRead::Read) return read;
  if (spoolFileName(*record) != name) {
    *err = "its name does not match its record";
    return SpoolRead::Damaged;
  }
  if (!retriedChannel(table_, record->channel)) {
    *err = "no retried channel is called " + record->channel;
    return SpoolRead::Damaged;
  }
  return SpoolRead::Read;
}

void RetrySpool::loadFile(const std::string& name, uint64_t* lastSequence,
                          std::map<std::string, size_t>* orphans) {
  SpoolRecord record;
  std::string err;
  const SpoolRead read = readUsable(name, &record, &err);
  if (read == SpoolRead::Failed) {
    logFormat("spool: %v cannot be read for now (%v), it waits for the next start", name, err);
    return;
  }
  if (read == SpoolRead::Damaged) {
    std::string moveErr;
    if (directory_.moveToBad(name, &moveErr))
      logFormat("spool: %v cannot be used (%v), moved to %v", name, err, directory_.badPath());
    else
      logFormat("spool: %v cannot be used (%v) nor moved aside: %v", name, err, moveErr);
    return;
  }
  *lastSequence = std::max(*lastSequence, record.sequence);
  std::unique_lock<std::mutex> lock(mutex_);
  Lane* lane = laneFor(record.channel, record.destination);
  if (lane == nullptr) {
    lock.unlock();
    return setAside(name, record, orphans);
  }
  if (wall_() >= giveUpAt(record, policy_)) {
    lock.unlock();
    logLine(givenUpLine(record, "retryMinutes have passed"));
    if (!directory_.remove({name}, &err)) logLine("spool:", err);
    return;
  }
  // A restart tries again at once.
  insert(*lane, entryFor(std::move(record), steadyMillis(), true));
}

// The file of a delivery whose destination (or, for a default one, its
// channel) is gone goes to the "orphaned" folder, where an operator can
// take it back; counted by destination for one line each. One that cannot
// be moved waits for the next start.
void RetrySpool::setAside(const std::string& name, const SpoolRecord& record,
                          std::map<std::string, size_t>* orphans) {
  if (!moveAside(name)) return;
  const std::string prefix = record.destination.empty() ? "" : "[" + record.destination + "] ";
  ++(*orphans)[prefix + record.channel];
}

RetrySpool::Entry RetrySpool::entryFor(SpoolRecord record, int64_t nextAt, bool onDisk) {
  Entry entry;
  entry.preview = utf8Prefix(record.content, kPreviewBytes);
  entry.textBytes = record.content.size();
  if (onDisk) {
    record.content.clear();
    record.source.reset();
  }
  entry.record = std::move(record);
  entry.nextAt = nextAt;
  entry.onDisk = onDisk;
  return entry;
}

void RetrySpool::startThreads() {
  std::vector<Lane*> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
    for (auto& lane : lanes_) all.push_back(lane.get());
  }
  for (Lane* lane : all) startLane(lane);
}

void RetrySpool::startLane(Lane* lane) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++runningLanes_;
  }
  std::string err;
  if (startThread([this, lane] { run(*lane); }, lane->thread, &err)) return;
  logFormat("spool: cannot start the retries of %v, its deliveries wait for the next start: %v", lane->label,
            err);
  std::lock_guard<std::mutex> lock(mutex_);
  --runningLanes_;
  laneEnded_.notify_all();
}

// Adds the entry; the memory its text takes is counted by the caller.
void RetrySpool::insert(Lane& lane, Entry entry) {
  const Key key = keyOf(entry.record);
  if (lane.add(key, std::move(entry))) countPending(+1);
  lane.wake.notify_all();
}

ChannelPacing RetrySpool::pacing() {
  auto begin = [this](const Destination& to) {
    std::lock_guard<std::mutex> lock(mutex_);
    Lane* lane = laneFor(to.channel->name, to.name);
    if (lane == nullptr || !lane->pacer->paced()) return true;
    const int64_t now = steadyMillis();
    // Texts already due go first; a new one joins them.
    if (lane->sending || lane->due(now)) return false;
    return lane->pacer->tryBegin(now);
  };
  auto end = [this](const Destination& to) {
    std::lock_guard<std::mutex> lock(mutex_);
    Lane* lane = laneFor(to.channel->name, to.name);
    if (lane == nullptr || !lane->pacer->paced()) return;
    lane->pacer->end(steadyMillis());
    wakeRobot(*lane);
  };
  return {begin, end};
}

bool RetrySpool::keep(const ResDataSlice& alert, const std::vector<ChannelResult>& results,
                      std::string_view historyId) {
  return keep(alert, results, historyId, {});
}

bool RetrySpool::keep(const ResDataSlice& alert, const std::vector<ChannelResult>& results,
                      std::string_view historyId, const std::vector<std::string>& ids, int64_t holdUntil) {
  std::string notKept, err;
  bool lasting = true;  // every delivery is where the next start finds it
  for (size_t i = 0; i < results.size(); ++i) {
    const ChannelResult& result = results[i];
    if (result.delivery.outcome != Outcome::FailedForNow) continue;
    Lane* lane = nullptr;
    bool stopped = false, gone = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped = stopping_;
      lane = laneNamed(result.name, result.destination);
      gone = lane && lane->gone;
    }
    if (lane == nullptr) continue;
    if (gone) {
      logFormat("%v: failed for now, not kept for retries: %v", lane->label, kGoneReason);
      lasting = false;
      continue;
    }
    std::string id = i < ids.size() ? ids[i] : withIds_ ? newDeliveryId() : std::string();
    const Kept kept = keepOne(*lane, result, alert, historyId, std::move(id), holdUntil, stopped, &err);
    if (kept == Kept::InMemory) lasting = false;
    if (kept != Kept::Nowhere) {
      // Held back, it stays so until its first attempt.
      if (result.called)
        history_.update(historyId, result.name, result.destination, HistoryOutcome::PendingRetry, 1,
                        result.delivery.reason);
      continue;
    }
    notKept += notKept.empty() ? "" : ", ";
    notKept += lane->label;
    lasting = false;
  }
  if (!notKept.empty())
    logFormat("spool: cannot keep this alert for retries (%v), it is not retried: %v", notKept, err);
  std::lock_guard<std::mutex> lock(mutex_);
  return lasting || !stopping_;
}

void RetrySpool::setPolicy(const RetryPolicy& policy) {
  std::lock_guard<std::mutex> lock(mutex_);
  policy_.retryFor = policy.retryFor;
  policy_.firstDelay = policy.firstDelay;
  for (auto& lane : lanes_) lane->wake.notify_all();
}

// When a delivery whose last attempt failed at `now` (monotonic) is tried
// next: after its back-off, never past its give-up. Called under the lock.
int64_t RetrySpool::retryAt(const SpoolRecord& record, int64_t now) const {
  const int64_t wallNow = wall_();
  return now + std::max<int64_t>(0, nextAttemptAt(record, wallNow, policy_) - wallNow);
}

// Writes the delivery to the spool. One that cannot be written for a want
// that passes, or that was held back and never tried, is kept in memory;
// while the service stops, until finishStop() tries it once more.
RetrySpool::Kept RetrySpool::keepOne(Lane& lane, const ChannelResult& result, const ResDataSlice& alert,
                                     std::string_view historyId, std::string id, int64_t holdUntil,
                                     bool stopping, std::string* err) {
  const Destination to = destinationOf(lane);
  SpoolRecord record;
  record.id = std::move(id);
  record.channel = std::string(result.name);
  record.destination = result.destination;
  record.historyId = std::string(historyId);
  record.content = alert.content;
  record.source = alert.source;
  if (to.channel->recipient) record.toUser = alertFor(to, alert).toUser;
  if (levelShapes(*to.settings, to.channel->name)) record.warnLevel = alert.warnLevel;
  record.attempts = result.called ? 1 : 0;
  record.firstAttempt = wall_();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    record.sequence = nextSequence_++;
  }
  // Held back, it goes with the robot's next message; failed, after its wait.
  const int64_t now = steadyMillis();
  int64_t nextAt = now;
  if (result.called) {
    std::lock_guard<std::mutex> lock(mutex_);
    nextAt = retryAt(record, now);
  }
  nextAt = std::max(nextAt, holdUntil);
  std::string writeErr;
  const SpoolWrite written = directory_.store(record, &writeErr);
  const bool toMemory = written == SpoolWrite::Passing || (written == SpoolWrite::Lasting && !result.called);
  if (toMemory)
    return keepInMemory(lane, std::move(record), nextAt, result.called, stopping, writeErr, err)
               ? Kept::InMemory
               : Kept::Nowhere;
  if (written == SpoolWrite::Passing || written == SpoolWrite::Lasting) {
    *err = writeErr;
    return Kept::Nowhere;
  }
  if (result.called)
    logFormat("%v: failed for now, kept in the spool for retries", lane.label);
  else if (stopping)
    logFormat("%v: not called as the service stops, kept in the spool for its next start", lane.label);
  else
    logFormat("%v: rate limit reached, the alert waits in the spool for the robot's next message",
              lane.label);
  if (written == SpoolWrite::Unsynced)
    logFormat("spool: %v is kept, but the folder could not be flushed: %v", spoolFileName(record), writeErr);
  track(lane, std::move(record), nextAt, true);
  return Kept::InSpool;
}

// Keeps the delivery with its text in memory, while the memory's share for
// such texts has room. Its next failed attempt writes it to the spool.
bool RetrySpool::keepInMemory(Lane& lane, SpoolRecord record, int64_t nextAt, bool called, bool stopping,
                              const std::string& writeErr, std::string* err) {
  const size_t bytes = record.content.size();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (memoryBytes_ + bytes > policy_.maxMemoryBytes) {
      *err = writeErr + "; the texts kept in memory take their most";
      return false;
    }
    memoryBytes_ += bytes;
  }
  if (called)
    logFormat(
        "%v: failed for now, the spool cannot be written (%v), kept in memory for retries; a restart "
        "loses it",
        lane.label, writeErr);
  else if (stopping)
    logFormat(
        "%v: not called as the service stops, the spool cannot be written (%v), kept in memory until the "
        "stop writes it once more",
        lane.label, writeErr);
  else
    logFormat(
        "%v: rate limit reached, the spool cannot be written (%v), the alert waits in memory for the "
        "robot's next message; a restart loses it",
        lane.label, writeErr);
  track(lane, std::move(record), nextAt, false);
  return true;
}

// Adds a kept delivery to its lane. A full lane first merges its texts
// that wait untried, then gives its oldest up; or the delivery is given up
// when a reload has just removed its destination.
void RetrySpool::track(Lane& lane, SpoolRecord record, int64_t nextAt, bool onDisk) {
  mergeHeldBack(lane);
  Chores chores;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    makeRoom(lane, chores);
    const Key key = keyOf(record);
    insert(lane, entryFor(std::move(record), nextAt, onDisk));
    if (lane.gone) retire(lane, key, chores);
  }
  finish(chores);
}

// Gives the lane's oldest deliveries up until it has room for one more:
// those already tried first, one never tried only when no other is left.
// One line tells how many.
void RetrySpool::makeRoom(Lane& lane, Chores& chores) {
  size_t given = 0;
  while (lane.queue.size() >= policy_.maxPending) {
    // Deliveries under way are left to their send.
    auto oldest = lane.queue.end();
    for (auto it = lane.queue.begin(); it != lane.queue.end(); ++it) {
      if (it->second.inFlight) continue;
      if (oldest == lane.queue.end()) oldest = it;
      if (it->second.record.attempts > 0) {
        oldest = it;
        break;
      }
    }
    if (oldest == lane.queue.end()) break;
    giveUp(lane, oldest->first, "the spool holds its most", chores);
    ++given;
  }
  if (given > 0)
    chores.lines.push_back(fmt::format(
        "{}: the spool holds its most for this destination ({} deliveries), {} given up, the oldest first",
        lane.label, policy_.maxPending, given));
}

// Of a full robot lane, marks the oldest waiting texts never tried that
// may fit one message together, as the robot's next send would take them.
RetrySpool::Batch RetrySpool::takeHeldBack(Lane& lane) {
  Batch batch;
  if (lane.queue.size() < policy_.maxPending || lane.to.channel->room == nullptr) return batch;
  batch.to = lane.to;
  const size_t room = batch.to.channel->room(*batch.to.settings);
  size_t bytes = 0;
  for (auto it = lane.queue.begin(); it != lane.queue.end(); ++it) {
    const Entry& entry = it->second;
    if (entry.inFlight || entry.record.attempts > 0) continue;
    bytes += entry.textBytes + 2;
    if (!batch.items.empty() && bytes > room) break;
    Item item;
    item.record = entry.record;
    item.onDisk = entry.onDisk;
    batch.items.push_back(std::move(item));
    lane.take(it);
  }
  return batch;
}

// Hands the deliveries of the batch back to the lane's queue, as they were.
void RetrySpool::putBack(Lane& lane, const Batch& batch, size_t from) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = from; i < batch.items.size(); ++i)
    if (auto it = lane.queue.find(keyOf(batch.items[i].record)); it != lane.queue.end())
      lane.release(it, it->second.nextAt);
}

// A full robot lane makes room without giving anything up: its oldest texts
// that wait untried become one message, stored in the file of the first;
// the others leave the spool. One line tells how many.
void RetrySpool::mergeHeldBack(Lane& lane) {
  Batch batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch = takeHeldBack(lane);
  }
  if (batch.items.empty()) return;
  if (batch.items.size() < 2 || !readBatch(lane, batch)) return putBack(lane, batch, 0);
  std::vector<std::string> texts, levels;
  for (const Item& item : batch.items) texts.push_back(item.record.content);
  const Settings& s = *batch.to.settings;
  const MergedText merged = mergeTexts(texts, batch.to.channel->room(s));
  if (merged.count < 2) return putBack(lane, batch, 0);
  SpoolRecord record = batch.items.front().record;
  record.content = merged.text;
  for (size_t i = 0; i < merged.count; ++i) levels.push_back(batch.items[i].record.warnLevel);
  record.warnLevel = mergedLevel(s, levels);
  std::string err;
  if (!inPlace(directory_.store(record, &err))) {
    logFormat("%v: the spool holds its most for this destination, and its waiting texts cannot be merged: %v",
              lane.label, err);
    return putBack(lane, batch, 0);
  }
  Chores chores;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 1; i < merged.count; ++i)
      if (auto it = lane.queue.find(keyOf(batch.items[i].record)); it != lane.queue.end())
        forget(lane, it, chores);
    if (auto it = lane.queue.find(keyOf(record)); it != lane.queue.end()) {
      if (!it->second.onDisk) memoryBytes_ -= it->second.textBytes;
      const int64_t nextAt = it->second.nextAt;
      it->second = entryFor(std::move(record), nextAt, true);
      it->second.inFlight = true;
      lane.release(it, nextAt);
    }
  }
  putBack(lane, batch, merged.count);
  logFormat(
      "%v: the spool holds its most for this destination (%v deliveries), %v waiting texts merged into one "
      "message",
      lane.label, policy_.maxPending, merged.count);
  finish(chores);
}

// Logs the lines and removes the files, outside the lock; the deliveries
// of the files leave the count once the files are gone.
void RetrySpool::finish(Chores& chores) {
  for (const std::string& line : chores.lines) logLine(line);
  if (!chores.doomed.empty()) {
    std::string err;
    if (!directory_.remove(chores.doomed, &err)) logLine("spool:", err);
    std::lock_guard<std::mutex> lock(mutex_);
    leaving_ -= chores.doomed.size();
    countPending(0);
  }
  if (!chores.orphaned.empty()) setAsideAfterReload(chores);
  if (leaveListener_)
    for (const auto& [id, how] : chores.left) leaveListener_(id, how);
  chores = {};
}

void RetrySpool::giveUp(Lane& lane, Key key, std::string_view why, Chores& chores) {
  auto it = lane.queue.find(key);
  if (it == lane.queue.end()) return;
  SpoolRecord record = it->second.record;
  record.content = it->second.preview;
  chores.lines.push_back(givenUpLine(record, why));
  history_.update(record.historyId, record.channel, record.destination, HistoryOutcome::GivenUp,
                  record.attempts, why);
  forget(lane, it, chores);
}

// Takes the entry out of the lane; its file goes after the lock.
void RetrySpool::forget(Lane& lane, Lane::Queue::iterator it, Chores& chores, Left how) {
  if (!it->second.record.id.empty()) chores.left.emplace_back(it->second.record.id, how);
  if (it->second.onDisk) {
    chores.doomed.push_back(spoolFileName(it->second.record));
    ++leaving_;
  } else {
    memoryBytes_ -= it->second.textBytes;
  }
  lane.erase(it);
  countPending(-1);
}

void RetrySpool::giveUpExpired(Lane& lane, int64_t wallNow, Chores& chores) {
  // Deadlines follow first attempts, the order of the queue.
  for (auto it = lane.queue.begin(); it != lane.queue.end();) {
    if (wallNow < giveUpAt(it->second.record, policy_)) break;
    const auto next = std::next(it);
    if (!it->second.inFlight) giveUp(lane, it->first, "retryMinutes have passed", chores);
    it = next;
  }
}

void RetrySpool::countPending(int change) {
  pending_ = static_cast<size_t>(static_cast<long>(pending_) + change);
  setPendingDeliveries(static_cast<double>(pending_ + leaving_));
}

size_t RetrySpool::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_ + leaving_;
}

size_t RetrySpool::pendingOf(std::string_view channel, std::string_view destination) const {
  const Lane* lane = laneFor(channel, destination);
  if (lane == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  return lane->queue.size();
}

// When the lane has something to do next: the earliest next attempt of
// its waiting deliveries, not before its robot's allowance.
int64_t RetrySpool::wakeAt(const Lane& lane, int64_t now) const {
  int64_t at = std::max(lane.waiting.begin()->first, now);
  if (lane.pacer->paced()) at = std::max(at, lane.pacer->nextAllowed(at));
  return at;
}

// When the oldest waiting delivery is given up, on the monotonic clock.
int64_t RetrySpool::giveUpWake(const Lane& lane, int64_t now) const {
  for (const auto& [key, entry] : lane.queue)
    if (!entry.inFlight) return now + std::max<int64_t>(0, giveUpAt(entry.record, policy_) - wall_());
  return INT64_MAX;
}

void RetrySpool::run(Lane& lane) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    Chores chores;
    giveUpExpired(lane, wall_(), chores);
    if (!chores.lines.empty()) {
      lock.unlock();
      finish(chores);
      lock.lock();
      continue;
    }
    if (lane.waiting.empty()) {
      lane.wake.wait(lock);
      continue;
    }
    const int64_t now = steadyMillis();
    const int64_t at = wakeAt(lane, now);
    if (at > now) {
      lane.wake.wait_until(lock, steadyPoint(std::min(at, giveUpWake(lane, now))));
      continue;
    }
    if (lane.pacer->paced() && !lane.pacer->tryBegin(now)) continue;
    Batch batch = takeBatch(lane, now);
    lane.sending = true;
    lock.unlock();
    const bool read = readBatch(lane, batch);
    if (read) sendBatch(lane, batch);
    lock.lock();
    if (read) continue;
    lane.sending = false;
    if (lane.pacer->paced()) lane.pacer->cancel();
  }
  // A send under way has settled: the stop may go on.
  --runningLanes_;
  laneEnded_.notify_all();
}

// Marks the deliveries of the lane's next send: the oldest of those due
// alone, or for a robot the oldest due ones whose texts may fit one
// message together.
RetrySpool::Batch RetrySpool::takeBatch(Lane& lane, int64_t now) {
  Batch batch;
  batch.to = lane.to;
  const auto roomOf = batch.to.channel->room;
  const size_t room = roomOf ? roomOf(*batch.to.settings) : 0;
  size_t bytes = 0;
  for (auto it = lane.queue.begin(); it != lane.queue.end(); ++it) {
    const Entry& entry = it->second;
    if (entry.inFlight || entry.nextAt > now) continue;
    // A text's inserted form is never shorter than the text itself.
    bytes += entry.textBytes + 2;
    if (!batch.items.empty() && (roomOf == nullptr || bytes > room)) break;
    Item item;
    item.record = entry.record;
    item.onDisk = entry.onDisk;
    batch.items.push_back(std::move(item));
    lane.take(it);
  }
  return batch;
}

// Reads the texts of the batch from their files. A file that holds no
// record any more drops its delivery and is moved aside; one that cannot
// be read for now leaves its delivery waiting for its next attempt. False
// when nothing is left to send.
bool RetrySpool::readBatch(Lane& lane, Batch& batch) {
  std::vector<Item> readable;
  for (Item& item : batch.items) {
    if (!item.onDisk) {
      readable.push_back(std::move(item));
      continue;
    }
    const std::string name = spoolFileName(item.record);
    SpoolRecord stored;
    std::string err;
    const SpoolRead read = directory_.fetch(name, &stored, &err);
    if (read == SpoolRead::Read) {
      item.record.content = std::move(stored.content);
      item.record.toUser = std::move(stored.toUser);
      item.record.source = std::move(stored.source);
      readable.push_back(std::move(item));
      continue;
    }
    if (read == SpoolRead::Failed) {
      logFormat("spool: %v cannot be read for now (%v), it is tried again later", name, err);
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto it = lane.queue.find(keyOf(item.record)); it != lane.queue.end())
        lane.release(it, retryAt(it->second.record, steadyMillis()));
      continue;
    }
    std::string moveErr;
    if (directory_.moveToBad(name, &moveErr))
      logFormat("spool: %v cannot be read any more (%v), moved to %v", name, err, directory_.badPath());
    else
      logFormat("spool: %v cannot be read any more (%v), its delivery is dropped", name, err);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto it = lane.queue.find(keyOf(item.record)); it != lane.queue.end()) {
        lane.erase(it);
        countPending(-1);
      }
    }
    if (leaveListener_ && !item.record.id.empty()) leaveListener_(item.record.id, Left::Dropped);
  }
  batch.items = std::move(readable);
  return !batch.items.empty();
}

// The alert of the batch's send: merged texts for a robot, and the
// deliveries that did not fit handed back to the queue.
ResDataSlice RetrySpool::batchAlert(Lane& lane, Batch& batch) {
  ResDataSlice alert;
  alert.toUser = batch.items.front().record.toUser;
  alert.warnLevel = batch.items.front().record.warnLevel;
  const Settings& s = *batch.to.settings;
  // One alert alone keeps its source's alerts; merged texts go as one text.
  alert.source = batch.items.front().record.source;
  if (batch.to.channel->room == nullptr) {
    alert.content = batch.items.front().record.content;
    return alert;
  }
  std::vector<std::string> texts;
  for (const Item& item : batch.items) texts.push_back(item.record.content);
  MergedText merged = mergeTexts(texts, batch.to.channel->room(s));
  alert.content = std::move(merged.text);
  if (merged.count > 1) alert.source.reset();
  std::vector<std::string> levels;
  for (size_t i = 0; i < merged.count; ++i) levels.push_back(batch.items[i].record.warnLevel);
  alert.warnLevel = mergedLevel(s, levels);
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = merged.count; i < batch.items.size(); ++i)
    if (auto it = lane.queue.find(keyOf(batch.items[i].record)); it != lane.queue.end())
      lane.release(it, it->second.nextAt);
  batch.items.resize(merged.count);
  return alert;
}

void RetrySpool::sendBatch(Lane& lane, Batch& batch) {
  const ResDataSlice alert = batchAlert(lane, batch);
  const int attempt = batch.items.front().record.attempts + 1;
  if (batch.items.size() > 1)
    logFormat("%v: attempt %v from the spool, %v alerts in one message", lane.label, attempt,
              batch.items.size());
  else
    logFormat("%v: attempt %v from the spool", lane.label, attempt);
  HttpClient client = HttpClient::forAlert(batch.to.settings->httpProxyUrl);
  const Delivery delivery = sendGuarded(batch.to, alert, client);
  const Outcome outcome = delivery.outcome;
  noteOutcome(lane, batch, delivery);
  if (outcome == Outcome::FailedForNow) recordAttempt(batch);
  Chores chores;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lane.pacer->paced()) lane.pacer->end(steadyMillis());
    wakeRobot(lane);
    settle(lane, batch, outcome, chores);
    lane.sending = false;
  }
  finish(chores);
}

// The attempt in the recent alerts: every alert of a merged message gets
// its outcome. One that failed for now waits for its next attempt (a give-up
// that follows overwrites it).
void RetrySpool::noteOutcome(const Lane& lane, const Batch& batch, const Delivery& delivery) {
  const HistoryOutcome outcome = delivery.outcome == Outcome::FailedForNow
                                     ? HistoryOutcome::PendingRetry
                                     : historyOutcomeOf(delivery.outcome);
  for (const Item& item : batch.items)
    history_.update(item.record.historyId, lane.to.channel->name, lane.to.name, outcome,
                    item.record.attempts + 1, delivery.reason);
}

// Counts the failed attempt in each file of the batch, and writes the
// deliveries kept in memory to the spool. The deliveries are still marked
// as under way, so nothing else touches their files.
void RetrySpool::recordAttempt(Batch& batch) {
  for (Item& item : batch.items) {
    ++item.record.attempts;
    item.stored = directory_.store(item.record, &item.storeErr);
    const std::string name = spoolFileName(item.record);
    if (item.stored == SpoolWrite::Unsynced)
      logFormat("spool: %v is kept, but the folder could not be flushed: %v", name, item.storeErr);
    if (item.onDisk && !inPlace(item.stored))
      logFormat("spool: cannot count the attempt of %v: %v", name, item.storeErr);
    if (!item.onDisk && inPlace(item.stored))
      logFormat("%v%v: the alert kept in memory is in the spool now, as %v",
                item.record.destination.empty() ? "" : "[" + item.record.destination + "] ",
                item.record.channel, name);
  }
}

// What the outcome of a send does to its deliveries: delivered or refused
// leaves the spool; failed for now waits for the next attempt.
void RetrySpool::settle(Lane& lane, const Batch& batch, Outcome outcome, Chores& chores) {
  const int64_t now = steadyMillis();
  for (const Item& item : batch.items) {
    if (outcome == Outcome::FailedForNow) {
      settleFailed(lane, item, now, chores);
      continue;
    }
    // A file that outlives a crash here sends its text once more: the
    // promise is at least once.
    if (auto it = lane.queue.find(keyOf(item.record)); it != lane.queue.end())
      forget(lane, it, chores, outcome == Outcome::Delivered ? Left::Delivered : Left::Refused);
  }
}

// A delivery whose attempt failed for now waits out its back-off. Kept in
// memory, it now has its file; or, when the spool cannot be written at
// all, it has had its attempt and is given up.
void RetrySpool::settleFailed(Lane& lane, const Item& item, int64_t now, Chores& chores) {
  auto it = lane.queue.find(keyOf(item.record));
  if (it == lane.queue.end()) return;
  Entry& entry = it->second;
  entry.record.attempts = item.record.attempts;
  if (!entry.onDisk && inPlace(item.stored)) {
    memoryBytes_ -= entry.textBytes;
    entry.onDisk = true;
    entry.record.content = std::string();
  }
  if (!entry.onDisk && item.stored == SpoolWrite::Lasting) {
    giveUp(lane, it->first, "the spool cannot be written: " + item.storeErr, chores);
    return;
  }
  if (lane.gone) {
    retire(lane, it->first, chores);
    return;
  }
  lane.release(it, retryAt(entry.record, now));
}

size_t RetrySpool::handOver(const std::function<bool(const std::vector<SpoolRecord>&)>& take) {
  const std::vector<std::pair<Lane*, Key>> waiting = takeWaiting();
  constexpr size_t kBatch = 200;
  size_t handed = 0;
  for (size_t from = 0; from < waiting.size(); from += kBatch) {
    const size_t to = std::min(waiting.size(), from + kBatch);
    handed +=
        handBatch({waiting.begin() + static_cast<long>(from), waiting.begin() + static_cast<long>(to)}, take);
  }
  return handed;
}

// Marks every waiting delivery as under way, oldest first.
std::vector<std::pair<RetrySpool::Lane*, RetrySpool::Key>> RetrySpool::takeWaiting() {
  std::vector<std::pair<Lane*, Key>> taken;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& lane : lanes_)
    for (auto it = lane->queue.begin(); it != lane->queue.end(); ++it)
      if (!it->second.inFlight) {
        lane->take(it);
        taken.emplace_back(lane.get(), it->first);
      }
  std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return taken;
}

// A delivery kept before ids were given gets one, written into its file
// before it is handed over: a hand-over that runs twice (the files outlive
// a crash after the first) hands the same id over twice. False when the
// file cannot take it now; the delivery then waits.
bool RetrySpool::giveId(Lane& lane, const Key& key, bool onDisk, SpoolRecord* record) {
  record->id = newDeliveryId();
  std::string err;
  if (record->id.empty() || (onDisk && !directory_.write(*record, &err))) {
    logFormat("spool: %v cannot take its delivery id for now (%v), it stays", spoolFileName(*record),
              record->id.empty() ? "no random bytes" : err);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lane.queue.find(key);
    lane.release(it, it->second.nextAt);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  lane.queue.at(key).record.id = record->id;
  return true;
}

// Reads the batch's texts, hands them over, and settles each: gone from
// the spool when taken, waiting again when not.
size_t RetrySpool::handBatch(const std::vector<std::pair<Lane*, Key>>& batch,
                             const std::function<bool(const std::vector<SpoolRecord>&)>& take) {
  std::vector<SpoolRecord> records;
  std::vector<std::pair<Lane*, Key>> read;
  for (const auto& [lane, key] : batch) {
    SpoolRecord record;
    bool onDisk;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const Entry& entry = lane->queue.at(key);
      record = entry.record;
      onDisk = entry.onDisk;
    }
    std::string err;
    if (onDisk && directory_.fetch(spoolFileName(record), &record, &err) != SpoolRead::Read) {
      logFormat("spool: %v cannot be read for now (%v), it stays", spoolFileName(record), err);
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = lane->queue.find(key);
      lane->release(it, it->second.nextAt);
      continue;
    }
    if (record.id.empty() && !giveId(*lane, key, onDisk, &record)) continue;
    records.push_back(std::move(record));
    read.emplace_back(lane, key);
  }
  const bool taken = !records.empty() && take(records);
  Chores chores;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [lane, key] : read) {
      auto it = lane->queue.find(key);
      if (it == lane->queue.end()) continue;
      if (taken)
        forget(*lane, it, chores, Left::HandedOver);
      else
        lane->release(it, it->second.nextAt);
    }
  }
  finish(chores);
  return taken ? read.size() : 0;
}
