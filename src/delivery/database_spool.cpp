#include "delivery/database_spool.h"

#include <algorithm>
#include <chrono>

#include "channels/destination.h"
#include "channels/message_formats.h"
#include "common/log.h"
#include "common/metrics.h"
#include "common/steady_clock.h"
#include "common/text.h"
#include "common/threads.h"
#include "delivery/merging.h"
#include "transport/http_client.h"

namespace {

using std::chrono::milliseconds;

// How often a relay looks for due deliveries of a destination.
constexpr milliseconds kPoll{1000};
// The most deliveries one claim takes, for a robot that merges them.
constexpr size_t kClaimLimit = 100;
// The most deliveries one group commit writes.
constexpr size_t kCommitRows = 500;
// A lease's length, and the part of it a relay leaves unused: a lease it
// confirmed counts as lapsed this much before its end by the relay's own
// monotonic clock.
constexpr int64_t kLeaseMillis = 30'000;
constexpr int64_t kLeaseMarginMillis = 5'000;

constexpr std::string_view kInsert = R"sql(
INSERT INTO kestrix_pending (id, channel, destination, content, to_user, warn_level, history_id,
                             attempts, first_attempt, next_at, taken_by, source)
SELECT u.id, u.channel, u.destination, decode(u.content, 'hex'), decode(u.to_user, 'hex'),
       decode(u.warn_level, 'hex'), u.history_id, u.attempts, u.first_attempt,
       clock_timestamp() + u.delay * interval '1 millisecond', $12, decode(nullif(u.source, ''), 'hex')
FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[],
            $8::integer[], $9::bigint[], $10::bigint[], $11::text[])
     AS u(id, channel, destination, content, to_user, warn_level, history_id, attempts, first_attempt, delay,
          source)
ON CONFLICT (id) DO NOTHING
RETURNING id)sql";

constexpr std::string_view kAnyDue = R"sql(
SELECT 1 FROM kestrix_pending
WHERE channel = $1 AND destination = $2 AND done IS NULL AND next_at <= now()
  AND (lease_until IS NULL OR lease_until < now())
LIMIT 1)sql";

constexpr std::string_view kClaim = R"sql(
UPDATE kestrix_pending p
SET claimed_by = $3, lease_until = clock_timestamp() + interval '30 seconds'
FROM (SELECT id FROM kestrix_pending
      WHERE channel = $1 AND destination = $2 AND done IS NULL AND next_at <= now()
        AND (lease_until IS NULL OR lease_until < now())
      ORDER BY first_attempt, seq
      LIMIT $4
      FOR UPDATE SKIP LOCKED) due
WHERE p.id = due.id
RETURNING p.id, encode(p.content, 'hex'), encode(p.to_user, 'hex'), encode(p.warn_level, 'hex'),
          p.history_id, p.attempts, p.first_attempt, p.seq, encode(p.source, 'hex'))sql";

constexpr std::string_view kRelease = R"sql(
UPDATE kestrix_pending SET claimed_by = NULL, lease_until = NULL
WHERE id = ANY($1::text[]) AND claimed_by = $2)sql";

constexpr std::string_view kDone = R"sql(
UPDATE kestrix_pending
SET done = $3, done_by = $2, done_at = clock_timestamp(), claimed_by = NULL, lease_until = NULL
WHERE id = ANY($1::text[]) AND claimed_by = $2 AND done IS NULL)sql";

constexpr std::string_view kFailed = R"sql(
UPDATE kestrix_pending p
SET attempts = p.attempts + 1, next_at = clock_timestamp() + u.delay * interval '1 millisecond',
    claimed_by = NULL, lease_until = NULL
FROM unnest($1::text[], $2::bigint[]) AS u(id, delay)
WHERE p.id = u.id AND p.claimed_by = $3 AND p.done IS NULL)sql";

// Deliveries whose commit was unsure and that went out from ./spool/.
constexpr std::string_view kSentAway = R"sql(
UPDATE kestrix_pending p
SET done = u.done, done_by = $3, done_at = clock_timestamp(), claimed_by = NULL, lease_until = NULL
FROM unnest($1::text[], $2::text[]) AS u(id, done)
WHERE p.id = u.id AND p.done IS NULL)sql";

constexpr std::string_view kRenew = R"sql(
UPDATE kestrix_pending SET lease_until = clock_timestamp() + interval '30 seconds'
WHERE id = ANY($1::text[]) AND claimed_by = $2 AND done IS NULL)sql";

// The rows of a send that this relay still holds, their leases renewed.
constexpr std::string_view kConfirm = R"sql(
UPDATE kestrix_pending SET lease_until = clock_timestamp() + interval '30 seconds'
WHERE id = ANY($1::text[]) AND claimed_by = $2 AND done IS NULL AND lease_until > clock_timestamp()
RETURNING id)sql";

constexpr std::string_view kExpired = R"sql(
UPDATE kestrix_pending
SET done = 'given_up', done_by = $2, done_at = clock_timestamp(), claimed_by = NULL, lease_until = NULL
WHERE done IS NULL AND first_attempt <= $1
  AND (lease_until IS NULL OR lease_until < now())
