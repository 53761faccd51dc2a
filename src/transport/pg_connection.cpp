#include "transport/pg_connection.h"

#include <libpq-fe.h>

#include "transport/database_uri.h"

namespace {

// libpq's messages end in a newline and may span lines: one line of text.
std::string oneLine(const char* message) {
  std::string text = message ? message : "";
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.empty() ? "no reason given" : text;
}

}  // namespace

std::unique_ptr<PgConnection> PgConnection::open(const std::string& uri, std::string* err) {
  // Later keywords override earlier ones: the URI's own choices win. The
  // keepalives notice a server that vanished without a word.
  const char* keys[] = {"connect_timeout",  "keepalives",       "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "application_name", "dbname",          nullptr};
  const char* values[] = {"5", "1", "10", "5", "3", "kestrix-msg", uri.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (conn == nullptr) {
    *err = "out of memory";
    return nullptr;
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    *err = withoutDatabasePassword(oneLine(PQerrorMessage(conn)), uri);
    PQfinish(conn);
    return nullptr;
  }
  // The server's notices ("... already exists, skipping") are no news.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<PgConnection>(new PgConnection(conn));
}

PgConnection::~PgConnection() { PQfinish(conn_); }

bool PgConnection::broken() const { return PQstatus(conn_) != CONNECTION_OK; }

bool PgConnection::exec(std::string_view sql, const std::vector<std::string>& params, PgRows* rows,
                        std::string* err) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params) values.push_back(p.c_str());
  const std::string text(sql);
  PGresult* result = PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                                  values.data(), nullptr, nullptr, 0);
  const ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    *err = oneLine(result ? PQresultErrorMessage(result) : PQerrorMessage(conn_));
    if (*err == "no reason given") *err = oneLine(PQerrorMessage(conn_));
    PQclear(result);
    return false;
  }
  if (rows) {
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
    const char* affected = PQcmdTuples(result);
    rows->affected = affected && *affected ? std::stoul(affected) : 0;
  }
  PQclear(result);
  return true;
}

bool PgConnection::script(std::string_view sql, std::string* err) {
  const std::string text(sql);
  PGresult* result = PQexec(conn_, text.c_str());
  const ExecStatusType status = PQresultStatus(result);
  const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  if (!ok) *err = oneLine(result ? PQresultErrorMessage(result) : PQerrorMessage(conn_));
  PQclear(result);
  return ok;
}
