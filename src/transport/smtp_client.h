// The SMTP client of the e-mail channel: plain connections upgraded with
// STARTTLS, connections that run TLS from the first byte, EHLO with HELO
// fall-back, PLAIN authentication and dot-stuffed DATA, on blocking sockets
// and OpenSSL. Every failure comes back in `*failure`: its kind, for the
// caller to decide on, and its text, for the log.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/smtp_connection.h"

// Credentials for PLAIN authentication, bound to the server `host`.
struct PlainCredentials {
  std::string identity;
  std::string username;
  std::string password;
  std::string host;
};

// The extensions of an EHLO reply text: every line after the first, keyword
// up to the first blank, parameter the rest.
std::map<std::string, std::string> parseExtensions(const std::string& ehloText);

// The message bytes as they go on the wire after DATA: bare LF sent as CR LF,
// a leading "." doubled, the last line ended, then the end marker.
std::string dotStuff(std::string_view msg);

// Fails with "smtp: A line must not contain CR or LF" when `line` holds either.
bool validateLine(std::string_view line, std::string* err);

// The step that failure texts name when the reply to the end of the
// message fails; a time-out there leaves open whether the server took it,
// and its failure says so with `endOfData`.
inline constexpr std::string_view kEndOfDataReply = "the reply to the end of data";

// How far one send got.
enum class MailSent {
  No,          // the server did not take the message; `*failure` says why
  Taken,       // the server took the message and the session ended cleanly
  QuitFailed,  // the server took the message (250 to its end); QUIT failed as `*failure` says
};

// The state of one SMTP client connection. Closed by its destructor.
class SmtpClient {
 public:
  ~SmtpClient();
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  // Connects to `addr` ("host:port") without encryption and reads the greeting.
  static std::unique_ptr<SmtpClient> connectPlain(const std::string& addr, const SmtpOptions& options,
                                                  SmtpFailure* failure);
  // Connects to `addr`, runs the TLS handshake at once and reads the greeting.
  static std::unique_ptr<SmtpClient> connectTls(const std::string& addr, const SmtpOptions& options,
                                                SmtpFailure* failure);

  // EHLO with HELO fall-back, once per client; later calls give its outcome.
  bool hello(SmtpFailure* failure);
  // Whether the EHLO reply listed `keyword` (runs the hello step).
  bool extension(const std::string& keyword);
  // STARTTLS, the handshake against the server name, and a second EHLO.
  bool startTls(SmtpFailure* failure);
  bool auth(const PlainCredentials& credentials, SmtpFailure* failure);
  bool mail(const std::string& from, SmtpFailure* failure);
  bool rcpt(const std::string& to, SmtpFailure* failure);
  // The message, its end marker and the reply to it, which may take
  // `endOfDataTimeout`. True once the server took the message.
  bool data(std::string_view msg, SmtpFailure* failure);
  bool quit(SmtpFailure* failure);
  void close();

  bool encrypted() const { return encrypted_; }
  bool greetedWithEhlo() const { return ext_.has_value(); }
  const std::string& serverName() const { return serverName_; }

 private:
  SmtpClient(std::unique_ptr<SmtpConnection> conn, std::string serverName, const SmtpOptions& options);
  bool readGreeting(SmtpFailure* failure);
  bool cmd(int expect, const std::string& line, const char* step, SmtpReply* reply, SmtpFailure* failure);
  bool ehlo(SmtpFailure* failure);
  bool helo(SmtpFailure* failure);
  bool abortAuth(SmtpFailure refusal, SmtpFailure* failure);

  std::unique_ptr<SmtpConnection> conn_;
  std::string serverName_;
  SmtpOptions options_;
  bool encrypted_ = false;
  bool didHello_ = false;
  SmtpFailure helloFailure_;  // kind None once the hello step went through
  std::optional<std::map<std::string, std::string>> ext_;
};

// The flow for port "25": plain connection, STARTTLS when offered, PLAIN
// authentication after EHLO, one RCPT per element of `to`.
MailSent SendMailPlain(const std::string& addr, const PlainCredentials* auth, const std::string& from,
                       const std::vector<std::string>& to, std::string_view msg, SmtpFailure* failure,
                       const SmtpOptions& options = {});

// Opens a TLS connection to `addr` and a client on it (greeting read).
std::unique_ptr<SmtpClient> Dial(const std::string& addr, SmtpFailure* failure,
                                 const SmtpOptions& options = {});

// The flow for every other port: TLS from the first byte, PLAIN
// authentication when offered, one RCPT per ";"-separated piece of `to`.
// A refused recipient is logged here as well as returned.
MailSent SendMailUsingTLS(const std::string& addr, const PlainCredentials* auth, const std::string& from,
                          const std::string& to, std::string_view msg, SmtpFailure* failure,
                          const SmtpOptions& options = {});