RETURNING channel, destination, attempts, encode(substring(content from 1 for 400), 'hex'), history_id)sql";

constexpr std::string_view kPurge = R"sql(
DELETE FROM kestrix_pending
WHERE done IS NOT NULL AND done_at < now() - interval '1 day' - $1 * interval '1 minute')sql";

constexpr std::string_view kTakePace = "SELECT kestrix_take_pace($1, $2, $3::integer[], $4::integer[], $5)";
constexpr std::string_view kEndPace = "UPDATE kestrix_pace SET ended_at = clock_timestamp() WHERE id = $1";
constexpr std::string_view kCancelPace = "DELETE FROM kestrix_pace WHERE id = $1";

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

std::string fromHex(std::string_view hex) {
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(hexDigitValue(hex[i]) * 16 + hexDigitValue(hex[i + 1]));
  return bytes;
}

// A PostgreSQL array literal of `values`, each quoted.
std::string arrayOf(const std::vector<std::string>& values) {
  std::string text = "{";
  for (const std::string& value : values) {
    if (text.size() > 1) text += ',';
    text += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += '"';
  }
  return text + "}";
}

std::vector<std::string> idsOf(const std::vector<SpoolRecord>& records) {
  std::vector<std::string> ids;
  for (const SpoolRecord& r : records) ids.push_back(r.id);
  return ids;
}

// The source's message of a record as the column holds it, hex-encoded;
// empty (null in the column) for none, or for one that cannot be written
// as JSON: its retries then render from its text.
std::string sourceHex(const SpoolRecord& r) {
  std::string text, err;
  if (!r.source || !encodeSourceMessage(*r.source, &text, &err)) return {};
  return toHex(text);
}

// The source's message of a claimed row, when it has one that reads.
void readSource(const std::string& hex, SpoolRecord* r) {
  std::string err;
  if (!hex.empty() && !decodeSourceMessage(fromHex(hex), &r->source, &err))
    logLine("cluster database: a delivery's source message is unreadable, its retry renders its text:", err);
}

std::string paceKey(const Destination& to) { return std::string(to.channel->name) + "/" + to.name; }

}  // namespace

struct DatabaseSpool::Row {
  SpoolRecord record;
  int64_t delay = 0;  // ms from now until it is due
};

struct DatabaseSpool::Commit {
  const std::vector<Row>* rows;
  bool done = false;
  bool ok = false;
  bool unsure = false;
  std::string err;
};

struct DatabaseSpool::Lane {
  explicit Lane(Destination d) : to(std::move(d)) {}
  Destination to;     // its settings follow reloads
  bool gone = false;  // the settings in force no longer hold it
  std::thread thread;
};

struct DatabaseSpool::Settle {
  std::string_view sql;
  std::vector<std::string> params;
  std::vector<std::string> ids;
};

DatabaseSpool::DatabaseSpool(ClusterLink& link, SpoolDirectory local, RetryPolicy policy,
                             const ChannelTable& table, AlertHistory& history)
    : link_(link),
      local_(std::move(local), policy, table, epochMillis, history),
      table_(table),
      history_(history),
      policy_(policy) {
  local_.giveDeliveryIds();
  local_.onLeave([this](const std::string& id, RetrySpool::Left how) { noteLeft(id, how); });
  // What waits in ./spool/ moves in as soon as the database is back.
  backListener_ = link_.onBack([this] {
    std::lock_guard<std::mutex> lock(mutex_);
    moveNow_ = true;
    wake_.notify_all();
  });
  for (Destination& to : destinationsOf(*currentSettings(), table_))
    if (to.channel->retried) lanes_.push_back(std::make_unique<Lane>(std::move(to)));
}

DatabaseSpool::~DatabaseSpool() {
  link_.forget(backListener_);
  stop();
  {
    std::lock_guard<std::mutex> lock(commitMutex_);
    commitStop_ = true;
    commitWake_.notify_all();
  }
  if (committer_.joinable()) committer_.join();
  if (keeper_.joinable()) keeper_.join();
  for (auto& lane : lanes_)
    if (lane->thread.joinable()) lane->thread.join();
}

void DatabaseSpool::start() {
  local_.start();
  std::string err;
  if (startThread([this] { commitLoop(); }, committer_, &err)) {
    std::lock_guard<std::mutex> lock(commitMutex_);
    committing_ = true;
  } else {
    logLine("cluster database: cannot start the group commit, each alert commits alone:", err);
  }
  if (!startThread([this] { keeperLoop(); }, keeper_, &err))
    logLine("cluster database: cannot start the lease keeper, leases are not renewed:", err);
  std::vector<Lane*> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
    for (auto& lane : lanes_) all.push_back(lane.get());
  }
  for (Lane* lane : all) startLane(lane);
}

void DatabaseSpool::startLane(Lane* lane) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++runningLanes_;
  }
  std::string err;
  if (startThread([this, lane] { run(*lane); }, lane->thread, &err)) return;
  logFormat("cluster database: cannot start the retries of %v on this relay: %v", labelOf(lane->to), err);
  std::lock_guard<std::mutex> lock(mutex_);
  --runningLanes_;
  laneEnded_.notify_all();
}

