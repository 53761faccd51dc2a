/*
 * Buffers changes of the alert history in memory, writes them to PostgreSQL in batches, and reads
 * the tables back into history entries. The sink methods append to waiting_ under mutex_; flush
 * swaps that batch out, so no caller waits on the database, and sends it through inTransaction and
 * writeBatch, then trim. The read functions reverse the encoding: readAlertBody undoes alertBody,
 * outcomeNamed undoes historyOutcomeName. flush takes flushing_ before mutex_, and the writer
 * thread lets go of waitMutex_ before it calls flush.
 */
#include "delivery/shared_history.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "channels/robot_signing.h"
#include "common/log.h"
#include "common/text.h"
#include "common/threads.h"

namespace {

using nlohmann::json;
using Batch = SharedHistoryWriter::Batch;
using Delivered = SharedHistoryWriter::Delivered;

// Rows in one statement: far below the 65535 parameters a statement takes.
constexpr size_t kRowsPerStatement = 200;

// What a change costs the buffer beyond its texts.
constexpr size_t kChangeBytes = 64;

std::string alertBody(const HistoryEntry& e) {
  json body = {{"content", e.content},
               {"truncated", e.truncated},
               {"toUser", e.toUser},
               {"groups", e.groups},
               {"warnLevel", e.warnLevel}};
  // Labels are stored only along with a source, so an entry without one reads back with no labels.
  if (!e.source.empty()) {
    body["source"] = e.source;
    body["labels"] = e.labels;
  }
  return body.dump(-1, ' ', true, json::error_handler_t::replace);
}

// [[name, value], ...]; what is not of that shape is left out.
LabelList labelListOf(const json& list) {
  LabelList out;
  if (!list.is_array()) return out;
  for (const json& pair : list)
    if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
      out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  return out;
}

// The fields of `body` into `e`; a body this version cannot read leaves
// them empty.
void readAlertBody(const std::string& body, HistoryEntry* e) {
  // With exceptions off, bad text gives a discarded value, which the is_object test turns away as
  // well.
  const json doc = json::parse(body, nullptr, false);
  if (!doc.is_object()) return;
  auto text = [&doc](const char* key) {
    const auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  e->content = text("content");
  e->toUser = text("toUser");
  e->groups = text("groups");
  e->warnLevel = text("warnLevel");
  e->source = text("source");
  // Lists are appended, so `e` must come in without labels. A malformed inner list still adds an
  // empty one, which keeps the positions of those after it.
  const auto labels = doc.find("labels");
  if (labels != doc.end() && labels->is_array())
    for (const json& one : *labels) e->labels.push_back(labelListOf(one));
  const auto truncated = doc.find("truncated");
  e->truncated = truncated != doc.end() && truncated->is_boolean() && truncated->get<bool>();
}

// An unknown name reads as Refused. A new outcome has to join this list, or its stored rows read
// as Refused too.
HistoryOutcome outcomeNamed(std::string_view name) {
  for (HistoryOutcome o : {HistoryOutcome::Delivered, HistoryOutcome::FailedForNow, HistoryOutcome::Refused,
                           HistoryOutcome::HeldBack, HistoryOutcome::PendingRetry, HistoryOutcome::GivenUp})
    if (historyOutcomeName(o) == name) return o;
  return HistoryOutcome::Refused;
}

// Text that is empty, not a number or out of range gives 0; digits followed by other text give the
// leading number.
int64_t numberOf(const std::string& text) {
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    return 0;
  }
}

// "($1, $2, $3), ($4, $5, $6)": `rows` rows of `columns` parameters each.
std::string placeholders(size_t rows, size_t columns) {
  std::string out;
  for (size_t r = 0; r < rows; ++r) {
    out += r ? ", (" : "(";
    for (size_t c = 0; c < columns; ++c) out += fmt::format("{}${}", c ? ", " : "", r * columns + c + 1);
    out += ')';
  }
  return out;
}

// Runs `statement` (with "{}" where the rows go) for `rows` in chunks.
template <typename Row, typename Params>
bool execInChunks(PgConnection& db, std::string_view statement, const std::vector<Row>& rows, size_t columns,
                  Params paramsOf, std::string* err) {
  // 450 rows go as 0-199, 200-399 and 400-449. With no rows no statement runs, which matters
  // because VALUES without a row is not valid SQL.
  for (size_t begin = 0; begin < rows.size(); begin += kRowsPerStatement) {
    const size_t end = std::min(rows.size(), begin + kRowsPerStatement);
    std::vector<std::string> params;
    // paramsOf must append exactly `columns` values per row, in column order, or the numbered
    // placeholders no longer line up.
    for (size_t i = begin; i < end; ++i) paramsOf(rows[i], &params);
    const std::string sql = fmt::format(fmt::runtime(statement), placeholders(end - begin, columns));
    // Chunks already executed are not undone here; the caller's transaction does that.
    if (!db.exec(sql, params, nullptr, err)) return false;
  }
  return true;
}

// An id the table already holds keeps its first row, so a repeated alert neither changes taken_by
// nor fails the batch.
constexpr std::string_view kInsertAlerts =
    "INSERT INTO kestrix_alerts (id, received, taken_by, body) VALUES {} ON CONFLICT (id) DO NOTHING";

constexpr std::string_view kMarkSilenced =
    "UPDATE kestrix_alerts a SET silenced_by = v.silence FROM (VALUES {}) AS v(id, silence) WHERE a.id = "
    "v.id";

// A delivery of an alert the table does not hold (it was trimmed, or its
// batch was lost) is not kept. The rows are inserted in the order given
// (n), so that their seq keeps the order of the fan-out.
constexpr std::string_view kUpsertDeliveries =
    "INSERT INTO kestrix_alert_deliveries (alert_id, kind, name, outcome, attempts, reason, sent_by, at) "
    "SELECT v.alert_id, v.kind, v.name, v.outcome, v.attempts::integer, v.reason, v.sent_by, v.at::bigint "
    "FROM (VALUES {}) AS v(n, alert_id, kind, name, outcome, attempts, reason, sent_by, at) "
    "WHERE EXISTS (SELECT 1 FROM kestrix_alerts a WHERE a.id = v.alert_id) ORDER BY v.n::integer "
    "ON CONFLICT (alert_id, kind, name) DO UPDATE SET outcome = EXCLUDED.outcome, "
    "attempts = EXCLUDED.attempts, reason = EXCLUDED.reason, sent_by = EXCLUDED.sent_by, at = EXCLUDED.at";

// The latest change of each delivery, in the order they first changed:
// the order of the fan-out, which the listing keeps.
std::vector<Delivered> latestOfEach(std::vector<Delivered> changes) {
  // Maps (kind, name) within an alert to its index in `out`. Besides saving writes this is
  // required: PostgreSQL refuses an ON CONFLICT DO UPDATE that meets the same row twice in one
  // statement.
  std::map<std::tuple<std::string, std::string, std::string>, size_t> at;
  std::vector<Delivered> out;
  for (Delivered& c : changes) {
    // out.size() is the index a new key is about to get. Changes A1, B1, A2 end as A2, B1: the
    // later outcome in the earlier place.
    auto [it, first] =
        at.try_emplace(std::make_tuple(c.alertId, c.delivery.kind, c.delivery.name), out.size());
    if (first)
      out.push_back(std::move(c));
    else
      out[it->second] = std::move(c);
  }
  return out;
}

// `offset`: the database's clock less this relay's, so that the alerts of
// every relay are ordered by one clock.
bool writeBatch(PgConnection& db, const Batch& batch, const std::string& node, int64_t offset,
                std::string* err) {
  const std::vector<Delivered> deliveries = latestOfEach(batch.deliveries);
  auto alertRow = [&node, offset](const HistoryEntry& e, std::vector<std::string>* p) {
    p->insert(p->end(), {e.id, std::to_string(e.received + offset), node, alertBody(e)});
  };
  // A UTF-8 database rejects invalid bytes in a text parameter, and one such value would lose the
  // whole batch.
  auto silencedRow = [](const std::pair<std::string, std::string>& s, std::vector<std::string>* p) {
    p->insert(p->end(), {s.first, validUtf8(s.second)});
  };
  // Counts on across chunks. The statement casts it to integer, since as text "10" would sort
  // before "2".
  size_t n = 0;
  auto deliveryRow = [&node, &n](const Delivered& c, std::vector<std::string>* p) {
    const HistoryDelivery& d = c.delivery;
    p->insert(p->end(), {std::to_string(n++), c.alertId, validUtf8(d.kind), validUtf8(d.name),
                         std::string(historyOutcomeName(d.outcome)), std::to_string(d.attempts),
                         validUtf8(d.reason), node, std::to_string(c.at)});
  };
  // Alerts go first: the other two statements affect only alerts already in the table, so a
  // delivery batched with its own alert would otherwise be left out.
  return execInChunks(db, kInsertAlerts, batch.alerts, 4, alertRow, err) &&
         execInChunks(db, kMarkSilenced, batch.silenced, 2, silencedRow, err) &&
         execInChunks(db, kUpsertDeliveries, deliveries, 9, deliveryRow, err);
}

bool inTransaction(PgConnection& db, const std::function<bool(std::string*)>& work, std::string* err) {
  if (!db.exec("BEGIN", err)) return false;
  if (work(err)) return db.exec("COMMIT", err);
  // The rollback's own error is set aside so that `err` still tells why the work failed.
  std::string ignored;
  db.exec("ROLLBACK", &ignored);
  return false;
}

// Keeps the newest `kept` alerts; the deliveries of those deleted go with
// them, and so do any whose alert went earlier.
bool trim(PgConnection& db, size_t kept, std::string* err) {
  // With `kept` 3 and seq 1 to 5, OFFSET 3 in descending order lands on 2, so 1 and 2 go. With no
  // more than `kept` rows the subquery is NULL, the comparison is not true and nothing is deleted.
  PgRows rows;
  if (!db.exec("DELETE FROM kestrix_alerts WHERE seq <= "
               "(SELECT seq FROM kestrix_alerts ORDER BY seq DESC OFFSET $1 LIMIT 1)",
               {std::to_string(kept)}, &rows, err))
    return false;
  if (rows.affected == 0) return true;
  return db.exec(
      "DELETE FROM kestrix_alert_deliveries d "
      "WHERE NOT EXISTS (SELECT 1 FROM kestrix_alerts a WHERE a.id = d.alert_id)",
      err);
}

size_t entryBytes(const HistoryEntry& e) {
  return kChangeBytes + e.id.size() + e.content.size() + e.toUser.size() + e.groups.size() +
         e.warnLevel.size();
}

}  // namespace

