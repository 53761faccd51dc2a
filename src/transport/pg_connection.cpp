#include "transport/pg_connection.h"

#include <libpq-fe.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "transport/database_uri.h"

#include "common/steady_clock.h"

namespace {

// libpq's messages end in a newline and may span lines: one line of text.
std::string oneLine(const char* message) {
  std::string text = message ? message : "";
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.empty() ? "no reason given" : text;
}

// Copies the rows of `result`, each value as text.
void fillRows(const PGresult* result, PgRows* rows) {
  rows->rows.clear();
  const int count = PQntuples(result), fields = PQnfields(result);
  rows->rows.reserve(static_cast<size_t>(count));
  for (int r = 0; r < count; ++r) {
    std::vector<std::string> row;
    row.reserve(static_cast<size_t>(fields));
    for (int f = 0; f < fields; ++f)
      row.emplace_back(PQgetvalue(result, r, f), static_cast<size_t>(PQgetlength(result, r, f)));
    rows->rows.push_back(std::move(row));
  }
  const char* affected = PQcmdTuples(const_cast<PGresult*>(result));
  rows->affected = affected && *affected ? std::stoul(affected) : 0;
}

// Waits until `socket` is ready for `events`, up to the steady time
// `until`: 1 when it is, 0 at the deadline, -1 when `abortFd` is readable.
int waitFor(int socket, short events, int64_t until, int abortFd) {
  for (;;) {
    const int64_t left = until - steadyMillis();
    if (left <= 0) return 0;
    pollfd fds[2] = {{socket, events, 0}, {abortFd, POLLIN, 0}};
    const int n = poll(fds, abortFd >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (n < 0 && errno != EINTR) return 1;  // let libpq meet the error
    if (n <= 0) continue;
    if (abortFd >= 0 && fds[1].revents) return -1;
    return 1;
  }
}

// What the session asks of the server: a statement or a lock wait that
// runs long ends there before the relay gives up on it here.
constexpr std::string_view kSessionLimits = "SET statement_timeout = 8000; SET lock_timeout = 3000";

}  // namespace

std::unique_ptr<PgConnection> PgConnection::open(const std::string& uri, std::string* err,
                                                 int64_t limitMillis, int abortFd) {
  const int64_t until = steadyMillis() + limitMillis;
  // Later keywords override earlier ones: the URI's own choices win. The
  // keepalives notice a server that vanished without a word, the user
  // timeout one that stops acknowledging what is sent.
  const char* keys[] = {"connect_timeout",     "keepalives",       "keepalives_idle",
                        "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                        "application_name",    "dbname",           nullptr};
  const char* values[] = {"5", "1", "10", "5", "3", "10000", "kestrix-msg", uri.c_str(), nullptr};
  PGconn* conn = PQconnectStartParams(keys, values, 1);
  if (conn == nullptr) {
    *err = "out of memory";
    return nullptr;
  }
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (PQstatus(conn) != CONNECTION_BAD && polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
    const int ready =
        waitFor(PQsocket(conn), polling == PGRES_POLLING_READING ? POLLIN : POLLOUT, until, abortFd);
    if (ready <= 0) {
      *err = ready < 0 ? "the relay stops"
                       : "no answer from the database within " + std::to_string(limitMillis) + " ms";
      PQfinish(conn);
      return nullptr;
    }
    polling = PQconnectPoll(conn);
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    *err = withoutDatabasePassword(oneLine(PQerrorMessage(conn)), uri);
    PQfinish(conn);
    return nullptr;
  }
  PQsetnonblocking(conn, 1);
  // The server's notices ("... already exists, skipping") are no news.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  std::unique_ptr<PgConnection> db(new PgConnection(conn, abortFd));
  db->setLimits(limitMillis, until);
  if (!db->script(kSessionLimits, err)) return nullptr;
  db->setLimits(kStatementMillis, 0);
  return db;
}

PgConnection::~PgConnection() { PQfinish(conn_); }

bool PgConnection::broken() const { return lost_ || PQstatus(conn_) != CONNECTION_OK; }

void PgConnection::setLimits(int64_t limitMillis, int64_t untilSteadyMillis) {
  limitMillis_ = limitMillis;
  until_ = untilSteadyMillis;
}

bool PgConnection::fail(const char* message, std::string* err) {
  *err = oneLine(message);
  return false;
}

bool PgConnection::send(std::string_view sql, const std::vector<std::string>* params, std::string* err) {
  state_.clear();
  deadline_ = 0;
  flushed_ = answered_ = false;
  if (lost_) return fail("the connection was given up", err);
  const std::string text(sql);
  int sent;
  if (params) {
    std::vector<const char*> values;
    values.reserve(params->size());
    for (const std::string& p : *params) values.push_back(p.c_str());
    sent = PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                             nullptr, nullptr, 0);
  } else {
    sent = PQsendQuery(conn_, text.c_str());
  }
  if (!sent) return fail(PQerrorMessage(conn_), err);
  return true;
}

// Sends what libpq holds and reads until the answer is complete, by the
// statement's deadline; past it, or when the relay stops, the connection
// is given up.
bool PgConnection::await(std::string* err) {
  if (deadline_ == 0) {
    deadline_ = steadyMillis() + limitMillis_;
    if (until_ > 0) deadline_ = std::min(deadline_, until_);
  }
  const int64_t until = deadline_;
  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed < 0) return fail(PQerrorMessage(conn_), err);
    if (flushed == 0) flushed_ = true;
    if (flushed == 0 && !PQisBusy(conn_)) return true;
    const int ready = waitFor(PQsocket(conn_), flushed ? POLLIN | POLLOUT : POLLIN, until, abortFd_);
    if (ready <= 0) {
      lost_ = true;
      *err = ready < 0 ? "the relay stops"
                       : "no answer from the database within " + std::to_string(limitMillis_) + " ms";
      return false;
    }
    if (!PQconsumeInput(conn_)) return fail(PQerrorMessage(conn_), err);
  }
}

// Takes every result of the statements sent: the rows of the last, or the
// first one's error.
bool PgConnection::finish(PgRows* rows, std::string* err) {
  bool ok = true;
  for (;;) {
    if (!await(err)) return false;
    PGresult* result = PQgetResult(conn_);
    if (result == nullptr) {
      // The end of the answer; after a broken connection, libpq's own.
      answered_ = PQstatus(conn_) == CONNECTION_OK;
      break;
    }
    const ExecStatusType status = PQresultStatus(result);
    if (ok && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      ok = false;
      *err = oneLine(PQresultErrorMessage(result));
      if (*err == "no reason given") *err = oneLine(PQerrorMessage(conn_));
      const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
      state_ = state ? state : "";
    } else if (ok && rows) {
      fillRows(result, rows);
    }
    PQclear(result);
  }
  return ok;
}

bool PgConnection::exec(std::string_view sql, const std::vector<std::string>& params, PgRows* rows,
                        std::string* err) {
  return send(sql, &params, err) && finish(rows, err);
}

bool PgConnection::script(std::string_view sql, std::string* err) {
  return send(sql, nullptr, err) && finish(nullptr, err);
}