void DatabaseSpool::stop() {
  local_.stop();
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
}

void DatabaseSpool::finishStop(std::chrono::steady_clock::time_point deadline) {
  size_t sending = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    laneEnded_.wait_until(lock, deadline, [this] { return runningLanes_ == 0; });
    sending = runningLanes_;
  }
  if (sending > 0)
    logFormat(
        "cluster database: %v retry sends still under way as the service ends; their leases run out and "
        "another relay takes them",
        sending);
  retrySettles();
  local_.finishStop(deadline);
}

// The lane of a destination, also one that a reload has left behind.
DatabaseSpool::Lane* DatabaseSpool::laneNamed(std::string_view channel, std::string_view destination) const {
  Lane* found = nullptr;
  for (const auto& lane : lanes_)
    if (lane->to.channel->name == channel && lane->to.name == destination && (!found || found->gone))
      found = lane.get();
  return found;
}

void DatabaseSpool::follow(const Settings& s) {
  local_.follow(s);
  std::vector<Lane*> fresh;
  bool startFresh;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& lane : lanes_) lane->gone = true;
    for (Destination& to : destinationsOf(s, table_)) {
      if (!to.channel->retried) continue;
      auto same = std::find_if(lanes_.begin(), lanes_.end(), [&](const auto& lane) {
        return lane->to.channel == to.channel && lane->to.name == to.name;
      });
      if (same != lanes_.end()) {
        (*same)->to = std::move(to);
        (*same)->gone = false;
        continue;
      }
      lanes_.push_back(std::make_unique<Lane>(std::move(to)));
      fresh.push_back(lanes_.back().get());
    }
    startFresh = started_ && !stopping_;
  }
  // A destination gone here may live on in another relay's settings: its
  // deliveries stay in the database until a relay sends them or their
  // time runs out.
  if (startFresh)
    for (Lane* lane : fresh) startLane(lane);
}

void DatabaseSpool::setPolicy(const RetryPolicy& policy) {
  local_.setPolicy(policy);
  std::lock_guard<std::mutex> lock(mutex_);
  policy_.retryFor = policy.retryFor;
  policy_.firstDelay = policy.firstDelay;
}

// ---- keeping ---------------------------------------------------------------

DatabaseSpool::Row DatabaseSpool::rowFor(const Destination& to, const ChannelResult& result,
                                         const ResDataSlice& alert, std::string_view historyId) const {
  Row row;
  SpoolRecord& record = row.record;
  record.id = newDeliveryId();
  record.channel = std::string(result.name);
  record.destination = result.destination;
  record.historyId = std::string(historyId);
  record.content = alert.content;
  record.source = alert.source;
  if (to.channel->recipient) record.toUser = alertFor(to, alert).toUser;
  if (levelShapes(*to.settings, to.channel->name)) record.warnLevel = alert.warnLevel;
  record.attempts = result.called ? 1 : 0;
  record.firstAttempt = link_.databaseMillis();
  if (result.called) {
    std::lock_guard<std::mutex> lock(mutex_);
    row.delay =
        std::max<int64_t>(0, nextAttemptAt(record, record.firstAttempt, policy_) - record.firstAttempt);
  }
  return row;
}

bool DatabaseSpool::keep(const ResDataSlice& alert, const std::vector<ChannelResult>& results,
                         std::string_view historyId) {
  std::vector<Row> rows;
  std::vector<ChannelResult> kin;  // the results that are kept, for the local spool
  std::vector<std::string> ids;
  std::vector<std::pair<Destination, const ChannelResult*>> kept;
  bool stopping;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping = stopping_;
  }
  for (const ChannelResult& result : results) {
    if (result.delivery.outcome != Outcome::FailedForNow) continue;
    Destination to;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const Lane* lane = laneNamed(result.name, result.destination);
      if (lane == nullptr) continue;
      to = lane->to;
      if (lane->gone) {
        logFormat("%v: failed for now, not kept for retries: its destination is gone after the reload",
                  labelOf(to));
        continue;
      }
    }
    rows.push_back(rowFor(to, result, alert, historyId));
    ids.push_back(rows.back().record.id);
    kin.push_back(result);
    kept.emplace_back(std::move(to), &result);
  }
  if (rows.empty()) return true;
  // While the database is away the alert does not wait for a try to reach
  // it: the keeper and the retries find it back.
  std::string err;
  bool unsure = false;
  if (!link_.up() || !commit(rows, &err, &unsure)) {
    // The same ids: a delivery that reached the database after all is kept
    // once when the local spool moves in.
    const int64_t holdUntil = unsure ? holdUnsure(ids, err) : 0;
    return local_.keep(alert, kin, historyId, ids, holdUntil);
  }
  for (const auto& [to, result] : kept) noteKept(to, *result, historyId, stopping);
  return true;
}

