// The SMTP client and the mail channel against a scripted peer: a thread on a
// loopback socket that answers each command with fixed lines, with TLS from a
// test CA made at start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "channels/mail.h"
#include "channels/smtp_client.h"
#include "test_support.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Test certificates: a CA, a server certificate for the loopback names and
// one for a name no test connects to.

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

// Makes a certificate signed with SHA-256. Without an issuer it is self-signed: its own subject
// name becomes the issuer name and `key` signs it; otherwise the issuer's name and `issuerKey` are
// used. The caller owns the result and frees it with X509_free. The key stays the caller's, as the
// certificate takes its own reference.
X509* newCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const std::string& san,
              bool ca) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 stands for X.509 version 3, the version that allows the
  // extensions added below.
  X509_set_version(cert, 2);
  // Counts up across calls, so that the certificates of one issuer get different serial numbers:
  // the CA made first gets 1, the two server certificates 2 and 3.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // The validity is relative to now, from an hour ago to a day ahead, so the certificates never
  // expire in the source tree and are already valid when the handshake checks them.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  // Points into the certificate rather than to a copy, so the entry added next changes the subject
  // in place, and it must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  // CA:TRUE with keyCertSign lets a certificate act as the signer of others; a server certificate
  // is marked CA:FALSE. The alternative names are what the client's host check is matched against,
  // with separate kinds for DNS names and IP addresses.
  std::vector<std::pair<int, std::string>> exts = {{NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE"}};
  if (ca) exts.push_back({NID_key_usage, "critical,keyCertSign,cRLSign"});
  if (!san.empty()) exts.push_back({NID_subject_alt_name, san});
  for (auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    // X509_add_ext stores a copy, so the extension is still owned here and freed in each turn.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change would make it invalid.
  X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

// Writes the certificate, then the key, into one file, and skips whichever is null. The key is
// stored unencrypted, as no cipher is given, so the peer can load it without a passphrase.
void writePem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// The certificate files on disk, which exist as long as the object does. Both server certificates
// share one key and one CA, so a test that swaps them changes the names in the certificate and
// leaves the trust chain as it was.
struct TestPki {
  fs::path dir;
  std::string caFile, serverFile, otherNameFile;  // server files hold certificate and key

  TestPki() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/smtp-test-pki-XXXXXX";
    dir = mkdtemp(tmpl);
    EVP_PKEY* caKey = newKey();
    X509* ca = newCert("Kestrix SMTP Test CA", caKey, nullptr, nullptr, "", true);
    EVP_PKEY* key = newKey();
    // Tests connect mostly by address, and an address is matched against IP entries, not against
    // DNS names or the common name. Without the IP entries those handshakes would fail.
    X509* server = newCert("localhost", key, ca, caKey, "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2", false);
    X509* other = newCert("other.example", key, ca, caKey, "DNS:other.example", false);
    caFile = dir / "ca.pem";
    serverFile = dir / "server.pem";
    otherNameFile = dir / "other.pem";
    writePem(caFile, ca, nullptr);
    writePem(serverFile, server, key);
    writePem(otherNameFile, other, key);
    // Client and peer load what they need from the files, so the objects in memory can go as soon
    // as those are written.
    for (X509* c : {ca, server, other}) X509_free(c);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(key);
  }
  ~TestPki() { fs::remove_all(dir); }
};

// Built on the first call and removed at process exit, so all tests share one set of files and
// none of them may change it.
const TestPki& pki() {
  static TestPki p;
  return p;
}

// ---------------------------------------------------------------------------
// The scripted peer.

class ScriptedPeer {
 public:
  // Replies are keyed by the whole command line first, then by its verb
  // ("EHLO", "MAIL", "RCPT", "*", and "." for the end of data). An empty
  // reply means: never answer.
  std::string greeting = "220 peer ESMTP";
  // A test overrides single entries before it sends. The last line of a reply has no CRLF here
  // because send() adds it; the lines before it carry their own. The "*" entry answers a client
  // that cancels an AUTH exchange.
  std::map<std::string, std::string> replies = {
      {"EHLO", "250-peer\r\n250-STARTTLS\r\n250-8BITMIME\r\n250 AUTH PLAIN"},
      {"HELO", "250 peer"},
      {"STARTTLS", "220 ready"},
      {"AUTH", "235 accepted"},
      {"*", "501 aborted"},
      {"MAIL", "250 ok"},
      {"RCPT", "250 ok"},
      {"DATA", "354 go ahead"},
      {".", "250 queued"},
      {"QUIT", "221 bye"},
  };
  std::string ehloOverTls;  // when set, the EHLO reply once TLS runs
  bool implicitTls = false;
  std::string certFile = pki().serverFile;

  // Filled by the peer; read them after finish().
  std::vector<std::string> commands;
  // The message as it came over the wire: doubled dots and the end marker are still in it, since
  // readData() decodes nothing.
  std::string data;
  bool connected = false;

  // Binds to port 0, so the system picks a free port and parallel runs don't collide. The socket
  // listens before the constructor returns, so a client can connect even if the thread has not
  // reached accept yet.
  explicit ScriptedPeer(const char* ip = "127.0.0.1") {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa.sin_addr);
    bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(listenFd_, 4);
    socklen_t len = sizeof sa;
    // Reads back the port the system chose; `port` is therefore known before start(), and settings
    // can be built from it.
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  // The thread must be joined before the listening socket is closed, because serve() may still be
  // polling it. A finish() that the test already called does no harm: the thread is then no longer
  // joinable.
  ~ScriptedPeer() {
    finish();
    ::close(listenFd_);
  }
  void start() {
    thread_ = std::thread([this] { serve(); });
  }
  // The flag ends just the wait for a connection. A conversation under way runs on until the
  // client quits, disconnects or sends nothing for the receive time-out. The join is also what
  // lets the test read what the thread recorded.
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  int port = 0;

 private:
  int listenFd_ = -1;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string in_;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  void serve() {
    // Waits for the client up to a minute, or until the test is done.
    pollfd p{listenFd_, POLLIN, 0};
    // 1200 polls of 50 ms make the minute. The short steps let finish() be noticed within about 50
    // ms when no client comes.
    for (int i = 0; i < 1200 && !stop_ && poll(&p, 1, 50) == 0; ++i) {
    }
    // Nothing arrived before the time ran out or the test ended, so `connected` stays false.
    if (!(p.revents & POLLIN)) return;
    fd_ = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    connected = true;
    timeval tv{60, 0};  // bounds a client that stops sending
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // With implicit TLS the handshake comes before the greeting, otherwise the greeting goes out
    // in the clear. An empty greeting is not sent, and the peer goes straight to reading commands.
    if ((!implicitTls || acceptTls()) && (greeting.empty() || send(greeting))) converse();
    // SSL_set_fd does not hand over the descriptor, so freeing the session leaves the socket open
    // and it is closed separately.
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }

  // Handles one line per turn and records it before looking up the reply, so that commands left
  // unanswered or refused show up in `commands` too. Ends at QUIT, or when reading, sending or a
  // handshake fails.
  void converse() {
    std::string line;
    while (readUntil("\r\n", &line)) {
      line.resize(line.size() - 2);
      commands.push_back(line);
      std::string reply = replyFor(line);
      // The client is left waiting while the peer goes on reading; the next read returns when the
      // client sends more or gives up and closes.
      if (reply.empty()) continue;
      if (!send(reply)) return;
      // The replies that let a client go on start with 2 or 3, such as 220 to STARTTLS and 354 to
      // DATA. After a refusal like 554 the peer stays in command mode and takes the next line as a
      // command.
      bool positive = reply[0] == '2' || reply[0] == '3';
      if (line == "DATA" && positive && !readData()) return;
      // The reply to STARTTLS still goes out in the clear; the handshake may begin only after it,
      // as the client waits for it.
      if (line == "STARTTLS" && positive && !acceptTls()) return;
      if (line == "QUIT") return;
    }
  }

  // Returns false when the conversation must end: the connection broke or the reply could not be
  // sent. A withheld reply counts as true, so the peer keeps reading.
  bool readData() {
    if (!readUntil("\r\n.\r\n", &data)) return false;
    std::string reply = replyFor(".");
    return reply.empty() || send(reply);
  }

  // The most specific entry wins. With a key "RCPT TO:<b@y>", that recipient gets its own reply
  // while others fall back to "RCPT". `ehloOverTls` comes before both, but only once a TLS session
  // exists.
  std::string replyFor(const std::string& line) {
    if (ssl_ && !ehloOverTls.empty() && line.starts_with("EHLO ")) return ehloOverTls;
    if (auto it = replies.find(line); it != replies.end()) return it->second;
    // Cuts at the first space or colon: "MAIL FROM:<a@x>" gives "MAIL". A line without either,
    // such as "QUIT", is its own verb.
    std::string verb = line.substr(0, line.find_first_of(" :"));
    if (auto it = replies.find(verb); it != replies.end()) return it->second;
    return "500 unknown command";
  }

  bool acceptTls() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, certFile.c_str(), SSL_FILETYPE_PEM);
    ssl_ = SSL_new(ctx);
    // The session holds its own reference to the context, so this one can be dropped at once.
    SSL_CTX_free(ctx);
    SSL_set_fd(ssl_, fd_);
    // Bytes buffered in the clear must not be taken for input of the TLS session.
    in_.clear();
    // Only 1 means a finished handshake. On failure, as when the client rejects the certificate,
    // the conversation ends and serve() frees the session.
    return SSL_accept(ssl_) == 1;
  }

  bool send(const std::string& reply) {
    std::string bytes = reply + "\r\n";
    if (ssl_) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
    // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE and end the
    // whole test process instead of returning an error.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Gives back the bytes up to and including the marker; converse() cuts the CRLF off itself. What
  // follows stays in `in_` for the next call: if "A\r\nB\r\n" arrives in one piece, the first call
  // yields "A\r\n" and the second "B\r\n" without reading.
  bool readUntil(const std::string& marker, std::string* out) {
    for (;;) {
      if (size_t at = in_.find(marker); at != std::string::npos) {
        out->assign(in_, 0, at + marker.size());
        in_.erase(0, at + marker.size());
        return true;
      }
      char buf[4096];
      int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(recv(fd_, buf, sizeof buf, 0));
      // Zero is a closed connection, less is an error or the receive time-out; a partial line is
      // dropped in each case.
      if (n <= 0) return false;
      in_.append(buf, static_cast<size_t>(n));
    }
  }
};

// ---------------------------------------------------------------------------
// Running the channel.

constexpr const char* kUser = "alert@example.com";
constexpr const char* kPassword = "s3cret-pw";

// "\0alert@example.com\0s3cret-pw" in Base64.
const std::string kAuthLine = "AUTH PLAIN AGFsZXJ0QGV4YW1wbGUuY29tAHMzY3JldC1wdw==";

// The choice has to reach both sides: sendThrough() sets the peer's implicit TLS from it, and
// testOptions() sets the client's plain port.
enum class Flow { Plain, Tls };

Settings mailSettings(const ScriptedPeer& peer, const std::string& host = "127.0.0.1") {
  Settings s;
  s.smtpHost = host;
  s.smtpPort = std::to_string(peer.port);
  s.smtpUsername = kUser;
  s.smtpPassword = kPassword;
  s.smtpToUser = "ops@example.com";
  return s;
}

SmtpOptions testOptions(Flow flow, const ScriptedPeer& peer) {
  SmtpOptions o;
  o.caFile = pki().caFile;
  // The plain rules apply to the port named here. For the Tls flow it stays at 25, which differs
  // from the port the system gave the peer.
  o.plainPort = flow == Flow::Plain ? std::to_string(peer.port) : "25";
  // Generous: the peer answers at once, but a busy machine may be slow.
  o.connectTimeout = std::chrono::seconds(30);
  o.replyTimeout = std::chrono::seconds(30);
  return o;
}

// The log lines written while `fn` runs, without their heads.
template <typename F>
std::vector<std::string> logLinesOf(F fn) {
  CapturedLog log;
  fn();
  std::string out = log.text();
  std::vector<std::string> lines;
  // Matches the tag, date, time and source position, which change from run to run, so that tests
  // can compare bare messages.
  std::regex head(R"(^\[kestrix-msg\]\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S+:\d+: )");
  size_t start = 0;
  // Splits at LF. A message with a line break inside becomes two entries, of which just the first
  // had a head to strip; text after the last LF is left out.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(std::regex_replace(out.substr(start, nl - start), head, ""));
  return lines;
}

// The peer is finished before this returns, so `commands`, `data` and `connected` are complete
// when the test looks at them.
std::vector<std::string> sendThrough(ScriptedPeer& peer, Flow flow, const std::string& content = "disk full",
                                     const std::string& toUser = "", const std::string& host = "127.0.0.1",
                                     const std::string& proxy = "") {
  // Keeps implicit TLS on when the test had already asked for it.
  peer.implicitTls = peer.implicitTls || flow == Flow::Tls;
  peer.start();
  Settings s = mailSettings(peer, host);
  auto lines = logLinesOf([&] { sendAlertMail(s, content, toUser, proxy, testOptions(flow, peer)); });
  peer.finish();
  return lines;
}

std::vector<std::string> verbs(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(c.substr(0, c.find_first_of(" :")));
  return out;
}

using Lines = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Reply parsing, extensions, dot-stuffing.

TEST(SmtpReplyParsing, LinesMakeRepliesOrFailures) {
  struct Case {
    std::vector<std::string> lines;
    ReplyLine result;  // of the last line
    int code;
    std::string text;
    std::string error;
  };
  // A code alone, with or without a space behind it, is a whole reply with empty text. A dash
  // announces more lines. A code below 100 such as 099 is malformed despite its three digits, and
  // so is a line whose code differs from the first line's.
  const Case cases[] = {
      {{"220 mail.example.com ESMTP"}, ReplyLine::Last, 220, "mail.example.com ESMTP", ""},
      {{"250-first", "250-second", "250 third"}, ReplyLine::Last, 250, "first\nsecond\nthird", ""},
      {{"250-first"}, ReplyLine::More, 250, "first", ""},
      {{"250"}, ReplyLine::Last, 250, "", ""},
      {{"354 "}, ReplyLine::Last, 354, "", ""},
      {{""}, ReplyLine::Malformed, 0, "", "smtp: malformed reply line: "},
      {{"25"}, ReplyLine::Malformed, 0, "", "smtp: malformed reply line: 25"},
      {{"abc text"}, ReplyLine::Malformed, 0, "", "smtp: malformed reply line: abc text"},
      {{"250x text"}, ReplyLine::Malformed, 0, "", "smtp: malformed reply line: 250x text"},
      {{"099 low"}, ReplyLine::Malformed, 0, "", "smtp: malformed reply line: 099 low"},
      {{"250-first", "550 other"}, ReplyLine::Malformed, 250, "first", "smtp: reply line with code 550 inside a reply with code 250"},
  };
  for (const Case& c : cases) {
    SmtpReply reply;
    std::string err;
    ReplyLine result = ReplyLine::Malformed;
    // The flag marks the first line, which starts the reply and sets its code; later lines have to
    // repeat that code.
    for (size_t i = 0; i < c.lines.size(); ++i) result = addReplyLine(c.lines[i], i == 0, &reply, &err);
    SCOPED_TRACE(c.lines.back());
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(err, c.error);
    if (result != ReplyLine::Malformed) {
      EXPECT_EQ(reply.code, c.code);
      EXPECT_EQ(reply.text, c.text);
    }
  }
}

// The first line is the server's greeting and is skipped. Names are split from parameters at the
// first space and keep their case, so "AUTH" and "auth" are two entries.
TEST(SmtpReplyParsing, ExtensionsComeFromLinesAfterTheFirst) {
  auto ext = parseExtensions("mail.example.com greets localhost\nAUTH PLAIN LOGIN\n8BITMIME\nSIZE 1000\nauth x");
  std::map<std::string, std::string> want = {
      {"AUTH", "PLAIN LOGIN"}, {"8BITMIME", ""}, {"SIZE", "1000"}, {"auth", "x"}};
  EXPECT_EQ(ext, want);
  EXPECT_TRUE(parseExtensions("only the greeting line").empty());
}

TEST(SmtpDotStuffing, BareLineFeedsLeadingDotsAndTheEndMarker) {
  struct Case {
    std::string msg, wire;
  };
  // Bare LF becomes CRLF and a dot at the start of a line is doubled, so no line of text can look
  // like the end marker: "x\n.\ny" is sent with ".." in the middle. A missing final line break is
  // added, and a lone CR at the end is completed with LF, not followed by a second CR.
  const Case cases[] = {
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"a\r\nb", "a\r\nb\r\n.\r\n"},
      {"a\nb\n", "a\r\nb\r\n.\r\n"},
      {".hidden\r\n", "..hidden\r\n.\r\n"},
      {"x\n.\ny", "x\r\n..\r\ny\r\n.\r\n"},
      {"x\r\n..two", "x\r\n...two\r\n.\r\n"},
      {"mid.dot", "mid.dot\r\n.\r\n"},
      {"ends in CR\r", "ends in CR\r\n.\r\n"},
      {"", "\r\n.\r\n"},
      {"中文\n告警", "中文\r\n告警\r\n.\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(dotStuff(c.msg), c.wire) << c.msg;
}

// A line break inside an address would end the command there and make the server read the rest as
// a command of its own, as in the first bad value.
TEST(SmtpLines, CrOrLfInAnAddressIsRefused) {
  std::string err;
  EXPECT_TRUE(validateLine("a@x;b@y", &err));
  for (const char* bad : {"a@x\r\nRCPT TO:<b@y>", "a@x\n", "\ra@x"}) {
    EXPECT_FALSE(validateLine(bad, &err));
    EXPECT_EQ(err, "smtp: A line must not contain CR or LF");
  }
}

// ---------------------------------------------------------------------------
// The message builders.

TEST(MailMessage, SubjectAndSignatureDefaults) {
  struct Case {
    std::string prefix, suffix, subject, signature;
  };
  // The prefix alone decides. If it is empty, subject and signature both take the defaults, even
  // when a suffix is set, as in the second case. If it is set, the suffix is used as it is, and
  // may be empty.
  const Case cases[] = {
      {"", "", "[KESTRIX] 监测平台告警", "KESTRIX敬上"},
      {"", "Ops team", "[KESTRIX] 监测平台告警", "KESTRIX敬上"},
      {"【生产】 告警", "", "【生产】 告警", ""},
      {"Alert", "Ops team", "Alert", "Ops team"},
  };
  for (const Case& c : cases) {
    Settings s;
    s.mailTitlePrefix = c.prefix;
    s.mailContentSuffix = c.suffix;
    MailSubject m = mailSubject(s);
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(m.signature, c.signature);
  }
}

// The expected text comes from the same instant through localtime_r, so the test holds in whatever
// zone the machine runs.
TEST(MailMessage, TimeStampIsLocalTime) {
  std::time_t when = 1700000000;
  struct tm tm;
  localtime_r(&when, &tm);
  char want[32];
  strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_EQ(mailTimeStr(when), want);
  EXPECT_EQ(mailContentSuffix("2024-01-02 03:04:05", "Ops"), "<p><p><p>2024-01-02 03:04:05<p><p><p>Ops");
}

TEST(MailMessage, BothFormatsByteForByte) {
  struct Case {
    std::string to, subject, body, plain, html;
  };
  // The formats differ in small ways that must stay: the plain one has a space after "Subject:"
  // and ends in CRLF, the HTML one has neither. Bare LF and leading dots in the body pass
  // unchanged, since dotStuff() treats them later.
  const Case cases[] = {
      {"ops@example.com", "Alert", "x<p><p><p>T<p><p><p>S",
       "From:<a@b>\r\nTo:ops@example.com\r\nSubject: Alert\r\n\r\nx<p><p><p>T<p><p><p>S\r\n",
       "From:<a@b>\r\nTo:ops@example.com\r\nSubject:Alert\r\nContent-Type:text/html;charset=UTF-8\r\n\r\n"
       "x<p><p><p>T<p><p><p>S"},
      {"a@x;b@y", "[KESTRIX] 监测平台告警", "磁盘\n.满",
       "From:<a@b>\r\nTo:a@x;b@y\r\nSubject: [KESTRIX] 监测平台告警\r\n\r\n磁盘\n.满\r\n",
       "From:<a@b>\r\nTo:a@x;b@y\r\nSubject:[KESTRIX] 监测平台告警\r\nContent-Type:text/html;charset=UTF-8\r\n\r\n"
       "磁盘\n.满"},
      {"", "", "", "From:<a@b>\r\nTo:\r\nSubject: \r\n\r\n\r\n",
       "From:<a@b>\r\nTo:\r\nSubject:\r\nContent-Type:text/html;charset=UTF-8\r\n\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plainMailMessage("a@b", c.to, c.subject, c.body), c.plain);
    EXPECT_EQ(htmlMailMessage("a@b", c.to, c.subject, c.body), c.html);
  }
}

// ---------------------------------------------------------------------------
// Dialogues.

TEST(SmtpPlainFlow, StartTlsThenLoginAndOneRecipientLine) {
  ScriptedPeer peer;
  // The login and MAIL FROM follow the extensions of the second EHLO.
  peer.replies["EHLO"] = "250-peer\r\n250-STARTTLS\r\n250 8BITMIME";
  peer.ehloOverTls = "250-peer\r\n250 AUTH PLAIN";
  auto lines = sendThrough(peer, Flow::Plain, "line one\n.dot line", "a@x;b@y");
  EXPECT_EQ(lines, Lines{});
  // MAIL FROM has no BODY parameter, because 8BITMIME was offered only before TLS. Both recipients
  // share one RCPT line, as this flow does not split the list.
  EXPECT_EQ(peer.commands, (Lines{"EHLO localhost", "STARTTLS", "EHLO localhost", kAuthLine, "MAIL FROM:<alert@example.com>",
                                  "RCPT TO:<a@x;b@y>", "DATA", "QUIT"}));
  // The time varies, so a pattern stands in for it. The second line arrives as "..dot line"
  // because the peer keeps the stuffed form.
  std::regex body(
      "From:<alert@example\\.com>\r\nTo:a@x;b@y\r\nSubject: \\[KESTRIX\\] 监测平台告警\r\n\r\n"
      "line one\r\n\\.\\.dot line<p><p><p>\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d<p><p><p>KESTRIX敬上\r\n\\.\r\n");
  EXPECT_TRUE(std::regex_match(peer.data, body)) << peer.data;
}

TEST(SmtpPlainFlow, EightBitAndUtf8AreAskedForWhenOffered) {
  ScriptedPeer peer;
  peer.replies["EHLO"] = "250-peer\r\n250-SMTPUTF8\r\n250-8BITMIME\r\n250 AUTH PLAIN";
  EXPECT_EQ(sendThrough(peer, Flow::Plain), Lines{});
  // Index 2 follows EHLO and AUTH, as this peer offers no STARTTLS.
  EXPECT_EQ(peer.commands.at(2), "MAIL FROM:<alert@example.com> BODY=8BITMIME SMTPUTF8");
}

// HELO brings no extension list, so the client neither logs in nor starts TLS, and MAIL FROM
// carries no parameters.
TEST(SmtpPlainFlow, EhloRefusedHeloAcceptedSendsWithoutLogin) {
  ScriptedPeer peer;
  peer.replies["EHLO"] = "502 command not implemented";
  EXPECT_EQ(sendThrough(peer, Flow::Plain), Lines{});
  EXPECT_EQ(verbs(peer.commands), (Lines{"EHLO", "HELO", "MAIL", "RCPT", "DATA", "QUIT"}));
  EXPECT_EQ(peer.commands.at(2), "MAIL FROM:<alert@example.com>");
  EXPECT_THAT(peer.data, HasSubstr("disk full"));
}

// Refusals before anything is submitted: what the server or the client
// refuses, the commands that reach the server, and the one log line.
TEST(SmtpPlainFlow, LoginRefusals) {
  struct Case {
    const char* name;
    const char* host;  // the peer listens here; also smtpHost
    std::string ehlo, auth;
    Lines verbs;
    std::string log;
  };
  const Case cases[] = {
      {"no AUTH offered", "127.0.0.1", "250-peer\r\n250 8BITMIME", "", {"EHLO"},
       "failed to send email: smtp: server doesn't support AUTH"},
      {"no STARTTLS, host not local", "127.0.0.2", "250-peer\r\n250 AUTH PLAIN", "", {"EHLO", "QUIT"},
       "failed to send email: unencrypted connection"},
      {"challenge", "127.0.0.1", "250-peer\r\n250 AUTH PLAIN", "334 ", {"EHLO", "AUTH", "*", "QUIT"},
       "failed to send email: unexpected server challenge"},
      {"challenge not Base64", "127.0.0.1", "250-peer\r\n250 AUTH PLAIN", "334 ab!d", {"EHLO", "AUTH", "*", "QUIT"},
       "failed to send email: illegal base64 data at input byte 2"},
      {"refused", "127.0.0.1", "250-peer\r\n250 AUTH PLAIN", "535-5.7.8 bad\r\n535 credentials",
       {"EHLO", "AUTH", "*", "QUIT"}, "failed to send email: 535 5.7.8 bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.host);
    peer.replies["EHLO"] = c.ehlo;
    // An empty `auth` keeps the accepting default, so those cases fail for the reason they name
    // and not because of the AUTH reply.
    if (!c.auth.empty()) peer.replies["AUTH"] = c.auth;
    // A reply of several lines is logged with its lines joined by LF.
    EXPECT_EQ(sendThrough(peer, Flow::Plain, "x", "", c.host).at(0), c.log);
    EXPECT_EQ(verbs(peer.commands), c.verbs);
  }
}

TEST(SmtpPlainFlow, CredentialsBoundToAnotherHostAreNotSent) {
  ScriptedPeer peer;
  peer.replies["EHLO"] = "250-peer\r\n250 AUTH PLAIN";
  peer.start();
  PlainCredentials auth{"", kUser, kPassword, "mail.example.com"};
  std::string err;
  // Called directly, without the mail channel, to pass credentials whose host differs from the one
  // connected to.
  EXPECT_FALSE(SendMailPlain("127.0.0.1:" + std::to_string(peer.port), &auth, kUser, {"a@x"}, "m", &err,
                             testOptions(Flow::Plain, peer)));
  peer.finish();
  EXPECT_EQ(err, "wrong host name");
  EXPECT_EQ(verbs(peer.commands), (Lines{"EHLO", "QUIT"}));
}

// Refusals after login; "" is a success. A refused QUIT is logged although
// the message was accepted.
TEST(SmtpPlainFlow, ReplyCodesOfTheSubmission) {
  struct Case {
    std::string key, reply;
    Lines log;
  };
  // For RCPT, 251 and 259 are accepted as well as 250. The 553 reply has two lines and so gives
  // two log entries, the second without the prefix.
  const Case cases[] = {
      {"RCPT", "251 will forward", {}},
      {"RCPT", "259 odd but accepted", {}},
      {"RCPT", "550 no such user", {"failed to send email: 550 no such user"}},
      {"MAIL", "553-5.1.8 sender\r\n553 refused", {"failed to send email: 553 5.1.8 sender", "refused"}},
      {"DATA", "554 no data", {"failed to send email: 554 no data"}},
      {".", "552 too big", {"failed to send email: 552 too big"}},
      {"QUIT", "500 what", {"failed to send email: 500 what"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.reply);
    ScriptedPeer peer;
    peer.replies["EHLO"] = "250-peer\r\n250 AUTH PLAIN";
    peer.replies[c.key] = c.reply;
    EXPECT_EQ(sendThrough(peer, Flow::Plain), c.log);
  }
}

TEST(SmtpPlainFlow, CrLfInTheRecipientFailsBeforeConnecting) {
  ScriptedPeer peer;
  auto lines = sendThrough(peer, Flow::Plain, "x", "a@x\r\nRCPT TO:<evil@y>");
  EXPECT_EQ(lines, Lines{"failed to send email: smtp: A line must not contain CR or LF"});
  // The address is checked before the client connects, so the peer's wait ends through finish()
  // and not through a connection.
  EXPECT_FALSE(peer.connected);
}

TEST(SmtpPlainFlow, ServerThatStopsAnsweringFailsByTheReplyTimeOut) {
  ScriptedPeer peer;
  peer.replies["EHLO"] = "250-peer\r\n250 AUTH PLAIN";
  peer.replies["MAIL"] = "";
  peer.start();
  Settings s = mailSettings(peer);
  SmtpOptions o = testOptions(Flow::Plain, peer);
  // Short so that the test ends soon; the expected message quotes this value. Once the client
  // gives up and closes, the peer's read fails and finish() can join.
  o.replyTimeout = std::chrono::seconds(1);
  auto lines = logLinesOf([&] { sendAlertMail(s, "x", "", "", o); });
  peer.finish();
  EXPECT_EQ(lines, Lines{"failed to send email: smtp: timed out after 1 s waiting for the reply to MAIL FROM"});
}

TEST(SmtpTlsFlow, ImplicitTlsSplitsRecipients) {
  ScriptedPeer peer;
  peer.replies["EHLO"] = "250-peer\r\n250 AUTH PLAIN";
  auto lines = sendThrough(peer, Flow::Tls, "x\ny", "a@x; b@y;");
  EXPECT_EQ(lines, Lines{});
  // The list is split at each semicolon, with nothing trimmed or dropped: "a@x; b@y;" gives "a@x",
  // " b@y" and an empty address. The To header keeps the list as written.
  EXPECT_EQ(peer.commands, (Lines{"EHLO localhost", kAuthLine, "MAIL FROM:<alert@example.com>", "RCPT TO:<a@x>",
                                  "RCPT TO:< b@y>", "RCPT TO:<>", "DATA", "QUIT"}));
  std::regex body(
      "From:<alert@example\\.com>\r\nTo:a@x; b@y;\r\nSubject:\\[KESTRIX\\] 监测平台告警\r\n"
      "Content-Type:text/html;charset=UTF-8\r\n\r\nx\r\ny<p><p><p>[-0-9: ]{19}<p><p><p>KESTRIX敬上\r\n\\.\r\n");
  EXPECT_TRUE(std::regex_match(peer.data, body)) << peer.data;
}

// Unlike the plain flow, which fails when AUTH is not offered, this one goes on without a login.
TEST(SmtpTlsFlow, NoAuthOfferedSendsWithoutLogin) {
  ScriptedPeer peer;
  peer.replies["EHLO"] = "250-peer\r\n250 8BITMIME";
  EXPECT_EQ(sendThrough(peer, Flow::Tls), Lines{});
  EXPECT_EQ(verbs(peer.commands), (Lines{"EHLO", "MAIL", "RCPT", "DATA", "QUIT"}));
}

TEST(SmtpTlsFlow, RefusedRecipientIsLoggedTwiceAndStopsTheSend) {
  ScriptedPeer peer;
  // A whole-line key, so a@x is still accepted through the "RCPT" entry. The send stops at b@y:
  // c@z is never named, and neither DATA nor QUIT follows.
  peer.replies["RCPT TO:<b@y>"] = "550 5.1.1 no such user";
  auto lines = sendThrough(peer, Flow::Tls, "x", "a@x;b@y;c@z");
  EXPECT_EQ(lines, (Lines{"550 5.1.1 no such user", "550 5.1.1 no such user"}));
  EXPECT_EQ(verbs(peer.commands), (Lines{"EHLO", "AUTH", "MAIL", "RCPT", "RCPT"}));
}

TEST(SmtpTlsFlow, GreetingRefusedIsLoggedAlone) {
  ScriptedPeer peer;
  peer.greeting = "554 go away";
  EXPECT_EQ(sendThrough(peer, Flow::Tls), Lines{"554 go away"});
}

// A certificate that names another host fails the handshake in both flows.
TEST(SmtpCertificates, AnotherNameFailsTheHandshake) {
  for (Flow flow : {Flow::Plain, Flow::Tls}) {
    ScriptedPeer peer;
    // Signed by the same trusted CA, so the name is the one thing that can make verification fail.
    peer.certFile = pki().otherNameFile;
    auto lines = sendThrough(peer, flow);
    ASSERT_EQ(lines.size(), 1u);
    std::string want = "smtp: TLS handshake with 127.0.0.1: certificate verify failed: ";
    if (flow == Flow::Plain) want = "failed to send email: " + want;
    // Compares the start only, because the reason after it is worded by the TLS library.
    EXPECT_EQ(lines[0].rfind(want, 0), 0u) << lines[0];
    EXPECT_THAT(peer.commands, Not(::testing::Contains(::testing::StartsWith("AUTH"))));
  }
}

TEST(SmtpCertificates, UnknownCaFailsTheHandshake) {
  ScriptedPeer peer;
  peer.start();
  Settings s = mailSettings(peer);
  SmtpOptions o = testOptions(Flow::Tls, peer);
  o.caFile = pki().serverFile;  // trusts a leaf, not the CA that signed it
  peer.implicitTls = true;
  auto lines = logLinesOf([&] { sendAlertMail(s, "x", "", "", o); });
  peer.finish();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("certificate verify failed"));
}

// "localhost" is matched against the DNS entry of the server certificate, while the tests that use
// an address rely on its IP entries.
TEST(SmtpCertificates, ALocalHostNameIsVerifiedAsAName) {
  ScriptedPeer peer;
  EXPECT_EQ(sendThrough(peer, Flow::Tls, "x", "", "localhost"), Lines{});
  EXPECT_EQ(verbs(peer.commands).front(), "EHLO");
}

TEST(MailEnvironment, ProxySettingReachesTheEnvironmentOnly) {
  // Cleared first, so that the checks below see what these sends do and not what the caller's
  // environment held.
  unsetenv("HTTP_PROXY");
  unsetenv("HTTPS_PROXY");
  ScriptedPeer quiet;
  sendThrough(quiet, Flow::Tls);
  EXPECT_EQ(std::getenv("HTTP_PROXY"), nullptr);

  ScriptedPeer peer;
  const std::string proxy = "http://127.0.0.1:9";  // nothing listens; the mail goes direct
  EXPECT_EQ(sendThrough(peer, Flow::Tls, "x", "", "127.0.0.1", proxy), Lines{});
  ASSERT_NE(std::getenv("HTTP_PROXY"), nullptr);
  ASSERT_NE(std::getenv("HTTPS_PROXY"), nullptr);
  EXPECT_EQ(std::string(std::getenv("HTTP_PROXY")), proxy);
  EXPECT_EQ(std::string(std::getenv("HTTPS_PROXY")), proxy);
  EXPECT_EQ(verbs(peer.commands).back(), "QUIT");
}

TEST(MailSecrets, PasswordNeverReachesTheLog) {
  ScriptedPeer peer;
  peer.replies["AUTH"] = "535 bad credentials";
  peer.replies["EHLO"] = "250-peer\r\n250 AUTH PLAIN";
  auto lines = sendThrough(peer, Flow::Tls);
  ASSERT_EQ(lines, Lines{"535 bad credentials"});
  for (const auto& l : lines) {
    EXPECT_THAT(l, Not(HasSubstr(kPassword)));
    // The start of the encoded credentials in kAuthLine, as the password could also leak in its
    // Base64 form.
    EXPECT_THAT(l, Not(HasSubstr("AGFsZXJ0")));
  }
}

}  // namespace
