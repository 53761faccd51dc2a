/*
 * Speaks SMTP as a client, from the greeting to QUIT, and builds two complete send flows on top.
 * Commands go through cmd(), which sends one line, reads the reply and compares its code; the
 * message itself is written past it, dot-stuffed. The outcome of the hello step and the extension
 * list are kept in the client and steer what follows: STARTTLS, AUTH and the MAIL parameters. The
 * order is greeting, hello, optional TLS, optional authentication, MAIL, RCPT, DATA, QUIT. quit()
 * closes the connection whatever the server answers.
 */
#include "transport/smtp_client.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/log.h"

namespace {

constexpr const char* kGreetingName = "localhost";

bool isLocalhost(const std::string& name) {
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

// Splits "host:port" at its last ":"; brackets around the host are removed.
bool splitHostPort(const std::string& addr, std::string* host, std::string* port, SmtpFailure* failure) {
  // The last colon is the separator because an IPv6 host holds colons itself: "[::1]:25" splits
  // into "[::1]" and "25", and the host then loses its brackets, the form that name lookup and the
  // certificate check expect.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    return failWith(failure, FailureKind::Local, fmt::format("smtp: address {}: missing port", addr));
  *host = addr.substr(0, colon);
  *port = addr.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']')
    *host = host->substr(1, host->size() - 2);
  if (host->empty() || port->empty())
    return failWith(failure, FailureKind::Local, fmt::format("smtp: address {}: missing host or port", addr));
  return true;
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Strict standard Base64 with "=" fill; CR and LF are skipped.
bool base64Decode(std::string_view in, std::string* out, std::string* err) {
  uint32_t acc = 0;
  int bits = 0, quad = 0, pad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    const char* p = c ? std::strchr(kBase64Alphabet, c) : nullptr;
    // quad is the position inside the group of four. Fill can stand only third or fourth, and once
    // one was seen no letter may follow: "QQ==" gives the single byte "A", while "Q===" and "QQ=Q"
    // fail.
    bool fill = c == '=' && quad >= 2;
    if ((!p && !fill) || (p && pad > 0)) {
      *err = fmt::format("illegal base64 data at input byte {}", i);
      return false;
    }
    quad = (quad + 1) % 4;
    if (fill) {
      ++pad;
      continue;
    }
    acc = (acc << 6) | static_cast<uint32_t>(p - kBase64Alphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (quad != 0) {
    *err = fmt::format("illegal base64 data at input byte {}", in.size());
    return false;
  }
  return true;
}

// An `expect` of 0 takes every code, a two-digit one takes a whole decade and a three-digit one
// only itself. With 25 both 250 and 251 pass, since 251 / 10 is 25; with 354 only 354 does.
bool codeMatches(int code, int expect) {
  if (expect == 0) return true;
  if (expect < 100) return code / 10 == expect;
  return code == expect;
}

// A refusal of the server: its code, and its code and text for the log.
SmtpFailure refusalOf(const SmtpReply& r) {
  return SmtpFailure{FailureKind::Reply, r.code, false, fmt::format("{:03d} {}", r.code, r.text)};
}

bool refusedWith(const SmtpReply& r, SmtpFailure* failure) {
  *failure = refusalOf(r);
  return false;
}

// What the client will not put on the wire.
bool lineAllowed(std::string_view line, SmtpFailure* failure) {
  std::string err;
  return validateLine(line, &err) || failWith(failure, FailureKind::Local, std::move(err));
}

}  // namespace

// ---------------------------------------------------------------------------
// Extensions and message encoding.

std::map<std::string, std::string> parseExtensions(const std::string& ehloText) {
  std::map<std::string, std::string> ext;
  // Reading begins after the first line break: "host\nSIZE 1000\nSTARTTLS" gives SIZE with "1000"
  // and STARTTLS with an empty value. A reply of one line gives an empty map, and a repeated
  // keyword keeps its last value.
  size_t start = ehloText.find('\n');
  while (start != std::string::npos) {
    size_t end = ehloText.find('\n', start + 1);
    std::string_view line(ehloText.data() + start + 1,
                          (end == std::string::npos ? ehloText.size() : end) - start - 1);
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos)
      ext[std::string(line)] = "";
    else
      ext[std::string(line.substr(0, blank))] = std::string(line.substr(blank + 1));
    start = end;
  }
  return ext;
}

// One pass that remembers the previous byte. "a\n.b" becomes "a\r\n..b\r\n.\r\n": the bare LF
// gains a CR, the dot after it is doubled so that it cannot be read as the end marker, and the
// last line is closed. A CR LF already present is kept, and an empty message becomes one empty
// line plus the marker.
std::string dotStuff(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + msg.size() / 32 + 8);
  bool lineStart = true;
  char prev = 0;
  for (char c : msg) {
    if (lineStart && c == '.') out.push_back('.');
    if (c == '\n' && prev != '\r') out.push_back('\r');
    out.push_back(c);
    lineStart = c == '\n';
    prev = c;
  }
  if (prev == '\r')
    out.push_back('\n');
  else if (prev != '\n')
    out.append("\r\n");
  out.append(".\r\n");
  return out;
}

