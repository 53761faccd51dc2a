#include "delivery/retry_spool.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "channels/chat_channels.h"
#include "common/log.h"
#include "common/metrics.h"
#include "common/text.h"
#include "common/threads.h"
#include "delivery/merging.h"
#include "transport/http_client.h"

namespace {

// What the spool needs to know of each channel it retries.
struct Retried {
  std::string_view name;
  bool recipient;    // the alert's toUser is part of the delivery
  size_t (*room)();  // a robot's room for merged texts; null: one alert a message
};

constexpr Retried kRetried[] = {
    {"wecom_app", true, nullptr},
    {"wecom_robot", false, wecomRobotTextRoom},
    {"dingtalk", false, dingtalkTextRoom},
    {"feishu", false, feishuTextRoom},
    {"mail", true, nullptr},
};

const Retried* retried(std::string_view channel) {
  for (const Retried& r : kRetried)
    if (r.name == channel) return &r;
  return nullptr;
}

// The bytes that a give-up line shows; an entry keeps no more of its text.
constexpr size_t kPreviewBytes = 100;

}  // namespace

// One pending delivery. Its text stays in its file.
struct RetrySpool::Entry {
  SpoolRecord record;     // without its content
  std::string preview;    // the first bytes of the text, for the give-up line
  size_t textBytes = 0;   // the text's length
  int64_t nextAt = 0;     // when it may be tried next, ms since the epoch
  bool inFlight = false;  // part of a send under way
};

// The pending deliveries of one channel, oldest first attempt first, and
// the thread that tries them again.
struct RetrySpool::Lane {
  Lane(const Channel& c, const Retried& r) : channel(c), retried(r), pacer(paceWindowsFor(c.name)) {}

  const Channel& channel;
  const Retried& retried;
  Pacer pacer;
  std::map<Key, Entry> queue;
  std::condition_variable wake;
  std::thread thread;
};

// The deliveries of one send: one alert, or merged robot texts, in the
// order of their first attempts, each with its text.
struct RetrySpool::Batch {
  std::vector<SpoolRecord> records;
};

RetrySpool::RetrySpool(SpoolDirectory directory, RetryPolicy policy, const ChannelTable& table)
    : directory_(std::move(directory)), policy_(policy), table_(table) {
  for (const Channel& channel : table_)
    if (const Retried* r = retried(channel.name); r && channel.enabled(settings))
      lanes_.push_back(std::make_unique<Lane>(channel, *r));
}

RetrySpool::~RetrySpool() {
  stop();
  for (auto& lane : lanes_)
    if (lane->thread.joinable()) lane->thread.join();
}

void RetrySpool::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  for (auto& lane : lanes_) lane->wake.notify_all();
}

// The lanes are fixed at construction, so finding one needs no lock.
RetrySpool::Lane* RetrySpool::laneFor(std::string_view channel) const {
  for (const auto& lane : lanes_)
    if (lane->channel.name == channel) return lane.get();
  return nullptr;
}

void RetrySpool::start() {
  load();
  startThreads();
}

void RetrySpool::load() {
  std::vector<std::string> names;
  std::string err;
  if (!directory_.list(&names, &err)) {
    logLine("spool: cannot read the pending deliveries:", err);
    return;
  }
  uint64_t lastSequence = 0;
  for (const std::string& name : names) loadFile(name, &lastSequence);
  std::lock_guard<std::mutex> lock(mutex_);
  nextSequence_ = std::max(nextSequence_, lastSequence + 1);
  if (pending_ > 0) logFormat("spool: %v pending deliveries resume", pending_);
}

// Reads the file `name` as a record of a retried channel.
bool RetrySpool::readUsable(const std::string& name, SpoolRecord* record, std::string* err) const {
  if (!directory_.read(name, record, err)) return false;
  if (spoolFileName(*record) != name) {
    *err = "its name does not match its record";
    return false;
  }
  if (!retried(record->channel)) {
    *err = "no retried channel is called " + record->channel;
    return false;
  }
  return true;
}