void DatabaseSpool::noteKept(const Destination& to, const ChannelResult& result, std::string_view historyId,
                             bool stopping) {
  const std::string label = labelOf(to);
  if (result.called) {
    logFormat("%v: failed for now, kept in the cluster database for retries", label);
    history_.update(historyId, result.name, result.destination, HistoryOutcome::PendingRetry, 1,
                    result.delivery.reason);
  } else if (stopping) {
    logFormat("%v: not called as the service stops, kept in the cluster database for another relay", label);
  } else {
    logFormat("%v: rate limit reached, the alert waits in the cluster database for the robot's next message",
              label);
  }
}

bool DatabaseSpool::commit(const std::vector<Row>& rows, std::string* err, bool* unsure) {
  Commit job{&rows, false, false, false, {}};
  std::unique_lock<std::mutex> lock(commitMutex_);
  if (!committing_) {
    lock.unlock();
    std::vector<const Row*> all;
    for (const Row& row : rows) all.push_back(&row);
    return insert(all, err, ClusterLink::kIntakeLimit, unsure);
  }
  commits_.push_back(&job);
  commitWake_.notify_all();
  // A commit not begun by the intake's deadline is given up (one under
  // way has a deadline of its own, and its rows must outlive it).
  if (!commitWake_.wait_for(lock, ClusterLink::kIntakeLimit, [&] { return job.done; })) {
    auto queued = std::find(commits_.begin(), commits_.end(), &job);
    if (queued != commits_.end()) {
      commits_.erase(queued);
      *err = "the group commit did not begin in time";
      return false;
    }
    commitWake_.wait(lock, [&] { return job.done; });
  }
  *err = job.err;
  *unsure = job.unsure;
  return job.ok;
}

// Writes what every keep() of the moment waits for in one statement, and
// wakes them with its outcome.
void DatabaseSpool::commitLoop() {
  std::unique_lock<std::mutex> lock(commitMutex_);
  while (true) {
    commitWake_.wait(lock, [&] { return commitStop_ || !commits_.empty(); });
    if (commits_.empty()) return;
    std::vector<Commit*> batch;
    std::vector<const Row*> rows;
    while (!commits_.empty() &&
           (rows.empty() || rows.size() + commits_.front()->rows->size() <= kCommitRows)) {
      batch.push_back(commits_.front());
      commits_.pop_front();
      for (const Row& row : *batch.back()->rows) rows.push_back(&row);
    }
    lock.unlock();
    std::string err;
    bool unsure = false;
    const bool ok = insert(rows, &err, ClusterLink::kIntakeLimit, &unsure);
    lock.lock();
    for (Commit* job : batch) {
      job->ok = ok;
      job->unsure = unsure;
      job->err = err;
      job->done = true;
    }
    commitWake_.notify_all();
  }
}

bool DatabaseSpool::insert(const std::vector<const Row*>& rows, std::string* err, milliseconds limit,
                           bool* unsure, std::set<std::string>* inserted) {
  std::vector<std::string> columns[11];
  for (const Row* row : rows) {
    const SpoolRecord& r = row->record;
    columns[0].push_back(r.id);
    columns[1].push_back(r.channel);
    columns[2].push_back(r.destination);
    columns[3].push_back(toHex(r.content));
    columns[4].push_back(toHex(r.toUser));
    columns[5].push_back(toHex(r.warnLevel));
    columns[6].push_back(r.historyId);
    columns[7].push_back(std::to_string(r.attempts));
    columns[8].push_back(std::to_string(r.firstAttempt));
    columns[9].push_back(std::to_string(row->delay));
    columns[10].push_back(sourceHex(r));
  }
  std::vector<std::string> params;
  for (const auto& column : columns) params.push_back(arrayOf(column));
  params.push_back(link_.node());
  PgRows answer;
  bool lost = false;
  const bool ok = link_.run(
      [&](PgConnection& db, std::string* e) {
        if (db.exec(kInsert, params, &answer, e)) return true;
        lost = db.answerLost();
        return false;
      },
      err, limit);
  if (unsure) *unsure = !ok && lost;
  if (ok && inserted)
    for (const auto& row : answer.rows) inserted->insert(row[0]);
  return ok;
}

// ---- commits whose answer was lost -------------------------------------------

// The local copies of `ids` wait for the database to say which of them it
// holds: returns until when, on the monotonic clock.
int64_t DatabaseSpool::holdUnsure(const std::vector<std::string>& ids, const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unsure_.insert(ids.begin(), ids.end());
    reconciling_ = true;
  }
  logFormat(
      "cluster database: the answer to the group commit was lost (%v); its %v deliveries wait in ./spool/ "
      "until the database says which of them it holds, %v s at most",
      why, ids.size(), kUnsureHold.count());
  return steadyMillis() + std::chrono::duration_cast<milliseconds>(kUnsureHold).count();
}

