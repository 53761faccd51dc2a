/*
 * Carries the bytes of an SMTP session over TCP, in the clear or through TLS, with socket waits
 * bounded by a shared deadline. openTcp() connects; handshake() may then put TLS on top, whose
 * records travel through a custom BIO back into the same recvSome() and sendSome(). Replies climb
 * from readRaw() through readLine() to readReply(), which joins their lines. Reads, writes and
 * connects wait in waitFor(), and the cause of a failure stays in timedOut or sysError for the
 * layer above to put into words. readReply() and writeAll() set no deadline themselves: the caller
 * does so beforehand.
 */
#include "transport/smtp_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace {

constexpr size_t kMaxLineBytes = 64 * 1024;
constexpr int kMaxReplyLines = 1000;

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

bool isIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

// Returns false so that a caller can report and leave in one statement. The whole struct is
// replaced, so anything stored earlier is gone and the reply code is 0.
bool failWith(SmtpFailure* failure, FailureKind kind, std::string text) {
  *failure = SmtpFailure{kind, 0, false, std::move(text)};
  return false;
}

bool SmtpConnection::waitFor(short events) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      return false;
    }
    struct pollfd p{fd.get(), events, 0};
    // `left` was rounded down, so one is added: with 2.7 ms to go poll waits 3, and the next pass
    // finds the deadline behind it instead of spinning through the last fraction. The cap fits
    // poll's int; after it, or after a signal, the loop works out the time anew.
    int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) {
      sysError = errno;
      return false;
    }
  }
}

// Tries the socket first and waits only when it is empty, so the deadline is consulted only when
// nothing has arrived. 0 is the peer's end of stream; -1 comes with either timedOut or sysError
// set.
ssize_t SmtpConnection::recvSome(char* buf, size_t len) {
  for (;;) {
    ssize_t n = recv(fd.get(), buf, len, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      sysError = errno;
      return -1;
    }
    if (!waitFor(POLLIN)) return -1;
  }
}

ssize_t SmtpConnection::sendSome(const char* buf, size_t len) {
  for (;;) {
    // MSG_DONTWAIT keeps this call from blocking although the socket itself is in blocking mode;
    // the waiting is left to waitFor(). A short count is normal, and writeAll() goes on with the
    // rest.
    ssize_t n = send(fd.get(), buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      sysError = errno;
      return -1;
    }
    if (!waitFor(POLLOUT)) return -1;
  }
}

namespace {

// A BIO that moves TLS records through the connection's bounded reads and
// writes, so the handshake and every record obey the deadline, and writes
// never raise SIGPIPE.
int bioWrite(BIO* b, const char* data, int len) {
  // No retry flag is set again afterwards, so OpenSSL takes -1 as a final failure. sendSome() has
  // already done the waiting, which is why the SSL calls here need no want-read or want-write
  // loop.
  BIO_clear_retry_flags(b);
  auto* c = static_cast<SmtpConnection*>(BIO_get_data(b));
  return static_cast<int>(c->sendSome(data, static_cast<size_t>(len)));
}

int bioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  auto* c = static_cast<SmtpConnection*>(BIO_get_data(b));
  return static_cast<int>(c->recvSome(data, static_cast<size_t>(len)));
}

// OpenSSL flushes during the handshake and takes a result of 0 as a failure; nothing is buffered
// here, so the flush is simply confirmed. Other requests are answered as unsupported.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int bioDestroy(BIO*) { return 1; }

const BIO_METHOD* connectionBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "smtp connection");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  return method;
}