// Keeps a reference to `link`, which must outlive the writer. No thread runs until start().
SharedHistoryWriter::SharedHistoryWriter(ClusterLink& link, size_t kept, size_t bufferBytes)
    : link_(link), kept_(kept), bufferBytes_(bufferBytes) {}

SharedHistoryWriter::~SharedHistoryWriter() {
  {
    // Setting the flag under waitMutex_ keeps the wake-up from falling between the thread's check
    // of stopping_ and its sleep.
    std::lock_guard lock(waitMutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Waits for a flush in progress; not joinable when start() was never called or failed.
  if (writer_.joinable()) writer_.join();
}

void SharedHistoryWriter::start() {
  std::string err;
  if (!startThread([this] { writeEvery200Ms(); }, writer_, &err))
    logLine("recent alerts: not shared with the cluster:", err);
}

void SharedHistoryWriter::writeEvery200Ms() {
  std::unique_lock lock(waitMutex_);
  // wait_for returns the predicate: false after 200 ms without a stop, which runs a flush, and
  // true on stopping, which ends the loop. The interval counts from the end of the previous flush.
  while (!wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; })) {
    // Released during the write so that the destructor can set stopping_ meanwhile; the next wait
    // sees it at once.
    lock.unlock();
    std::string err;
    flush(&err);
    lock.lock();
  }
}