void RetrySpool::loadFile(const std::string& name, uint64_t* lastSequence) {
  SpoolRecord record;
  std::string err;
  if (!readUsable(name, &record, &err)) {
    std::string moveErr;
    if (directory_.moveToBad(name, &moveErr))
      logFormat("spool: %v cannot be used (%v), moved to %v", name, err, directory_.badPath());
    else
      logFormat("spool: %v cannot be used (%v) nor moved aside: %v", name, err, moveErr);
    return;
  }
  *lastSequence = std::max(*lastSequence, record.sequence);
  const int64_t now = epochMillis();
  Lane* lane = laneFor(record.channel);
  if (lane == nullptr || now >= giveUpAt(record, policy_)) {
    logLine(givenUpLine(record, lane ? "retryMinutes have passed" : "its channel is off"));
    if (!directory_.remove({name}, &err)) logLine("spool:", err);
    return;
  }
  // A restart tries again at once.
  Entry entry = entryFor(std::move(record), now);
  std::lock_guard<std::mutex> lock(mutex_);
  insert(*lane, std::move(entry));
}

RetrySpool::Entry RetrySpool::entryFor(SpoolRecord record, int64_t nextAt) {
  Entry entry;
  entry.preview = utf8Prefix(record.content, kPreviewBytes);
  entry.textBytes = record.content.size();
  record.content.clear();
  entry.record = std::move(record);
  entry.nextAt = nextAt;
  return entry;
}

void RetrySpool::startThreads() {
  for (auto& lane : lanes_) {
    Lane* l = lane.get();
    std::string err;
    if (!startThread([this, l] { run(*l); }, l->thread, &err))
      logFormat("spool: cannot start the retries of %v, its deliveries wait for the next start: %v",
                l->channel.name, err);
  }
}

void RetrySpool::insert(Lane& lane, Entry entry) {
  const Key key = keyOf(entry.record);
  if (lane.queue.emplace(key, std::move(entry)).second) countPending(+1);
  lane.wake.notify_all();
}

ChannelPacing RetrySpool::pacing() {
  auto begin = [this](std::string_view channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    Lane* lane = laneFor(channel);
    if (lane == nullptr || !lane->pacer.paced()) return true;
    const int64_t now = epochMillis();
    // Texts already due go first; a new one joins them.
    if (!lane->queue.empty() && lane->queue.begin()->second.nextAt <= now) return false;
    return lane->pacer.tryBegin(now);
  };
  auto end = [this](std::string_view channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    Lane* lane = laneFor(channel);
    if (lane == nullptr || !lane->pacer.paced()) return;
    lane->pacer.end(epochMillis());
    lane->wake.notify_all();
  };
  return {begin, end};
}

void RetrySpool::keep(const ResDataSlice& alert, const std::vector<ChannelResult>& results) {
  std::string notKept, err;
  bool stopped = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped = stopping_;
  }
  for (const ChannelResult& result : results) {
    if (result.delivery.outcome != Outcome::FailedForNow || laneFor(result.name) == nullptr) continue;
    if (keepOne(result, alert, &err)) {
      if (result.called)
        logFormat("%v: failed for now, kept in the spool for retries", result.name);
      else if (stopped)
        logFormat("%v: not called as the service stops, kept in the spool for its next start", result.name);
      else
        logFormat("%v: rate limit reached, the alert waits in the spool for the robot's next message",
                  result.name);
      continue;
    }
    notKept += notKept.empty() ? "" : ", ";
    notKept += result.name;
  }
  if (!notKept.empty())
    logFormat("spool: cannot keep this alert for retries (%v), it is not retried: %v", notKept, err);
}

bool RetrySpool::keepOne(const ChannelResult& result, const ResDataSlice& alert, std::string* err) {
  Lane& lane = *laneFor(result.name);
  SpoolRecord record;
  record.channel = std::string(result.name);
  record.content = alert.content;
  if (lane.retried.recipient) record.toUser = alert.toUser;
  record.attempts = result.called ? 1 : 0;
  const int64_t now = epochMillis();
  record.firstAttempt = now;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    record.sequence = nextSequence_++;
  }
  if (!directory_.write(record, err)) return false;
  // Held back, it goes with the robot's next message; failed, after its wait.
  const int64_t nextAt = result.called ? nextAttemptAt(record, now, policy_) : now;
  Entry entry = entryFor(std::move(record), nextAt);
  std::lock_guard<std::mutex> lock(mutex_);
  makeRoom();
  insert(lane, std::move(entry));
  return true;
}

