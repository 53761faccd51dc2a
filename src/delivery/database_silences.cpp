#include "delivery/database_silences.h"

#include <algorithm>

#include "common/log.h"
#include "common/threads.h"

namespace {

using std::chrono::system_clock;

// Ended silences stay in the table this long, so that a relay whose clock
// runs ahead deletes none that others still hold.
constexpr int64_t kKeepEndedMillis = 60 * 60 * 1000;

int64_t millisOf(system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// The silences of the rows; a row whose body this version cannot read is
// passed over.
std::vector<Silence> silencesOf(const PgRows& rows) {
  std::vector<Silence> out;
  for (const auto& row : rows.rows) {
    Silence s;
    std::string ignored;
    if (!silenceFromBody(row[1], &s, &ignored)) continue;
    s.id = row[0];
    out.push_back(std::move(s));
  }
  return out;
}

// Every ID this service gives is printable ASCII; any other text names no
// silence and is not sent to the database, which may refuse its bytes.
bool mayBeSilenceId(const std::string& id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

DatabaseSilences::DatabaseSilences(ClusterLink& link, Clock clock)
    : Silences(std::move(clock)), link_(link) {}

DatabaseSilences::~DatabaseSilences() {
  {
    std::lock_guard lock(waitMutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (reader_.joinable()) reader_.join();
}

void DatabaseSilences::start() {
  std::string err;
  refresh(&err);
  if (!startThread([this] { readEverySecond(); }, reader_, &err))
    logLine("silences: the cluster's are not read again:", err);
}

void DatabaseSilences::readEverySecond() {
  std::unique_lock lock(waitMutex_);
  while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
    lock.unlock();
    std::string err;
    refresh(&err);
    lock.lock();
  }
}

bool DatabaseSilences::refresh(std::string* err) {
  std::lock_guard changing(changing_);
  return read(err);
}

// Under changing_, so that a read begun before a change cannot overwrite
// the list read after it.
bool DatabaseSilences::read(std::string* err) {
  PgRows rows;
  const std::string nowMillis = std::to_string(millisOf(now()));
  const bool done = link_.run(
      [&](PgConnection& db, std::string* e) {
        return db.exec("SELECT id, body FROM kestrix_silences WHERE ends_ms > $1 ORDER BY seq", {nowMillis},
                       &rows, e);
      },
      err);
  if (done) setList(silencesOf(rows));
  return done;
}

bool DatabaseSilences::add(Silence* silence, std::chrono::minutes lasting, std::string* err) {
  std::lock_guard changing(changing_);
  if (!newSilenceId(&silence->id, err)) return false;
  silence->created = std::chrono::floor<std::chrono::seconds>(now());
  silence->until = silence->created + lasting;
  const std::vector<std::string> row = {silence->id, silenceBody(*silence),
                                        std::to_string(millisOf(silence->until))};
  const std::string longEnded = std::to_string(millisOf(now()) - kKeepEndedMillis);
  auto insert = [&](PgConnection& db, std::string* e) {
    return db.exec("INSERT INTO kestrix_silences (id, body, ends_ms) VALUES ($1, $2, $3)", row, nullptr, e);
  };
  if (!link_.run(insert, err)) return false;
  // Kept: from here on it holds, whether or not the list can be read again.
  std::vector<Silence> next = list();
  next.push_back(*silence);
  setList(std::move(next));
  std::string ignored;
  link_.run(
      [&](PgConnection& db, std::string* e) {
        return db.exec("DELETE FROM kestrix_silences WHERE ends_ms < $1", {longEnded}, nullptr, e);
      },
      &ignored);
  read(&ignored);
  return true;
}

DatabaseSilences::End DatabaseSilences::end(const std::string& id, std::string* err) {
  if (!mayBeSilenceId(id)) return End::Unknown;
  std::lock_guard changing(changing_);
  PgRows rows;
  const std::string nowMillis = std::to_string(millisOf(now()));
  auto remove = [&](PgConnection& db, std::string* e) {
    return db.exec("DELETE FROM kestrix_silences WHERE id = $1 AND ends_ms > $2", {id, nowMillis}, &rows, e);
  };
  if (!link_.run(remove, err)) return End::NotWritten;
  std::vector<Silence> next = list();
  next.erase(std::remove_if(next.begin(), next.end(), [&](const Silence& s) { return s.id == id; }),
             next.end());
  setList(std::move(next));
  std::string ignored;
  read(&ignored);
  return rows.affected > 0 ? End::Ended : End::Unknown;
}
