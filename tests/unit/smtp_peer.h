// A scripted SMTP peer for the SMTP client and mail channel tests: a thread
// on a loopback socket that answers each command with fixed lines, with TLS
// from the test CA; and the helpers that send one alert mail through it.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "channels/mail.h"
#include "transport/smtp_client.h"
#include "core/settings.h"

// A reply that makes the peer close the connection without answering.
inline constexpr const char* kHangUp = "<hang up>";

class ScriptedPeer {
 public:
  // Replies are keyed by the whole command line first, then by its verb
  // ("EHLO", "MAIL", "RCPT", "*", and "." for the end of data). An empty
  // reply means: never answer; kHangUp: close the connection.
  std::string greeting = "220 peer ESMTP";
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
  // How long the peer takes over the end of data before it replies: a
  // server that takes its time to take the message over.
  std::chrono::milliseconds endOfDataDelay{0};
  bool implicitTls = false;
  std::string certFile;  // certificate and key; the test CA's server file unless set

  // Filled by the peer; read them after finish().
  std::vector<std::string> commands;
  std::string data;
  bool connected = false;

  explicit ScriptedPeer(const char* ip = "127.0.0.1");
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  void start();
  void finish();

  int port = 0;

 private:
  int listenFd_ = -1;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string in_;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  void serve();
  void converse();
  bool readData();
  std::string replyFor(const std::string& line);
  bool acceptTls();
  bool send(const std::string& reply);
  bool readUntil(const std::string& marker, std::string* out);
};

// The account the mail settings log in with.
inline constexpr const char* kUser = "alert@example.com";
inline constexpr const char* kPassword = "s3cret-pw";

// "\0alert@example.com\0s3cret-pw" in Base64.
inline const std::string kAuthLine = "AUTH PLAIN AGFsZXJ0QGV4YW1wbGUuY29tAHMzY3JldC1wdw==";

using Lines = std::vector<std::string>;

// Plain: port 25 rules (STARTTLS when offered); Tls: TLS from the start.
enum class Flow { Plain, Tls };

// Mail settings that point at `peer` by `host`, with the test account.
Settings mailSettings(const ScriptedPeer& peer, const std::string& host = "127.0.0.1");

// Options that trust the test CA and treat `peer`'s port as the plain one
// in the Plain flow, with generous time-outs.
SmtpOptions testOptions(Flow flow, const ScriptedPeer& peer);

// The log lines written while `fn` runs, without their heads.
Lines logLinesOf(const std::function<void()>& fn);

// Runs the peer and sends one alert mail through it; returns the log lines
// of the send. Its outcome goes to `*delivery` when given.
Lines sendThrough(ScriptedPeer& peer, Flow flow, const std::string& content = "disk full",
                  const std::string& toUser = "", const std::string& host = "127.0.0.1",
                  const std::string& proxy = "", Delivery* delivery = nullptr);

// The verb of each command line.
Lines verbs(const Lines& commands);