bool validateLine(std::string_view line, std::string* err) {
  if (line.find_first_of("\r\n") == std::string_view::npos) return true;
  *err = "smtp: A line must not contain CR or LF";
  return false;
}

// ---------------------------------------------------------------------------
// The client.

SmtpClient::SmtpClient(std::unique_ptr<SmtpConnection> conn, std::string serverName,
                       const SmtpOptions& options)
    : conn_(std::move(conn)), serverName_(std::move(serverName)), options_(options) {}

SmtpClient::~SmtpClient() = default;

void SmtpClient::close() { conn_.reset(); }

std::unique_ptr<SmtpClient> SmtpClient::connectPlain(const std::string& addr, const SmtpOptions& options,
                                                     SmtpFailure* failure) {
  std::string host, port;
  if (!splitHostPort(addr, &host, &port, failure)) return nullptr;
  auto conn = openTcp(host, port, options, failure);
  if (!conn) return nullptr;
  std::unique_ptr<SmtpClient> c(new SmtpClient(std::move(conn), host, options));
  if (!c->readGreeting(failure)) return nullptr;
  return c;
}

std::unique_ptr<SmtpClient> SmtpClient::connectTls(const std::string& addr, const SmtpOptions& options,
                                                   SmtpFailure* failure) {
  std::string host, port;
  if (!splitHostPort(addr, &host, &port, failure)) return nullptr;
  auto conn = openTcp(host, port, options, failure);
  if (!conn || !conn->handshake(host, options, failure)) return nullptr;
  std::unique_ptr<SmtpClient> c(new SmtpClient(std::move(conn), host, options));
  // Set here because the whole session runs inside TLS from now on, and auth() sends credentials
  // to a remote host only when this is true.
  c->encrypted_ = true;
  if (!c->readGreeting(failure)) return nullptr;
  return c;
}

bool SmtpClient::readGreeting(SmtpFailure* failure) {
  SmtpReply reply;
  conn_->setDeadline(options_.replyTimeout);
  if (!conn_->readReply("the greeting", &reply, failure)) return false;
  return reply.code == 220 || refusedWith(reply, failure);
}

// Sends one command line and reads its reply, with a fresh time limit for each half. On an
// unexpected code it returns false with the refusal in `*failure`, yet `*reply` still holds what
// the server said. After close() it fails without touching the network.
bool SmtpClient::cmd(int expect, const std::string& line, const char* step, SmtpReply* reply,
                     SmtpFailure* failure) {
  if (!conn_) return failWith(failure, FailureKind::Local, "smtp: connection already closed");
  conn_->setDeadline(options_.replyTimeout);
  std::string wire = line + "\r\n";
  bool sent = conn_->writeAll(wire, step, failure);
  OPENSSL_cleanse(wire.data(), wire.size());  // AUTH lines carry the credentials
  if (!sent) return false;
  conn_->setDeadline(options_.replyTimeout);
  std::string what = fmt::format("the reply to {}", step);
  if (!conn_->readReply(what.c_str(), reply, failure)) return false;
  return codeMatches(reply->code, expect) || refusedWith(*reply, failure);
}

bool SmtpClient::ehlo(SmtpFailure* failure) {
  SmtpReply reply;
  if (!cmd(250, fmt::format("EHLO {}", kGreetingName), "EHLO", &reply, failure)) return false;
  ext_ = parseExtensions(reply.text);
  return true;
}