// Gives the oldest deliveries up until there is room for one more.
void RetrySpool::makeRoom() {
  while (pending_ >= policy_.maxPending) {
    // Deliveries under way are left to their send.
    Lane* oldest = nullptr;
    Key oldestKey;
    for (auto& lane : lanes_) {
      auto it = std::find_if(lane->queue.begin(), lane->queue.end(),
                             [](const auto& e) { return !e.second.inFlight; });
      if (it != lane->queue.end() && (!oldest || it->first < oldestKey)) {
        oldest = lane.get();
        oldestKey = it->first;
      }
    }
    if (oldest == nullptr) return;
    giveUp(*oldest, oldestKey, "the spool holds its most");
  }
}

void RetrySpool::giveUp(Lane& lane, Key key, std::string_view why) {
  auto it = lane.queue.find(key);
  if (it == lane.queue.end()) return;
  SpoolRecord record = it->second.record;
  record.content = it->second.preview;
  logLine(givenUpLine(record, why));
  std::string err;
  if (!directory_.remove({spoolFileName(record)}, &err)) logLine("spool:", err);
  lane.queue.erase(it);
  countPending(-1);
}

bool RetrySpool::giveUpExpired(Lane& lane, int64_t now) {
  // Deadlines follow first attempts, so only the oldest can be first.
  bool any = false;
  while (!lane.queue.empty()) {
    const Entry& head = lane.queue.begin()->second;
    if (head.inFlight || now < giveUpAt(head.record, policy_)) break;
    giveUp(lane, lane.queue.begin()->first, "retryMinutes have passed");
    any = true;
  }
  return any;
}

void RetrySpool::countPending(int change) {
  pending_ = static_cast<size_t>(static_cast<long>(pending_) + change);
  setPendingDeliveries(static_cast<double>(pending_));
}

size_t RetrySpool::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_;
}

// When the lane has something to do next: its oldest delivery's next
// attempt, not before its robot's allowance. Zero: now.
int64_t RetrySpool::wakeAt(Lane& lane, int64_t now) const {
  const Entry& head = lane.queue.begin()->second;
  if (head.inFlight) return INT64_MAX;
  int64_t at = std::max(head.nextAt, now);
  if (lane.pacer.paced()) at = std::max(at, lane.pacer.nextAllowed(at));
  return at;
}

void RetrySpool::run(Lane& lane) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const int64_t now = epochMillis();
    giveUpExpired(lane, now);
    if (lane.queue.empty()) {
      lane.wake.wait(lock);
      continue;
    }
    const int64_t at = wakeAt(lane, now);
    if (at == INT64_MAX) {
      lane.wake.wait(lock);
      continue;
    }
    if (at > now) {
      const int64_t until = std::min(at, giveUpAt(lane.queue.begin()->second.record, policy_));
      lane.wake.wait_until(lock, std::chrono::system_clock::time_point(std::chrono::milliseconds(until)));
      continue;
    }
    if (lane.pacer.paced() && !lane.pacer.tryBegin(now)) continue;
    Batch batch = takeBatch(lane);
    lock.unlock();
    const bool read = readBatch(lane, batch);
    if (read) sendBatch(lane, batch);
    lock.lock();
    if (!read && lane.pacer.paced()) lane.pacer.cancel();
  }
}

// Marks the deliveries of the lane's next send: its oldest alone, or for a
// robot the oldest ones whose texts may fit one message together.
RetrySpool::Batch RetrySpool::takeBatch(Lane& lane) {
  Batch batch;
  const size_t room = lane.retried.room ? lane.retried.room() : 0;
  size_t bytes = 0;
  for (auto& [key, entry] : lane.queue) {
    if (entry.inFlight) break;
    // A text's inserted form is never shorter than the text itself.
    bytes += entry.textBytes + 2;
    if (!batch.records.empty() && (lane.retried.room == nullptr || bytes > room)) break;
    entry.inFlight = true;
    batch.records.push_back(entry.record);
  }
  return batch;
}