// Under mutex_: whether `bytes` more fit; counts the change as dropped when
// they do not.
bool SharedHistoryWriter::take(size_t bytes) {
  // A change is taken whole or not at all. After a large one is turned away, a smaller one may
  // still fit.
  if (waiting_.bytes + bytes > bufferBytes_) {
    ++dropped_;
    return false;
  }
  waiting_.bytes += bytes;
  return true;
}

void SharedHistoryWriter::added(const HistoryEntry& entry) {
  std::lock_guard lock(mutex_);
  if (take(entryBytes(entry))) waiting_.alerts.push_back(entry);
}

void SharedHistoryWriter::delivered(std::string_view id, const HistoryDelivery& delivery, int64_t at) {
  // Sized before locking, to hold mutex_ briefly.
  const size_t bytes =
      kChangeBytes + id.size() + delivery.kind.size() + delivery.name.size() + delivery.reason.size();
  std::lock_guard lock(mutex_);
  if (take(bytes)) waiting_.deliveries.push_back({std::string(id), delivery, at});
}

void SharedHistoryWriter::silenced(std::string_view id, std::string_view silenceId) {
  std::lock_guard lock(mutex_);
  if (take(kChangeBytes + id.size() + silenceId.size()))
    waiting_.silenced.emplace_back(std::string(id), std::string(silenceId));
}