bool SmtpClient::helo(SmtpFailure* failure) {
  SmtpReply reply;
  // Without a list greetedWithEhlo() is false and extension() finds nothing, so after HELO no
  // extension is used.
  ext_.reset();
  return cmd(250, fmt::format("HELO {}", kGreetingName), "HELO", &reply, failure);
}

bool SmtpClient::hello(SmtpFailure* failure) {
  if (!didHello_) {
    didHello_ = true;
    SmtpFailure ignored;
    // A refused EHLO is no failure yet, as old servers may know only HELO. Should HELO fail
    // without giving a kind, one is set here, because kind None is read below as success.
    if (!ehlo(&ignored) && !helo(&helloFailure_) && helloFailure_.kind == FailureKind::None)
      failWith(&helloFailure_, FailureKind::Protocol, "smtp: HELO failed");
  }
  if (helloFailure_.kind == FailureKind::None) return true;
  *failure = helloFailure_;
  return false;
}

bool SmtpClient::extension(const std::string& keyword) {
  SmtpFailure ignored;
  return hello(&ignored) && ext_ && ext_->count(keyword) > 0;
}

bool SmtpClient::startTls(SmtpFailure* failure) {
  SmtpReply reply;
  if (!hello(failure) || !cmd(220, "STARTTLS", "STARTTLS", &reply, failure)) return false;
  if (!conn_->handshake(serverName_, options_, failure)) return false;
  encrypted_ = true;
  // The server forgets the earlier greeting once TLS starts, so EHLO is sent again, directly and
  // not through hello(), which runs only once. Its reply replaces ext_, so a later AUTH check
  // rests on what came over the encrypted connection.
  return ehlo(failure);
}

// Answers a refused authentication with "*", then leaves.
bool SmtpClient::abortAuth(SmtpFailure refusal, SmtpFailure* failure) {
  SmtpReply reply;
  SmtpFailure ignored;
  // The outcome of both commands is dropped: the caller learns why authentication failed, not how
  // the goodbye went. quit() also closes the connection, so no further command can be sent.
  cmd(0, "*", "the authentication abort", &reply, &ignored);
  quit(&ignored);
  *failure = std::move(refusal);
  return false;
}

bool SmtpClient::auth(const PlainCredentials& credentials, SmtpFailure* failure) {
  if (!hello(failure)) return false;
  std::string refusal;
  if (!encrypted_ && !isLocalhost(serverName_))
    refusal = "unencrypted connection";
  else if (serverName_ != credentials.host)
    refusal = "wrong host name";
  if (!refusal.empty()) {
    SmtpFailure ignored;
    quit(&ignored);
    return failWith(failure, FailureKind::Local, refusal);
  }
  // PLAIN joins the three fields with NUL bytes in between: an empty identity, "u" and "p" give
  // four bytes, sent as "AHUAcA==".
  std::string secret = credentials.identity + '\0' + credentials.username + '\0' + credentials.password;
  std::string line = "AUTH PLAIN " + base64Encode(secret);
  SmtpReply reply;
  // Every code is accepted here because 235, 334 and refusals are told apart below. Both strings
  // are wiped before the result is looked at, so a failed send clears them too.
  bool sent = cmd(0, line, "AUTH", &reply, failure);
  OPENSSL_cleanse(secret.data(), secret.size());
  OPENSSL_cleanse(line.data(), line.size());
  if (!sent) return false;
  if (reply.code == 235) return true;
  if (reply.code != 334) return abortAuth(refusalOf(reply), failure);
  // A challenge: PLAIN sent everything at once, so it has no answer.
  std::string challenge, decodeError;
  SmtpFailure unanswerable{FailureKind::Protocol, 0, false, "unexpected server challenge"};
  if (!base64Decode(reply.text, &challenge, &decodeError)) unanswerable.text = decodeError;
  return abortAuth(std::move(unanswerable), failure);
}

bool SmtpClient::mail(const std::string& from, SmtpFailure* failure) {
  // The address is checked before anything is sent, as a CR or LF in it would end the command
  // early and let the rest pass as another command.
  if (!lineAllowed(from, failure) || !hello(failure)) return false;
  std::string line = fmt::format("MAIL FROM:<{}>", from);
  if (ext_ && ext_->count("8BITMIME")) line += " BODY=8BITMIME";
  if (ext_ && ext_->count("SMTPUTF8")) line += " SMTPUTF8";
  SmtpReply reply;
  return cmd(250, line, "MAIL FROM", &reply, failure);
}