// Reads the texts of the batch from their files. A file that cannot be
// read any more drops its delivery and is moved aside. False when nothing
// is left to send.
bool RetrySpool::readBatch(Lane& lane, Batch& batch) {
  std::vector<SpoolRecord> readable;
  for (SpoolRecord& record : batch.records) {
    const std::string name = spoolFileName(record);
    SpoolRecord stored;
    std::string err;
    if (directory_.read(name, &stored, &err)) {
      record.content = std::move(stored.content);
      record.toUser = std::move(stored.toUser);
      readable.push_back(std::move(record));
      continue;
    }
    std::string moveErr;
    if (directory_.moveToBad(name, &moveErr))
      logFormat("spool: %v cannot be read any more (%v), moved to %v", name, err, directory_.badPath());
    else
      logFormat("spool: %v cannot be read any more (%v), its delivery is dropped", name, err);
    std::lock_guard<std::mutex> lock(mutex_);
    if (lane.queue.erase({record.firstAttempt, record.sequence}) > 0) countPending(-1);
  }
  batch.records = std::move(readable);
  return !batch.records.empty();
}

// The alert of the batch's send: merged texts for a robot, and the
// deliveries that did not fit handed back to the queue.
ResDataSlice RetrySpool::batchAlert(Lane& lane, Batch& batch) {
  ResDataSlice alert;
  alert.toUser = batch.records.front().toUser;
  if (lane.retried.room == nullptr) {
    alert.content = batch.records.front().content;
    return alert;
  }
  std::vector<std::string> texts;
  for (const SpoolRecord& record : batch.records) texts.push_back(record.content);
  MergedText merged = mergeTexts(texts, lane.retried.room());
  alert.content = std::move(merged.text);
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = merged.count; i < batch.records.size(); ++i)
    if (auto it = lane.queue.find(keyOf(batch.records[i])); it != lane.queue.end())
      it->second.inFlight = false;
  batch.records.resize(merged.count);
  return alert;
}

void RetrySpool::sendBatch(Lane& lane, Batch& batch) {
  const ResDataSlice alert = batchAlert(lane, batch);
  const int attempt = batch.records.front().attempts + 1;
  if (batch.records.size() > 1)
    logFormat("%v: attempt %v from the spool, %v alerts in one message", lane.channel.name, attempt,
              batch.records.size());
  else
    logFormat("%v: attempt %v from the spool", lane.channel.name, attempt);
  HttpClient client = HttpClient::forAlert(settings.httpProxyUrl);
  const Outcome outcome = sendGuarded(lane.channel, alert, client).outcome;
  if (outcome == Outcome::FailedForNow) recordAttempt(batch);
  std::lock_guard<std::mutex> lock(mutex_);
  if (lane.pacer.paced()) lane.pacer.end(epochMillis());
  settle(lane, batch, outcome);
}

// Counts the failed attempt in each file of the batch. The deliveries are
// still marked as under way, so nothing else touches their files.
void RetrySpool::recordAttempt(Batch& batch) {
  for (SpoolRecord& record : batch.records) {
    ++record.attempts;
    std::string err;
    if (!directory_.write(record, &err))
      logFormat("spool: cannot count the attempt of %v: %v", spoolFileName(record), err);
  }
}

// What the outcome of a send does to its deliveries: delivered or refused
// leaves the spool; failed for now waits for the next attempt.
void RetrySpool::settle(Lane& lane, const Batch& batch, Outcome outcome) {
  const int64_t now = epochMillis();
  std::vector<std::string> done;
  for (const SpoolRecord& record : batch.records) {
    auto it = lane.queue.find(keyOf(record));
    if (it == lane.queue.end()) continue;
    Entry& entry = it->second;
    entry.inFlight = false;
    if (outcome == Outcome::FailedForNow) {
      entry.record.attempts = record.attempts;
      entry.nextAt = nextAttemptAt(entry.record, now, policy_);
      continue;
    }
    done.push_back(spoolFileName(entry.record));
    lane.queue.erase(it);
    countPending(-1);
  }
  // A file that outlives a crash here sends its text once more: the
  // promise is at least once.
  std::string err;
  if (!done.empty() && !directory_.remove(done, &err)) logLine("spool:", err);
  // The channel took the oldest: the next in line need not wait out their
  // own back-off.
  if (outcome != Outcome::FailedForNow && !lane.queue.empty())
    lane.queue.begin()->second.nextAt = std::min(lane.queue.begin()->second.nextAt, now);
}