// A local copy whose commit was unsure left ./spool/. One that went out
// from there is marked done in the database once it is back.
void DatabaseSpool::noteLeft(const std::string& id, RetrySpool::Left how) {
  const bool sent = how == RetrySpool::Left::Delivered || how == RetrySpool::Left::Refused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!unsure_.erase(id) || !sent) return;
    sentUnsure_[id] = how == RetrySpool::Left::Delivered ? "delivered" : "refused";
    ++unsureSent_;
  }
  logFormat(
      "cluster database: delivery %v went out from ./spool/ before the database could say whether its lost "
      "commit holds it; it is marked done there once the database is back",
      id);
}

bool DatabaseSpool::sentUnsureWaiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !sentUnsure_.empty();
}

void DatabaseSpool::markSentDone() {
  std::vector<std::string> ids, outcomes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, outcome] : sentUnsure_) ids.push_back(id), outcomes.push_back(outcome);
  }
  if (ids.empty() || !link_.up()) return;
  PgRows rows;
  std::string err;
  const std::vector<std::string> params = {arrayOf(ids), arrayOf(outcomes), link_.node()};
  if (!link_.run([&](PgConnection& db, std::string* e) { return db.exec(kSentAway, params, &rows, e); },
                 &err))
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& id : ids) sentUnsure_.erase(id);
  unsureMarked_ += rows.affected;
}

// Says once that nothing is left to reconcile.
void DatabaseSpool::noteReconciled() {
  size_t inDatabase, movedIn, sent, marked;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reconciling_ || !unsure_.empty() || !sentUnsure_.empty()) return;
    reconciling_ = false;
    inDatabase = std::exchange(unsureInDatabase_, 0);
    movedIn = std::exchange(unsureMovedIn_, 0);
    sent = std::exchange(unsureSent_, 0);
    marked = std::exchange(unsureMarked_, 0);
  }
  logFormat(
      "cluster database: the deliveries whose commit answer was lost are reconciled: %v were in the database "
      "and left ./spool/, %v were not and moved in, %v went out from ./spool/ and are marked done (%v rows)",
      inDatabase, movedIn, sent, marked);
}

// ---- pacing ----------------------------------------------------------------

ChannelPacing DatabaseSpool::pacing() {
  return {[this](const Destination& to) { return beginPace(to); },
          [this](const Destination& to) { endPace(to); }};
}

// A robot is called when the cluster's pacing gives it a place and none of
// its deliveries are due; while the database is away, the local spool's
// pacing decides.
bool DatabaseSpool::beginPace(const Destination& to) {
  if (to.channel->pace.empty()) return true;
  const std::string key = paceKey(to);
  const auto slot = std::make_pair(std::this_thread::get_id(), key);
  bool asked;
  {
    // One fan-out at a time asks for a robot; those behind it take its
    // "no" without asking. On the same deadline as the question's, they
    // fall back to this relay's own pacing.
    std::unique_lock<std::mutex> lock(mutex_);
    asked = paceWake_.wait_for(lock, ClusterLink::kIntakeLimit, [&] { return !asking_.count(key); });
    auto held = heldUntil_.find(key);
    if (held != heldUntil_.end() && steadyMillis() < held->second) return false;
    if (asked) asking_.insert(key);
  }
  std::string paceId;
  const bool taken = asked && link_.up() && takePace(to, true, &paceId, ClusterLink::kIntakeLimit);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (asked) asking_.erase(key);
    paceWake_.notify_all();
    if (taken) paces_[slot] = paceId;
  }
  if (taken) return true;
  if (paceId == "-") return false;
  if (!local_.pacing().begin(to)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  paces_[slot] = "";
  return true;
}

void DatabaseSpool::endPace(const Destination& to) {
  if (to.channel->pace.empty()) return;
  std::string paceId;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = paces_.find({std::this_thread::get_id(), paceKey(to)});
    if (it == paces_.end()) return;
    paceId = std::move(it->second);
    paces_.erase(it);
  }
  if (paceId.empty())
    local_.pacing().end(to);
  else
    finishPace(paceId, true);
}

// A place in the robot's pacing windows across the cluster: true with its
// id. False with an empty id when the database could not be asked; with
// "-" when the robot has no place now (it is then not asked again for a
// moment).
bool DatabaseSpool::takePace(const Destination& to, bool checkDue, std::string* paceId, milliseconds limit) {
  std::vector<std::string> windows, counts;
  for (const PaceWindow& w : to.channel->pace) {
    windows.push_back(std::to_string(w.millis));
    counts.push_back(std::to_string(w.count));
  }
  PgRows rows;
  std::string err;
  const std::vector<std::string> params = {std::string(to.channel->name), to.name, arrayOf(windows),
                                           arrayOf(counts), checkDue ? "true" : "false"};
  if (!link_.run([&](PgConnection& db, std::string* e) { return db.exec(kTakePace, params, &rows, e); }, &err,
                 limit)) {
    paceId->clear();
    return false;
  }
  if (rows.at(0, 0).empty()) {
    *paceId = "-";
    std::lock_guard<std::mutex> lock(mutex_);
    heldUntil_[paceKey(to)] = steadyMillis() + kPoll.count() / 4;
    return false;
  }
  *paceId = rows.at(0, 0);
  return true;
}