SSL_CTX* newClientContext(const SmtpOptions& options, SmtpFailure* failure) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    failWith(failure, FailureKind::Local, "smtp: cannot create TLS context");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  bool loaded = options.caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                                       : SSL_CTX_load_verify_locations(ctx, options.caFile.c_str(), nullptr) == 1;
  if (!loaded) {
    failWith(failure, FailureKind::Local,
             options.caFile.empty() ? "smtp: cannot load the system's root certificates"
                                    : fmt::format("smtp: cannot load CA file {}", options.caFile));
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Binds the certificate check to `host`: an IP address must appear as an IP
// entry of the certificate, a name as a DNS entry; names also go out as SNI.
bool bindServerName(SSL* ssl, const std::string& host) {
  if (isIpLiteral(host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  // A wildcard must stand for a whole label: "*.example.org" can match, "mail*.example.org"
  // cannot.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

}  // namespace

SmtpConnection::~SmtpConnection() {
  if (ssl) {
    setDeadline(std::chrono::milliseconds(1000));
    // OpenSSL does not allow a shutdown after a fatal error or before the handshake is done. The
    // single call sends the closing alert without waiting for the server's, and the one-second
    // limit set above bounds it. The socket is still there to send on, as members are destroyed
    // after this body.
    if (!tlsFailed && SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }
}

// The text of a failed TLS call, and in `*kind` what it means for a
// handshake: the time limit, or a connection the server closed, are the
// connection's; any other failure, a system error under it included, is
// the handshake's.
std::string SmtpConnection::tlsErrorText(int ret, FailureKind* kind) {
  tlsFailed = true;
  *kind = FailureKind::Tls;
  // Checked first, because to OpenSSL a time-out looks like any other failed read or write. The
  // certificate result comes next, as its reason says more than the general handshake error.
  if (timedOut) {
    *kind = FailureKind::TimedOut;
    return "timed out after " + durationText(budget);
  }
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
  // Must run before the error queue is emptied, since SSL_get_error looks at that queue too.
  int code = SSL_get_error(ssl, ret);
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
  }
  // The connection broke under the handshake (a reset): no fault of TLS.
  if (code == SSL_ERROR_SYSCALL && sysError != 0) {
    *kind = FailureKind::Connect;
    return std::strerror(sysError);
  }
  if (code == SSL_ERROR_ZERO_RETURN || code == SSL_ERROR_SYSCALL) {
    *kind = FailureKind::Connect;
    return "connection closed by the server";
  }
  return fmt::format("TLS error {}", code);
}

bool SmtpConnection::handshake(const std::string& host, const SmtpOptions& options, SmtpFailure* failure) {
  SSL_CTX* ctx = newClientContext(options, failure);
  if (!ctx) return false;
  ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);
  if (!ssl || !bindServerName(ssl, host))
    return failWith(failure, FailureKind::Local, fmt::format("smtp: cannot set up TLS for {}", host));
  BIO* bio = BIO_new(connectionBioMethod());
  // The BIO keeps a bare pointer, so the connection must stay at this address while `ssl` lives.
  // SSL_set_bio hands the BIO over to `ssl`, and SSL_free releases it.
  BIO_set_data(bio, this);
  SSL_set_bio(ssl, bio, bio);
  inbuf.clear();  // nothing sent before the handshake may count as protected
  setDeadline(options.connectTimeout);
  ERR_clear_error();
  int r = SSL_connect(ssl);
  if (r == 1) return true;
  FailureKind kind;
  std::string why = tlsErrorText(r, &kind);
  return failWith(failure, kind, fmt::format("smtp: TLS handshake with {}: {}", host, why));
}

ssize_t SmtpConnection::readRaw(char* buf, size_t len, std::string* detail) {
  if (!ssl) {
    ssize_t n = recvSome(buf, len);
    if (n < 0) *detail = timedOut ? "" : std::strerror(sysError);
    return n;
  }
  size_t got = 0;
  // Errors left in the thread's queue by an earlier call would make SSL_get_error misjudge this
  // one.
  ERR_clear_error();
  int r = SSL_read_ex(ssl, buf, len, &got);
  if (r == 1) return static_cast<ssize_t>(got);
  // An orderly TLS close reads as 0, the same as the end of stream on a plain socket, so
  // readLine() needs one case for both.
  if (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN) return 0;
  FailureKind ignored;
  std::string text = tlsErrorText(r, &ignored);
  *detail = timedOut ? "" : text;
  return -1;
}

// Once connected, a connection that breaks, whatever broke it, is the
// connection's failure; a silent one is the time limit's.
bool SmtpConnection::readLine(const char* step, std::string* line, SmtpFailure* failure) {
  for (;;) {
    // One read may bring several lines: with "250-a\r\n250 b\r\n" in inbuf this call returns
    // "250-a" and leaves the rest for the next. The CR is dropped when present, and a bare LF ends
    // a line as well.
    size_t nl = inbuf.find('\n');
    if (nl != std::string::npos) {
      size_t end = nl > 0 && inbuf[nl - 1] == '\r' ? nl - 1 : nl;
      line->assign(inbuf, 0, end);
      inbuf.erase(0, nl + 1);
      return true;
    }
    // Reached only while no line end is there, so reading stops with inbuf at 65536 + 4096 = 69632
    // bytes at most.
    if (inbuf.size() > kMaxLineBytes)
      return failWith(failure, FailureKind::Protocol, fmt::format("smtp: reply line too long in {}", step));
    char buf[4096];
    std::string detail;
    ssize_t n = readRaw(buf, sizeof buf, &detail);
    if (n > 0) {
      inbuf.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0)
      return failWith(failure, FailureKind::Connect,
                      fmt::format("smtp: connection closed by the server while waiting for {}", step));
    if (timedOut)
      return failWith(failure, FailureKind::TimedOut,
                      fmt::format("smtp: timed out after {} waiting for {}", durationText(budget), step));
    return failWith(failure, FailureKind::Connect, fmt::format("smtp: reading {}: {}", step, detail));
  }
}

bool SmtpConnection::readReply(const char* step, SmtpReply* reply, SmtpFailure* failure) {
  *reply = SmtpReply{};
  for (int i = 0; i < kMaxReplyLines; ++i) {
    std::string line, err;
    if (!readLine(step, &line, failure)) return false;
    switch (addReplyLine(line, i == 0, reply, &err)) {
      case ReplyLine::Malformed: return failWith(failure, FailureKind::Protocol, std::move(err));
      case ReplyLine::Last: return true;
      case ReplyLine::More: break;
    }
  }
  return failWith(failure, FailureKind::Protocol, fmt::format("smtp: too many reply lines in {}", step));
}

bool SmtpConnection::writeAll(std::string_view bytes, const char* step, SmtpFailure* failure) {
  while (!bytes.empty()) {
    ssize_t n;
    std::string detail;
    if (ssl) {
      size_t written = 0;
      ERR_clear_error();
      int r = SSL_write_ex(ssl, bytes.data(), bytes.size(), &written);
      n = r == 1 ? static_cast<ssize_t>(written) : -1;
      FailureKind ignored;
      if (n < 0) detail = tlsErrorText(r, &ignored);
    } else {
      n = sendSome(bytes.data(), bytes.size());
      if (n < 0) detail = std::strerror(sysError);
    }
    if (n < 0 && timedOut)
      return failWith(failure, FailureKind::TimedOut,
                      fmt::format("smtp: timed out after {} sending {}", durationText(budget), step));
    if (n < 0)
      return failWith(failure, FailureKind::Connect, fmt::format("smtp: sending {}: {}", step, detail));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

// Connects a socket to one address within the deadline and leaves it in
// `c->fd`, in blocking mode (reads and writes wait through poll). Returns
// false, with nothing left in `c->fd`, when it cannot.
bool connectOne(const addrinfo* ai, SmtpConnection* c) {
  c->fd.reset(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
  if (!c->fd.valid()) {
    c->sysError = errno;
    return false;
  }
  const int fd = c->fd.get();
  bool ok = connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
  // A non-blocking connect usually answers EINPROGRESS. The socket turns writable when the attempt
  // is over, successful or not, and SO_ERROR tells which.
  if (!ok && errno == EINPROGRESS && c->waitFor(POLLOUT)) {
    int soErr = 0;
    socklen_t len = sizeof soErr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    ok = soErr == 0;
    if (!ok) c->sysError = soErr;
  } else if (!ok && errno != EINPROGRESS) {
    c->sysError = errno;
  }
  if (!ok) {
    c->fd.reset();
    return false;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return true;
}

}  // namespace

std::unique_ptr<SmtpConnection> openTcp(const std::string& host, const std::string& port,
                                        const SmtpOptions& options, SmtpFailure* failure) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    failWith(failure, FailureKind::Connect, fmt::format("smtp: looking up {}: {}", host, gai_strerror(rc)));
    return nullptr;
  }
  auto conn = std::make_unique<SmtpConnection>();
  // The limit starts after the name lookup and covers all addresses together: a silent first
  // address can use it up, and the loop then ends. Otherwise the failure text is that of the last
  // address tried.
  conn->setDeadline(options.connectTimeout);
  bool connected = false;
  for (addrinfo* ai = list; ai && !connected && !conn->timedOut; ai = ai->ai_next)
    connected = connectOne(ai, conn.get());
  freeaddrinfo(list);
  if (connected) return conn;
  std::string why = conn->timedOut ? "timed out after " + durationText(options.connectTimeout)
                                   : std::string(std::strerror(conn->sysError));
  failWith(failure, conn->timedOut ? FailureKind::TimedOut : FailureKind::Connect,
           fmt::format("smtp: connecting to {}:{}: {}", host, port, why));
  return nullptr;
}

ReplyLine addReplyLine(std::string_view line, bool first, SmtpReply* reply, std::string* err) {
  // For "250-SIZE 1000" the code is 250, the text "SIZE 1000", and more lines follow; "250 OK"
  // ends the reply, and so does a bare "250", with empty text.
  bool digits = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2]));
  bool sep = line.size() == 3 || (line.size() > 3 && (line[3] == ' ' || line[3] == '-'));
  int code = digits ? (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0') : 0;
  if (!digits || !sep || code < 100) {
    *err = fmt::format("smtp: malformed reply line: {}", line);
    return ReplyLine::Malformed;
  }
  if (!first && code != reply->code) {
    *err = fmt::format("smtp: reply line with code {} inside a reply with code {:03d}", line.substr(0, 3), reply->code);
    return ReplyLine::Malformed;
  }
  std::string_view text = line.size() > 4 ? line.substr(4) : std::string_view();
  if (first) {
    reply->code = code;
    reply->text.assign(text);
  } else {
    // The line break put between the lines is what parseExtensions() splits on.
    reply->text.append("\n").append(text);
  }
  return line.size() > 3 && line[3] == '-' ? ReplyLine::More : ReplyLine::Last;
}
