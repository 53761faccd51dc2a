/*
 * Plays the server side of an SMTP dialogue from a table of replies on a loopback socket, and runs
 * the mail channel against it. A thread accepts one client, answers its lines by lookup and
 * records commands and message data, with TLS from the start or after STARTTLS. Nothing locks
 * these records, so they are read after finish(), which joins the thread. sendThrough puts the
 * steps together and returns the captured log lines.
 */
#include "smtp_peer.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "loopback.h"
#include "test_pki.h"
#include "test_support.h"

// ---- the peer -------------------------------------------------------------

ScriptedPeer::ScriptedPeer(const char* ip) : certFile(TestPki::get().serverFile) {
  listenFd_ = listenLoopback(&port, ip);
}

ScriptedPeer::~ScriptedPeer() {
  finish();
  ::close(listenFd_);
}

void ScriptedPeer::start() {
  thread_ = std::thread([this] { serve(); });
}

void ScriptedPeer::finish() {
  // Ends the wait for a client that never came; a session under way runs on until the client
  // leaves. The joinable check lets the destructor call this a second time.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void ScriptedPeer::serve() {
  // Waits for the client up to a minute, or until the test is done.
  pollfd p{listenFd_, POLLIN, 0};
  // 1200 rounds of 50 ms make the minute, and the short rounds let a stop be noticed quickly.
  for (int i = 0; i < 1200 && !stop_ && poll(&p, 1, 50) == 0; ++i) {
  }
  if (!(p.revents & POLLIN)) return;
  fd_ = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  connected = true;
  timeval tv{60, 0};  // bounds a client that stops sending
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // With implicit TLS the handshake has to come before the greeting. An empty greeting sends
  // nothing but still opens the dialogue.
  if ((!implicitTls || acceptTls()) && (greeting.empty() || send(greeting))) converse();
  if (ssl_) SSL_free(ssl_);
  ::close(fd_);
}

void ScriptedPeer::converse() {
  std::string line;
  while (readUntil("\r\n", &line)) {
    line.resize(line.size() - 2);
    commands.push_back(line);
    std::string reply = replyFor(line);
    // Reads on without answering, which is how a test stages a time-out.
    if (reply.empty()) continue;
    if (reply == kHangUp || !send(reply)) return;
    bool positive = reply[0] == '2' || reply[0] == '3';
    // Follows the sent reply, since the client waits for it before sending data. After a refused
    // DATA the loop goes on with commands.
    if (line == "DATA" && positive && !readData()) return;
    if (line == "STARTTLS" && positive && !acceptTls()) return;
    if (line == "QUIT") return;
  }
}

bool ScriptedPeer::readData() {
  if (!readUntil("\r\n.\r\n", &data)) return false;
  std::this_thread::sleep_for(endOfDataDelay);
  std::string reply = replyFor(".");
  if (reply == kHangUp) return false;
  return reply.empty() || send(reply);
}

std::string ScriptedPeer::replyFor(const std::string& line) {
  // The order decides: the EHLO reply for TLS first, then the whole line, then the verb, so "RCPT
  // TO:<b@y>" wins over "RCPT".
  if (ssl_ && !ehloOverTls.empty() && line.starts_with("EHLO ")) return ehloOverTls;
  if (auto it = replies.find(line); it != replies.end()) return it->second;
  std::string verb = line.substr(0, line.find_first_of(" :"));
  if (auto it = replies.find(verb); it != replies.end()) return it->second;
  return "500 unknown command";
}

bool ScriptedPeer::acceptTls() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, certFile.c_str(), SSL_FILETYPE_PEM);
  ssl_ = SSL_new(ctx);
  // The session holds its own reference to the context.
  SSL_CTX_free(ctx);
  SSL_set_fd(ssl_, fd_);
  // Drops bytes that arrived before the handshake, so they cannot pass as commands of the
  // encrypted session.
  in_.clear();
  return SSL_accept(ssl_) == 1;
}

bool ScriptedPeer::send(const std::string& reply) {
  std::string bytes = reply + "\r\n";
  if (ssl_) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool ScriptedPeer::readUntil(const std::string& marker, std::string* out) {
  for (;;) {
    // Searched before reading, because one read may bring several lines; what follows the marker
    // stays for the next call.
    if (size_t at = in_.find(marker); at != std::string::npos) {
      out->assign(in_, 0, at + marker.size());
      in_.erase(0, at + marker.size());
      return true;
    }
    char buf[4096];
    int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(recv(fd_, buf, sizeof buf, 0));
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
  }
}

// ---- running the channel --------------------------------------------------

Settings mailSettings(const ScriptedPeer& peer, const std::string& host) {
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
  o.caFile = TestPki::get().caFile;
  // The flow is selected by this port: it equals the peer's for the plain flow.
  o.plainPort = flow == Flow::Plain ? std::to_string(peer.port) : "25";
  // Generous: the peer answers at once, but a busy machine may be slow.
  o.connectTimeout = std::chrono::seconds(30);
  o.replyTimeout = std::chrono::seconds(30);
  return o;
}

Lines logLinesOf(const std::function<void()>& fn) {
  CapturedLog log;
  fn();
  // Strips the time and source position, which vary between runs.
  static const std::regex head(R"(^\[kestrix-msg\]\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S+:\d+: )");
  Lines lines;
  for (const std::string& line : log.lines()) lines.push_back(std::regex_replace(line, head, ""));
  return lines;
}

Lines sendThrough(ScriptedPeer& peer, Flow flow, const std::string& content, const std::string& toUser,
                  const std::string& host, const std::string& proxy, Delivery* delivery) {
  peer.implicitTls = peer.implicitTls || flow == Flow::Tls;
  peer.start();
  Settings s = mailSettings(peer, host);
  Delivery outcome;
  Lines lines = logLinesOf([&] { outcome = sendAlertMail(s, content, toUser, proxy, testOptions(flow, peer)); });
  peer.finish();
  if (delivery) *delivery = outcome;
  return lines;
}

Lines verbs(const Lines& commands) {
  Lines out;
  for (const auto& c : commands) out.push_back(c.substr(0, c.find_first_of(" :")));
  return out;
}