void DatabaseSpool::finishPace(const std::string& paceId, bool sent) {
  std::string err;
  link_.run([&](PgConnection& db,
                std::string* e) { return db.exec(sent ? kEndPace : kCancelPace, {paceId}, nullptr, e); },
            &err, ClusterLink::kIntakeLimit);
}

// ---- retrying --------------------------------------------------------------

void DatabaseSpool::run(Lane& lane) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (lane.gone) {
      wake_.wait_for(lock, kPoll);
      continue;
    }
    const Destination to = lane.to;
    lock.unlock();
    const bool sent = attempt(to);
    lock.lock();
    if (!sent && !stopping_) wake_.wait_for(lock, kPoll);
  }
  // A send under way has settled: the stop may go on.
  --runningLanes_;
  laneEnded_.notify_all();
}

// One send of the destination's due deliveries, when it has any and its
// robot a place; false when nothing was sent.
bool DatabaseSpool::attempt(const Destination& to) {
  // What went out from ./spool/ while its commit was unsure is marked done
  // before this relay claims anything.
  if (!link_.up() || sentUnsureWaiting() || !anyDue(to)) return false;
  std::string paceId;
  if (!to.channel->pace.empty() && !takePace(to, false, &paceId)) return false;
  std::vector<SpoolRecord> claimed = claim(to, to.channel->room ? kClaimLimit : 1);
  if (claimed.empty()) {
    if (!paceId.empty()) finishPace(paceId, false);
    return false;
  }
  sendClaimed(to, claimed, paceId);
  return true;
}

bool DatabaseSpool::anyDue(const Destination& to) {
  PgRows rows;
  std::string err;
  const std::vector<std::string> params = {std::string(to.channel->name), to.name};
  return link_.run([&](PgConnection& db, std::string* e) { return db.exec(kAnyDue, params, &rows, e); },
                   &err) &&
         !rows.empty();
}

std::vector<SpoolRecord> DatabaseSpool::claim(const Destination& to, size_t limit) {
  PgRows rows;
  std::string err;
  const std::vector<std::string> params = {std::string(to.channel->name), to.name, link_.node(),
                                           std::to_string(limit)};
  if (!link_.run([&](PgConnection& db, std::string* e) { return db.exec(kClaim, params, &rows, e); }, &err))
    return {};
  std::vector<std::pair<std::pair<int64_t, int64_t>, SpoolRecord>> ordered;
  for (const auto& row : rows.rows) {
    SpoolRecord r;
    r.id = row[0];
    r.channel = std::string(to.channel->name);
    r.destination = to.name;
    r.content = fromHex(row[1]);
    r.toUser = fromHex(row[2]);
    r.warnLevel = fromHex(row[3]);
    r.historyId = row[4];
    r.attempts = std::stoi(row[5]);
    r.firstAttempt = std::stoll(row[6]);
    readSource(row[8], &r);
    ordered.push_back({{r.firstAttempt, std::stoll(row[7])}, std::move(r)});
  }
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SpoolRecord> claimed;
  for (auto& [order, record] : ordered) claimed.push_back(std::move(record));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const SpoolRecord& r : claimed) leased_.insert(r.id);
  }
  return claimed;
}

void DatabaseSpool::release(const std::vector<SpoolRecord>& records) {
  if (records.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const SpoolRecord& r : records) leased_.erase(r.id);
  }
  std::string err;
  const std::vector<std::string> params = {arrayOf(idsOf(records)), link_.node()};
  link_.run([&](PgConnection& db, std::string* e) { return db.exec(kRelease, params, nullptr, e); }, &err);
}

// The alert of one send: the claimed texts merged for a robot, those that
// do not fit released for the next.
ResDataSlice DatabaseSpool::mergeClaimed(const Destination& to, std::vector<SpoolRecord>& claimed) {
  ResDataSlice alert;
  alert.toUser = claimed.front().toUser;
  alert.warnLevel = claimed.front().warnLevel;
  alert.content = claimed.front().content;
  // One alert alone keeps its source's message; merged texts go as one text.
  alert.source = claimed.front().source;
  if (to.channel->room == nullptr) {
    release({claimed.begin() + 1, claimed.end()});
    claimed.resize(1);
    return alert;
  }
  std::vector<std::string> texts, levels;
  for (const SpoolRecord& r : claimed) texts.push_back(r.content);
  MergedText merged = mergeTexts(texts, to.channel->room(*to.settings));
  alert.content = std::move(merged.text);
  if (merged.count > 1) alert.source.reset();
  for (size_t i = 0; i < merged.count; ++i) levels.push_back(claimed[i].warnLevel);
  alert.warnLevel = mergedLevel(*to.settings, levels);
  release({claimed.begin() + static_cast<long>(merged.count), claimed.end()});
  claimed.resize(merged.count);
  return alert;
}