bool SharedHistoryWriter::flush(std::string* err) {
  // Held until the write ends, so batches reach the database in the order they were swapped out;
  // otherwise an older outcome could overwrite a newer one.
  std::lock_guard flushing(flushing_);
  Batch batch;
  size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    // Leaves an empty buffer with its byte count at 0, so the full room is free again while this
    // batch is written.
    std::swap(batch, waiting_);
    std::swap(dropped, dropped_);
  }
  // Comes before the empty check because a change larger than the whole buffer is dropped even
  // when nothing else waits.
  if (dropped > 0)
    logLine(fmt::format(
        "recent alerts: {} changes not shared with the cluster: more waited than the buffer holds", dropped));
  if (batch.empty()) return true;
  const std::string node = validUtf8(link_.node());
  // If the database reads 10500 and this relay 10000, the offset is 500 and is added to each
  // alert's received time.
  const int64_t offset = link_.databaseMillis() - epochMillis();
  const bool written = link_.run(
      [&](PgConnection& db, std::string* e) {
        if (!inTransaction(
                db, [&](std::string* e2) { return writeBatch(db, batch, node, offset, e2); }, e))
          return false;
        // The batch is committed by now, so a failed trim does not count as a failed write; the
        // next batch with alerts trims again.
        std::string ignored;
        if (!batch.alerts.empty()) trim(db, kept_, &ignored);
        return true;
      },
      err);
  // `err` is dereferenced here and must not be null. The batch is not put back into the buffer.
  if (!written)
    logLine(fmt::format("recent alerts: {} alerts and {} outcomes not shared with the cluster: {}",
                        batch.alerts.size(), batch.deliveries.size(), *err));
  return written;
}

bool readSharedAlerts(ClusterLink& link, size_t limit, std::vector<HistoryEntry>* entries, std::string* err) {
  PgRows alerts, deliveries;
  const std::vector<std::string> params = {std::to_string(limit)};
  auto read = [&](PgConnection& db, std::string* e) {
    return inTransaction(
        db,
        [&](std::string* e2) {
          // The isolation level must be set before the first query. It gives both SELECTs one
          // snapshot, so their LIMITs pick the same alerts even while other relays write.
          return db.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ", e2) &&
                 db.exec(
                     "SELECT id, received, taken_by, body, silenced_by FROM kestrix_alerts "
                     "ORDER BY received DESC, seq DESC LIMIT $1",
                     params, &alerts, e2) &&
                 db.exec(
                     "SELECT d.alert_id, d.kind, d.name, d.outcome, d.attempts, d.reason, d.sent_by "
                     "FROM kestrix_alert_deliveries d WHERE d.alert_id IN (SELECT id FROM kestrix_alerts "
                     "ORDER BY received DESC, seq DESC LIMIT $1) ORDER BY d.seq",
                     params, &deliveries, e2);
        },
        e);
  };
  // On failure `entries` stays as the caller passed it; it is cleared only after both reads
  // succeeded.
  if (!link.run(read, err)) return false;
  // Rows arrive by seq, so each alert's list keeps the fan-out order.
  std::map<std::string, std::vector<HistoryDelivery>> byAlert;
  for (const auto& row : deliveries.rows) {
    HistoryDelivery d;
    d.kind = row[1];
    d.name = row[2];
    d.outcome = outcomeNamed(row[3]);
    d.attempts = static_cast<int>(numberOf(row[4]));
    d.reason = row[5];
    d.sentBy = row[6];
    byAlert[row[0]].push_back(std::move(d));
  }
  entries->clear();
  entries->reserve(alerts.rows.size());
  for (const auto& row : alerts.rows) {
    HistoryEntry e;
    e.id = row[0];
    e.received = numberOf(row[1]);
    e.takenBy = row[2];
    readAlertBody(row[3], &e);
    e.silencedBy = row[4];
    // Moving is fine because ids are unique in the table, so each list is claimed once.
    if (auto it = byAlert.find(e.id); it != byAlert.end()) e.deliveries = std::move(it->second);
    entries->push_back(std::move(e));
  }
  return true;
}

bool readSharedLastOutcomes(ClusterLink& link,
                            std::map<std::pair<std::string, std::string>, LastOutcome>* last,
                            std::string* err) {
  PgRows rows;
  auto read = [&](PgConnection& db, std::string* e) {
    // DISTINCT ON keeps the first row of each (kind, name), and `at DESC` makes that the latest:
    // of outcomes at 100 and 250, the one at 250.
    return db.exec(
        "SELECT DISTINCT ON (kind, name) kind, name, outcome, at FROM kestrix_alert_deliveries "
        "ORDER BY kind, name, at DESC",
        {}, &rows, e);
  };
  if (!link.run(read, err)) return false;
  last->clear();
  for (const auto& row : rows.rows) (*last)[{row[0], row[1]}] = {outcomeNamed(row[2]), numberOf(row[3])};
  return true;
}

void startSharedHistory(ClusterLink& link) {
  // Lives as long as the process: the history may hand it changes until
  // the last thread ends.
  auto* writer = new SharedHistoryWriter(link);
  // Changes handed over before the thread starts wait in the buffer for its first flush.
  alertHistory().shareWith(writer, link.node());
  writer->start();
}
