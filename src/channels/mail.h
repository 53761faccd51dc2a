// The e-mail channel.
#pragma once

#include <ctime>
#include <string>

#include "channels/outcome.h"
#include "transport/smtp_client.h"
#include "core/alert.h"
#include "core/settings.h"

// Sends the alert `content` by e-mail to `toUser` (empty: `smtpToUser`) with
// the settings record; logs failures and returns the outcome. A non-empty
// `httpProxyUrl` is first copied to HTTP_PROXY and HTTPS_PROXY.
Delivery handlerMail(const std::string& content, const std::string& toUser, const std::string& httpProxyUrl,
                     const Settings& s = *currentSettings());

// handlerMail with explicit settings and connection options. With `html`,
// the message is multipart/alternative: `content` as its text part (with
// the time and the signature below it) and `html` as its HTML part.
Delivery sendAlertMail(const Settings& s, const std::string& content, const std::string& toUser,
                       const std::string& httpProxyUrl, const SmtpOptions& options,
                       const std::string& html = {});


// What the failure of a send means for the delivery, by its kind: a 4xx
// reply of the server, or a connection that could not be made, broke or
// fell silent (a handshake that timed out or lost its connection
// included), is failed for now; any other reply, a failed handshake, an
// answer that is no valid reply, what the client itself refuses to do
// (credentials in the clear, a line with CR or LF), and a reply to the end
// of the message that never came (the server may have taken it: sent
// again, it would arrive twice) is refused. The reason is the failure's
// text. A failed QUIT after the server took the message is no failure of
// the delivery: it is logged, and the mail counts as delivered.
Delivery mailFailureOutcome(const SmtpFailure& failure);

struct MailSubject {
  std::string subject;
  std::string signature;
};

// The subject and signature: the defaults when `mailTitlePrefix` is empty,
// else `mailTitlePrefix` and `mailContentSuffix`.
MailSubject mailSubject(const Settings& s);

// "YYYY-MM-DD hh:mm:ss" in local time.
std::string mailTimeStr(std::time_t when);

// "<p><p><p>", the time, "<p><p><p>" and the signature.
std::string mailContentSuffix(const std::string& timeStr, const std::string& signature);

// The header values that date and identify one message.
struct MailStamp {
  std::string date;       // "Wed, 16 Dec 2026 10:00:00 +0800"
  std::string messageId;  // "<unique-part@domain>"
};

// `when` as an RFC 5322 date-time in local time with its numeric zone.
std::string mailDate(std::time_t when);

// A new "<unique-part@domain>": 32 hex digits from OpenSSL's random
// generator, the domain of `smtpUsername` after its last "@", or
// "localhost" when it has none. False, with `*err`, when the generator
// gives no random bytes.
bool newMessageId(const std::string& smtpUsername, std::string* id, std::string* err);

// The message of the port-"25" flow: From, To and Subject lines, then Date,
// Message-ID, MIME-Version and a plain UTF-8 content type, then the body.
std::string plainMailMessage(const std::string& from, const std::string& to, const std::string& subject,
                             const MailStamp& stamp, const std::string& body);

// The message of the TLS flow: seven header lines, with an HTML content
// type, then the body.
std::string htmlMailMessage(const std::string& from, const std::string& to, const std::string& subject,
                            const MailStamp& stamp, const std::string& body);

// The rich format's text part for `alert`: its text, the time and the
// signature, each on lines of their own.
std::string mailPlainPart(const Settings& s, const ResDataSlice& alert);

// A multipart/alternative message of `text` and `html`.
std::string alternativeMailMessage(const std::string& from, const std::string& to, const std::string& subject,
                                   const MailStamp& stamp, const std::string& text, const std::string& html);