void DatabaseSpool::sendClaimed(const Destination& to, std::vector<SpoolRecord>& claimed,
                                const std::string& paceId) {
  ResDataSlice merged = mergeClaimed(to, claimed);
  const size_t before = claimed.size();
  if (!keepHeld(to, claimed)) {
    if (!paceId.empty()) finishPace(paceId, false);
    return;
  }
  if (claimed.size() < before) merged = mergeClaimed(to, claimed);
  const std::string label = labelOf(to);
  const int attempt = claimed.front().attempts + 1;
  if (claimed.size() > 1)
    logFormat("%v: attempt %v from the cluster database, %v alerts in one message", label, attempt,
              claimed.size());
  else
    logFormat("%v: attempt %v from the cluster database", label, attempt);
  HttpClient client = HttpClient::forAlert(to.settings->httpProxyUrl);
  const Delivery delivery = sendGuarded(to, merged, client);
  if (!paceId.empty()) finishPace(paceId, true);
  settle(to, claimed, delivery);
  const HistoryOutcome outcome = delivery.outcome == Outcome::FailedForNow
                                     ? HistoryOutcome::PendingRetry
                                     : historyOutcomeOf(delivery.outcome);
  for (const SpoolRecord& r : claimed)
    history_.update(r.historyId, r.channel, r.destination, outcome, r.attempts + 1, delivery.reason);
}

// Right before a send: keeps in `claimed` only the rows whose lease this
// relay still holds, by the database's clock, and renews them. A relay that
// stood still since its claim (a pause, a swapped-out host) finds that
// another relay has taken them over, and leaves them. False when none is
// left to send, or when the confirmation itself took so long that the
// lease may have lapsed again by the relay's monotonic clock.
bool DatabaseSpool::keepHeld(const Destination& to, std::vector<SpoolRecord>& claimed) {
  const int64_t asked = steadyMillis();
  PgRows rows;
  std::string err;
  const std::vector<std::string> params = {arrayOf(idsOf(claimed)), link_.node()};
  const bool answered =
      link_.run([&](PgConnection& db, std::string* e) { return db.exec(kConfirm, params, &rows, e); }, &err);
  std::set<std::string> held;
  if (answered)
    for (const auto& row : rows.rows) held.insert(row[0]);
  const bool inTime = steadyMillis() < asked + kLeaseMillis - kLeaseMarginMillis;
  std::vector<SpoolRecord> kept, lost;
  for (SpoolRecord& r : claimed) (held.count(r.id) ? kept : lost).push_back(std::move(r));
  if (!lost.empty() && answered)
    logFormat(
        "%v: %v of %v deliveries were taken over by another relay before this one sent them; it leaves "
        "them",
        labelOf(to), lost.size(), lost.size() + kept.size());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const SpoolRecord& r : lost) leased_.erase(r.id);
  }
  claimed = std::move(kept);
  if (!answered || !inTime) {
    // Not sent now: what is still held goes back for the next claim.
    release(claimed);
    claimed.clear();
  }
  return !claimed.empty();
}

// Ends the leases of a send with its outcome: delivered or refused, the
// deliveries are done; failed for now, each waits out its back-off. An
// outcome the database cannot take now is tried again while the leases
// last.
void DatabaseSpool::settle(const Destination& to, const std::vector<SpoolRecord>& sent,
                           const Delivery& delivery) {
  Settle s;
  s.ids = idsOf(sent);
  if (delivery.outcome == Outcome::FailedForNow) {
    std::vector<std::string> delays;
    const int64_t now = link_.databaseMillis();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (SpoolRecord r : sent) {
        ++r.attempts;
        delays.push_back(std::to_string(std::max<int64_t>(0, nextAttemptAt(r, now, policy_) - now)));
      }
    }
    s.sql = kFailed;
    s.params = {arrayOf(s.ids), arrayOf(delays), link_.node()};
  } else {
    s.sql = kDone;
    s.params = {arrayOf(s.ids), link_.node(),
                delivery.outcome == Outcome::Delivered ? "delivered" : "refused"};
  }
  std::string err;
  if (apply(s, &err)) return;
  logFormat(
      "%v: the cluster database cannot take the outcome of %v deliveries for now (%v); it is tried "
      "again while their leases last",
      labelOf(to), s.ids.size(), err);
  std::lock_guard<std::mutex> lock(mutex_);
  unsettled_.push_back(std::move(s));
}

bool DatabaseSpool::apply(const Settle& settle, std::string* err) {
  PgRows rows;
  if (!link_.run(
          [&](PgConnection& db, std::string* e) { return db.exec(settle.sql, settle.params, &rows, e); },
          err))
    return false;
  if (rows.affected < settle.ids.size())
    logFormat(
        "cluster database: %v of %v deliveries were taken over by another relay while this one sent them",
        settle.ids.size() - rows.affected, settle.ids.size());
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& id : settle.ids) leased_.erase(id);
  return true;
}

// ---- the keeper --------------------------------------------------------------

