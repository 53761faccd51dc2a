// One connection to a PostgreSQL server through libpq, for one thread at a
// time: statements with text parameters, answers as text. The URI may name
// several hosts; libpq tries them in turn.
//
// Nothing waits on the server without a bound: the connection is made and
// every statement sent and answered asynchronously, with a deadline on the
// steady clock. A statement that is not answered by its deadline breaks the
// connection (it is closed, not cancelled: a cancel needs the server to
// answer too). The session also asks the server to end what runs long
// (statement_timeout, lock_timeout) and the kernel to give up on a peer that
// stops acknowledging (tcp_user_timeout), so that a connection that lives
// on is fit for the next statement.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // Connects to `uri` within `limitMillis`. False (null) with libpq's
  // reason, which never holds the password. While `abortFd` (when not -1)
  // is readable, nothing waits: the connection and its statements fail at
  // once.
  static std::unique_ptr<PgConnection> open(const std::string& uri, std::string* err,
                                            int64_t limitMillis = kConnectMillis, int abortFd = -1);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // The longest a connection takes to be made, and a statement to be
  // answered, unless the caller says otherwise.
  static constexpr int64_t kConnectMillis = 5000;
  static constexpr int64_t kStatementMillis = 10'000;

  // The deadline of each statement from now on: `limitMillis` after it is
  // sent, and never past `untilSteadyMillis` (0: no such bound).
  void setLimits(int64_t limitMillis, int64_t untilSteadyMillis);

  // The SQLSTATE of the last statement that failed ("" for none, or for a
  // failure of the connection).
  const std::string& lastState() const { return state_; }

  // Runs `sql` with the text parameters $1, $2, ... and fills `rows` when
  // given. False with the server's or the connection's reason.
  bool exec(std::string_view sql, const std::vector<std::string>& params, PgRows* rows, std::string* err);
  bool exec(std::string_view sql, std::string* err) { return exec(sql, {}, nullptr, err); }

  // Runs the statements of `sql`, separated by semicolons, without
  // parameters; false with the first one's reason.
  bool script(std::string_view sql, std::string* err);

  // The connection is gone: every statement fails until a new one is opened.
  bool broken() const;

  // The last statement reached the server whole, but its answer never came
  // back in full (the connection broke, or the deadline passed): the server
  // may or may not have carried it out.
  bool answerLost() const { return flushed_ && !answered_; }

 private:
  PgConnection(pg_conn* conn, int abortFd) : conn_(conn), abortFd_(abortFd) {}
  bool send(std::string_view sql, const std::vector<std::string>* params, std::string* err);
  bool await(std::string* err);
  bool finish(PgRows* rows, std::string* err);
  bool fail(const char* message, std::string* err);

  pg_conn* conn_;
  const int abortFd_;
  int64_t limitMillis_ = kStatementMillis;
  int64_t until_ = 0;      // steady ms, 0: none
  int64_t deadline_ = 0;   // the statement under way's, steady ms
  bool lost_ = false;      // a statement found no answer in time: the connection is unusable
  bool flushed_ = false;   // the statement under way was sent whole
  bool answered_ = false;  // and the server said it is ready for the next one
  std::string state_;
};
