// The connection of the SMTP client to the mail server: one TCP socket,
// optionally with TLS on it, read line by line into replies. Every read and
// write waits with poll() for at most the time left to the current deadline,
// so a silent server fails the step it is in. Every failure comes back in
// an SmtpFailure: its kind for the caller to decide on, its text for the log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "common/fd.h"
#include "transport/transport_failure.h"

// Connection limits and test seams. The defaults are the production values.
struct SmtpOptions {
  // A CA file to trust instead of the system's roots. Certificates and host
  // names are verified either way.
  std::string caFile;
  // The port text that selects the plain flow in the mail channel.
  std::string plainPort = "25";
  // Bounds the TCP connection (all addresses together) and, separately, the
  // TLS handshake.
  std::chrono::milliseconds connectTimeout{10000};
  // Bounds each reply of the server and the sending of each command.
  std::chrono::milliseconds replyTimeout{30000};
  // Bounds the reply to the end of the message, where a server takes its
  // time to take the message over; the mail standard allows it ten minutes.
  std::chrono::milliseconds endOfDataTimeout{600000};
};

// One reply of the server: its code and the text of its lines joined by LF.
struct SmtpReply {
  int code = 0;
  std::string text;
};

// A failed step of the SMTP client.
struct SmtpFailure {
  FailureKind kind = FailureKind::None;
  int replyCode = 0;       // the server's code, when `kind` is Reply
  bool endOfData = false;  // the step was the wait for the reply to the end of the message
  std::string text;        // what the log says, for the operator
};

// Sets `*failure` to `kind` and `text` and returns false.
bool failWith(SmtpFailure* failure, FailureKind kind, std::string text);

// What one reply line does to the reply it belongs to.
enum class ReplyLine {
  Last,       // the line ends the reply
  More,       // more lines of the reply follow
  Malformed,  // not a reply line; `*err` says why
};

// Adds one reply line (without its CR LF) to `reply`.
ReplyLine addReplyLine(std::string_view line, bool first, SmtpReply* reply, std::string* err);

struct SmtpConnection {
  using Clock = std::chrono::steady_clock;

  Fd fd;
  SSL* ssl = nullptr;
  Clock::time_point deadline;
  std::chrono::milliseconds budget{0};
  bool timedOut = false;
  bool tlsFailed = false;  // after a fatal TLS error no close alert may be sent
  int sysError = 0;
  std::string inbuf;

  ~SmtpConnection();
  void setDeadline(std::chrono::milliseconds d) {
    budget = d;
    deadline = Clock::now() + d;
    timedOut = false;
    sysError = 0;
  }
  bool waitFor(short events);
  ssize_t recvSome(char* buf, size_t len);
  ssize_t sendSome(const char* buf, size_t len);
  bool handshake(const std::string& host, const SmtpOptions& options, SmtpFailure* failure);
  bool writeAll(std::string_view bytes, const char* step, SmtpFailure* failure);
  bool readLine(const char* step, std::string* line, SmtpFailure* failure);
  bool readReply(const char* step, SmtpReply* reply, SmtpFailure* failure);

 private:
  ssize_t readRaw(char* buf, size_t len, std::string* detail);
  std::string tlsErrorText(int ret, FailureKind* kind);
};

// Resolves `host` and connects to the first address that answers, all within
// `options.connectTimeout`. The socket is close-on-exec.
std::unique_ptr<SmtpConnection> openTcp(const std::string& host, const std::string& port,
                                        const SmtpOptions& options, SmtpFailure* failure);