bool SmtpClient::rcpt(const std::string& to, SmtpFailure* failure) {
  if (!lineAllowed(to, failure)) return false;
  SmtpReply reply;
  return cmd(25, fmt::format("RCPT TO:<{}>", to), "RCPT TO", &reply, failure);
}

bool SmtpClient::data(std::string_view msg, SmtpFailure* failure) {
  SmtpReply reply;
  if (!cmd(354, "DATA", "DATA", &reply, failure)) return false;
  conn_->setDeadline(options_.replyTimeout);
  if (!conn_->writeAll(dotStuff(msg), "the message", failure)) return false;
  conn_->setDeadline(options_.endOfDataTimeout);
  const std::string step(kEndOfDataReply);
  bool taken =
      conn_->readReply(step.c_str(), &reply, failure) && (reply.code == 250 || refusedWith(reply, failure));
  // failWith and refusalOf replace the whole struct, so the mark has to be set last. It is set for
  // refusals as well as for time-outs and broken connections; the earlier failures in this method
  // come without it.
  if (!taken) failure->endOfData = true;
  return taken;
}

bool SmtpClient::quit(SmtpFailure* failure) {
  SmtpReply reply;
  bool ok = hello(failure) && cmd(221, "QUIT", "QUIT", &reply, failure);
  close();
  return ok;
}

// ---------------------------------------------------------------------------
// The two flows.

namespace {

// The message and the end of the session. Once the server took the message
// it stays taken, whatever QUIT meets.
MailSent submit(SmtpClient& c, std::string_view msg, SmtpFailure* failure) {
  if (!c.data(msg, failure)) return MailSent::No;
  return c.quit(failure) ? MailSent::Taken : MailSent::QuitFailed;
}

}  // namespace

MailSent SendMailPlain(const std::string& addr, const PlainCredentials* auth, const std::string& from,
                       const std::vector<std::string>& to, std::string_view msg, SmtpFailure* failure,
                       const SmtpOptions& options) {
  if (!lineAllowed(from, failure)) return MailSent::No;
  for (const std::string& r : to)
    if (!lineAllowed(r, failure)) return MailSent::No;
  auto c = SmtpClient::connectPlain(addr, options, failure);
  if (!c || !c->hello(failure)) return MailSent::No;
  // startTls() refreshes the extension list, so it must precede the AUTH lookup: many servers
  // offer AUTH only under TLS. An offered STARTTLS that fails ends the send; it does not go on
  // unencrypted.
  if (c->extension("STARTTLS") && !c->startTls(failure)) return MailSent::No;
  if (auth && c->greetedWithEhlo()) {
    if (!c->extension("AUTH")) {
      failWith(failure, FailureKind::Local, "smtp: server doesn't support AUTH");
      return MailSent::No;
    }
    if (!c->auth(*auth, failure)) return MailSent::No;
  }
  if (!c->mail(from, failure)) return MailSent::No;
  // One refused recipient stops the send before DATA, so nobody gets the message.
  for (const std::string& r : to)
    if (!c->rcpt(r, failure)) return MailSent::No;
  return submit(*c, msg, failure);
}

std::unique_ptr<SmtpClient> Dial(const std::string& addr, SmtpFailure* failure, const SmtpOptions& options) {
  return SmtpClient::connectTls(addr, options, failure);
}

MailSent SendMailUsingTLS(const std::string& addr, const PlainCredentials* auth, const std::string& from,
                          const std::string& to, std::string_view msg, SmtpFailure* failure,
                          const SmtpOptions& options) {
  auto c = Dial(addr, failure, options);
  if (!c) return MailSent::No;
  // extension() hides a failed greeting, which then reads as "not offered"; mail() asks hello()
  // again and returns the stored failure.
  if (auth && c->extension("AUTH") && !c->auth(*auth, failure)) return MailSent::No;
  if (!c->mail(from, failure)) return MailSent::No;
  size_t start = 0;
  for (;;) {
    size_t semi = to.find(';', start);
    std::string piece = to.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    if (!c->rcpt(piece, failure)) {
      logLine(failure->text);
      return MailSent::No;
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return submit(*c, msg, failure);
}
