// One connection to a PostgreSQL server through libpq, for one thread at a
// time: statements with text parameters, answers as text. The URI may name
// several hosts; libpq tries them in turn.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transport/database_uri.h"

// The answer of one statement: its rows, each value as text (a null reads
// as empty), and the rows it changed.
struct PgRows {
  std::vector<std::vector<std::string>> rows;
  size_t affected = 0;

  const std::string& at(size_t row, size_t column) const { return rows[row][column]; }
  bool empty() const { return rows.empty(); }
};

struct pg_conn;

class PgConnection {
 public:
  // Connects to `uri`, within its connect_timeout or 5 s. False (null) with
  // libpq's reason, which never holds the password.
  static std::unique_ptr<PgConnection> open(const std::string& uri, std::string* err);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs `sql` with the text parameters $1, $2, ... and fills `rows` when
  // given. False with the server's or the connection's reason.
  bool exec(std::string_view sql, const std::vector<std::string>& params, PgRows* rows, std::string* err);
  bool exec(std::string_view sql, std::string* err) { return exec(sql, {}, nullptr, err); }

  // Runs the statements of `sql`, separated by semicolons, without
  // parameters; false with the first one's reason.
  bool script(std::string_view sql, std::string* err);

  // The connection is gone: every statement fails until a new one is opened.
  bool broken() const;

 private:
  explicit PgConnection(pg_conn* conn) : conn_(conn) {}
  pg_conn* conn_;
};
