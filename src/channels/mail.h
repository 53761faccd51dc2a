// The e-mail channel.
#pragma once

#include <ctime>
#include <string>

#include "channels/outcome.h"
#include "channels/smtp_client.h"
#include "core/settings.h"

// Sends the alert `content` by e-mail to `toUser` (empty: `smtpToUser`) with
// the settings record; logs failures and returns the outcome. A non-empty
// `httpProxyUrl` is first copied to HTTP_PROXY and HTTPS_PROXY.
Delivery handlerMail(const std::string& content, const std::string& toUser,
                     const std::string& httpProxyUrl);

// handlerMail with explicit settings and connection options.
Delivery sendAlertMail(const Settings& s, const std::string& content, const std::string& toUser,
                       const std::string& httpProxyUrl, const SmtpOptions& options);

// What the failure of a send means for the delivery: a 4xx reply of the
// server, or a connection that could not be made, broke or fell silent, is
// failed for now; any other reply, and what the client itself refuses to
// do (credentials in the clear, a certificate it cannot verify, a line with
// CR or LF), is refused.
Delivery mailFailureOutcome(const std::string& failure);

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

// The message of the port-"25" flow: From, To and Subject lines, then the body.
std::string plainMailMessage(const std::string& from, const std::string& to, const std::string& subject,
                             const std::string& body);

// The message of the TLS flow: four header lines, with an HTML content type,
// then the body.
std::string htmlMailMessage(const std::string& from, const std::string& to, const std::string& subject,
                            const std::string& body);