void DatabaseSpool::keeperLoop() {
  int64_t nextRenew = 0, nextMove = 0, nextSweep = 0, nextCount = 0, nextPurge = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    const int64_t now = steadyMillis();
    retrySettles();
    if (now >= nextRenew) renewLeases(), nextRenew = now + 10'000;
    if (now >= nextMove || takeMoveNow())
      markSentDone(), moveLocal(), noteReconciled(), nextMove = now + 5'000;
    if (now >= nextSweep) giveUpExpired(), nextSweep = now + 5'000;
    if (now >= nextCount) countPending(), nextCount = now + 2'000;
    if (now >= nextPurge) purgeDone(), nextPurge = now + 600'000;
    lock.lock();
    wake_.wait_for(lock, kPoll);
  }
}

bool DatabaseSpool::takeMoveNow() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(moveNow_, false);
}

void DatabaseSpool::tend() {
  retrySettles();
  renewLeases();
  markSentDone();
  moveLocal();
  noteReconciled();
  giveUpExpired();
  countPending();
}

void DatabaseSpool::renewLeases() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ids.assign(leased_.begin(), leased_.end());
  }
  if (ids.empty()) return;
  std::string err;
  const std::vector<std::string> params = {arrayOf(ids), link_.node()};
  link_.run([&](PgConnection& db, std::string* e) { return db.exec(kRenew, params, nullptr, e); }, &err);
}

void DatabaseSpool::retrySettles() {
  std::vector<Settle> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting.swap(unsettled_);
  }
  for (Settle& s : waiting) {
    std::string err;
    if (apply(s, &err)) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    unsettled_.push_back(std::move(s));
  }
}

// Moves what the local spool holds into the database, once it is there.
void DatabaseSpool::moveLocal() {
  if (local_.pending() == 0 || !link_.up()) return;
  const size_t moved = local_.handOver([this](const std::vector<SpoolRecord>& records) {
    // The spool's times are this relay's; the database's are the cluster's.
    const int64_t offset = link_.databaseMillis() - epochMillis();
    std::vector<Row> rows;
    for (const SpoolRecord& r : records) {
      rows.push_back({r, 0});
      rows.back().record.firstAttempt += offset;
    }
    std::vector<const Row*> all;
    for (const Row& row : rows) all.push_back(&row);
    std::string err;
    bool unsure = false;
    std::set<std::string> inserted;
    const bool moved = insert(all, &err, milliseconds(PgConnection::kStatementMillis), &unsure, &inserted);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const SpoolRecord& r : records) {
      // A move whose answer was lost leaves the copies in ./spool/: one
      // that goes out from there before the next move is marked done.
      if (unsure) unsure_.insert(r.id), reconciling_ = true;
      if (!moved || !unsure_.count(r.id)) continue;
      ++(inserted.count(r.id) ? unsureMovedIn_ : unsureInDatabase_);
    }
    return moved;
  });
  if (moved > 0) logFormat("cluster database: %v deliveries moved from ./spool/ into it", moved);
}

void DatabaseSpool::giveUpExpired() {
  int64_t cutoff;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cutoff = link_.databaseMillis() - std::chrono::duration_cast<milliseconds>(policy_.retryFor).count();
  }
  PgRows rows;
  std::string err;
  const std::vector<std::string> params = {std::to_string(cutoff), link_.node()};
  if (!link_.run([&](PgConnection& db, std::string* e) { return db.exec(kExpired, params, &rows, e); }, &err))
    return;
  for (const auto& row : rows.rows) {
    SpoolRecord r;
    r.channel = row[0];
    r.destination = row[1];
    r.attempts = std::stoi(row[2]);
    r.content = fromHex(row[3]);
    r.historyId = row[4];
    logLine(givenUpLine(r, "retryMinutes have passed"));
    history_.update(r.historyId, r.channel, r.destination, HistoryOutcome::GivenUp, r.attempts,
                    "retryMinutes have passed");
  }
}

void DatabaseSpool::countPending() {
  PgRows rows;
  std::string err;
  if (!link_.run(
          [&](PgConnection& db, std::string* e) {
            return db.exec("SELECT count(*) FROM kestrix_pending WHERE done IS NULL", {}, &rows, e);
          },
          &err))
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  clusterPending_ = std::stoul(rows.at(0, 0));
  setPendingDeliveries(static_cast<double>(clusterPending_ + local_.pending()));
}

void DatabaseSpool::purgeDone() {
  std::string minutes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    minutes = std::to_string(policy_.retryFor.count());
  }
  std::string err;
  link_.run([&](PgConnection& db, std::string* e) { return db.exec(kPurge, {minutes}, nullptr, e); }, &err);
}

size_t DatabaseSpool::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clusterPending_ + local_.pending();
}

size_t DatabaseSpool::pendingOf(std::string_view channel, std::string_view destination) const {
  PgRows rows;
  std::string err;
  const std::vector<std::string> params = {std::string(channel), std::string(destination)};
  size_t inDatabase = 0;
  if (link_.run(
          [&](PgConnection& db, std::string* e) {
            return db.exec(
                "SELECT count(*) FROM kestrix_pending WHERE channel = $1 AND destination = $2 AND done IS "
                "NULL",
                params, &rows, e);
          },
          &err))
    inDatabase = std::stoul(rows.at(0, 0));
  return inDatabase + local_.pendingOf(channel, destination);
}
