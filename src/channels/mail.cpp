/*
 * Builds an alert mail, sends it over SMTP and turns the result into a delivery outcome. A send
 * first stamps the date and message id, then picks the shape: multipart when HTML is given,
 * otherwise plain text on the port the options name as plain and HTML on other ports. The same
 * port test chooses between the plain and the TLS dialogue. Each SMTP result then passes through
 * one function that logs failures with the credentials masked and decides what the caller is told.
 */
#include "channels/mail.h"

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/rand.h>

#include "channels/channel_table.h"
#include "channels/message_formats.h"
#include "channels/message_text.h"
#include "common/base64.h"
#include "common/environment.h"
#include "common/log.h"
#include "common/redact.h"

namespace {

constexpr const char* kDefaultSubject = "[KESTRIX] 监测平台告警";
constexpr const char* kDefaultSignature = "KESTRIX敬上";

Outcome outcomeOf(const SmtpFailure& failure) {
  switch (failure.kind) {
    // Integer division keeps the reply's first digit: 451 gives 4 and may be tried again, 550
    // gives 5 and is refused.
    case FailureKind::Reply: return failure.replyCode / 100 == 4 ? Outcome::FailedForNow : Outcome::Refused;
    case FailureKind::Connect: return Outcome::FailedForNow;
    case FailureKind::TimedOut:
      // No reply to the end of the message in time: the server may well
      // have taken it, and a second attempt would deliver it twice.
      return failure.endOfData ? Outcome::Refused : Outcome::FailedForNow;
    // These kinds are listed in place of a default, so that a compiler with switch warnings can
    // point out a kind added later. They fall through to the refusal below.
    case FailureKind::None:
    case FailureKind::Tls:
    case FailureKind::Protocol:
    case FailureKind::Local: break;
  }
  return Outcome::Refused;
}

}  // namespace

MailSubject mailSubject(const Settings& s) {
  // The prefix decides for both values: without it a configured suffix is ignored, and with it an
  // empty suffix means an empty signature.
  if (s.mailTitlePrefix.empty()) return {kDefaultSubject, kDefaultSignature};
  return {s.mailTitlePrefix, s.mailContentSuffix};
}

std::string mailTimeStr(std::time_t when) {
  struct tm tm;
  localtime_r(&when, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string mailContentSuffix(const std::string& timeStr, const std::string& signature) {
  return "<p><p><p>" + timeStr + "<p><p><p>" + signature;
}

std::string mailDate(std::time_t when) {
  // Mail dates need English names whatever the locale, which strftime's %a and %b would follow.
  // The arrays are indexed by tm_wday (0 is Sunday) and tm_mon (0 is January).
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm;
  localtime_r(&when, &tm);
  const long east = tm.tm_gmtoff / 60;  // minutes east of UTC
  // The sign is printed separately, so the division and remainder must work on a positive number.
  // An offset of -12600 seconds is -210 minutes, and 210 splits into 3 and 30, giving "-0330".
  const long offset = std::labs(east);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     east < 0 ? '-' : '+', offset / 60, offset % 60);
}

bool newMessageId(const std::string& smtpUsername, std::string* id, std::string* err) {
  unsigned char random[16];
  // RAND_bytes reports success with exactly 1. On failure *id is left untouched.
  if (RAND_bytes(random, sizeof random) != 1) {
    *err = "no random bytes for the Message-ID";
    return false;
  }
  const size_t at = smtpUsername.rfind('@');
  std::string domain = at == std::string::npos ? "" : smtpUsername.substr(at + 1);
  // This covers both a username without "@" and one that ends in it.
  if (domain.empty()) domain = "localhost";
  *id = fmt::format("<{:02x}@{}>", fmt::join(random, ""), domain);
  return true;
}

std::string plainMailMessage(const std::string& from, const std::string& to, const std::string& subject,
                             const MailStamp& stamp, const std::string& body) {
  return "From:<" + from + ">\r\nTo:" + to + "\r\nSubject: " + subject + "\r\nDate: " + stamp.date +
         "\r\nMessage-ID: " + stamp.messageId + "\r\nMIME-Version: 1.0\r\n" +
         "Content-Type: text/plain; charset=UTF-8\r\n\r\n" + body + "\r\n";
}

std::string htmlMailMessage(const std::string& from, const std::string& to, const std::string& subject,
                            const MailStamp& stamp, const std::string& body) {
  return "From:<" + from + ">\r\n" + "To:" + to + "\r\n" + "Subject:" + subject + "\r\n" +
         "Date:" + stamp.date + "\r\n" + "Message-ID:" + stamp.messageId + "\r\n" + "MIME-Version:1.0\r\n" +
         "Content-Type:text/html;charset=UTF-8\r\n" + "\r\n" + body;
}

// Both parts carry the same message, with HTML last because mail readers show the last alternative
// they support. The stamp's id must already have the form newMessageId gives, since the boundary
// is cut from between its "<" and "@": with "@" at index 33, the 32 hex digits from index 1 are
// taken.
std::string alternativeMailMessage(const std::string& from, const std::string& to, const std::string& subject,
                                   const MailStamp& stamp, const std::string& text, const std::string& html) {
  // The message id's random part makes a boundary no text holds by chance.
  const std::string boundary = "kestrix-" + stamp.messageId.substr(1, stamp.messageId.find('@') - 1);
  return "From:<" + from + ">\r\nTo:" + to + "\r\nSubject: " + subject + "\r\nDate: " + stamp.date +
         "\r\nMessage-ID: " + stamp.messageId + "\r\nMIME-Version: 1.0\r\n" +
         "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary +
         "\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n" + text + "\r\n--" + boundary +
         "\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n" + html + "\r\n--" + boundary + "--\r\n";
}

// The reason is the failure's text as it stands; sendFailure masks it afterwards.
Delivery mailFailureOutcome(const SmtpFailure& failure) { return {outcomeOf(failure), failure.text}; }

namespace {

// A server may echo what it was sent: the password and the login line
// (its Base64 form) never reach the log. A password of a few bytes would
// blot out ordinary words of the reply and is left alone.
std::string withoutCredentials(std::string text, const Settings& s) {
  constexpr size_t kShortestHidden = 4;
  // The login line is an empty identity, the username and the password, separated by null bytes.
  // The first null is built as a one-character string because a "\0" literal would convert to an
  // empty string.
  const std::string login = base64Encode(std::string(1, '\0') + s.smtpUsername + '\0' + s.smtpPassword);
  std::vector<std::string> secrets{login};
  if (s.smtpPassword.size() >= kShortestHidden) secrets.push_back(s.smtpPassword);
  hideAll(text, secrets, "[secret]");
  return text;
}

// Logs the failure of a send, `label` first when there is one, and gives
// its outcome.
Delivery sendFailure(const char* label, const SmtpFailure& failure, const Settings& s) {
  Delivery delivery = mailFailureOutcome(failure);
  // Masking comes before both the log line and the return, so the reason handed to the caller is
  // masked as well.
  delivery.reason = withoutCredentials(delivery.reason, s);
  if (label)
    logLine(label, delivery.reason);
  else
    logLine(delivery.reason);
  return delivery;
}

// The outcome of a send that got `sent` far. A message the server took is
// delivered even when QUIT failed after it: that failure is only logged.
Delivery sendOutcome(MailSent sent, const char* label, const SmtpFailure& failure, const Settings& s) {
  if (sent == MailSent::Taken) return {};
  // The failure is logged before the QUIT case is told apart, so a failed QUIT leaves its log line
  // although an empty, successful Delivery is returned.
  Delivery delivery = sendFailure(label, failure, s);
  return sent == MailSent::QuitFailed ? Delivery{} : delivery;
}

// The envelope's recipients of a "To:" list: split at ";", as the TLS
// dialogue sends them, one RCPT TO each.
std::vector<std::string> recipientsOf(const std::string& to) {
  // Pieces are neither trimmed nor dropped when empty: "a;b" gives "a" and "b", and an empty list
  // gives one empty recipient.
  std::vector<std::string> recipients;
  size_t start = 0;
  for (size_t semi = to.find(';'); semi != std::string::npos; semi = to.find(';', start)) {
    recipients.push_back(to.substr(start, semi - start));
    start = semi + 1;
  }
  recipients.push_back(to.substr(start));
  return recipients;
}

}  // namespace

Delivery sendAlertMail(const Settings& s, const std::string& content, const std::string& toUser,
                       const std::string& httpProxyUrl, const SmtpOptions& options, const std::string& html) {
  // The environment belongs to the whole process, so these values outlast this send. An empty URL
  // leaves whatever was set before.
  if (!httpProxyUrl.empty()) {
    setEnvironmentVariable("HTTP_PROXY", httpProxyUrl);
    setEnvironmentVariable("HTTPS_PROXY", httpProxyUrl);
  }
  // The clock is read once, so the Date header and the time below the body agree.
  const std::time_t now = std::time(nullptr);
  MailStamp stamp{mailDate(now), ""};
  std::string err;
  // The id is needed before any message is built, as the multipart boundary comes from it. Without
  // one the send ends before any connection, and counts as failed for now because a later attempt
  // may get random bytes.
  if (!newMessageId(s.smtpUsername, &stamp.messageId, &err)) {
    logLine("failed to send email:", err);
    return {Outcome::FailedForNow, err};
  }
  MailSubject subject = mailSubject(s);
  // Only the two shapes without an HTML part use this body. The multipart shape sends content
  // unchanged, so its caller must already have put the time and signature in, as mailPlainPart
  // does.
  std::string body = content + mailContentSuffix(mailTimeStr(now), subject.signature);
  std::string toEmailUserId = toUser.empty() ? s.smtpToUser : toUser;
  PlainCredentials auth{"", s.smtpUsername, s.smtpPassword, s.smtpHost};
  std::string addr = s.smtpHost + ":" + s.smtpPort;
  SmtpFailure failure;
  if (!html.empty()) {
    const std::string msg =
        alternativeMailMessage(s.smtpUsername, toEmailUserId, subject.subject, stamp, content, html);
    MailSent sent =
        s.smtpPort == options.plainPort
            ? SendMailPlain(addr, &auth, s.smtpUsername, {toEmailUserId}, msg, &failure, options)
            : SendMailUsingTLS(addr, &auth, s.smtpUsername, toEmailUserId, msg, &failure, options);
    return sendOutcome(sent, "failed to send email:", failure, s);
  }
  // The header keeps the recipient list whole, while the envelope gets it split.
  if (s.smtpPort == options.plainPort) {
    std::string msg = plainMailMessage(s.smtpUsername, toEmailUserId, subject.subject, stamp, body);
    MailSent sent =
        SendMailPlain(addr, &auth, s.smtpUsername, recipientsOf(toEmailUserId), msg, &failure, options);
    return sendOutcome(sent, "failed to send email:", failure, s);
  }
  std::string message = htmlMailMessage(s.smtpUsername, toEmailUserId, subject.subject, stamp, body);
  MailSent sent = SendMailUsingTLS(addr, &auth, s.smtpUsername, toEmailUserId, message, &failure, options);
  // With no label, a failure's log line holds the reason alone.
  return sendOutcome(sent, nullptr, failure, s);
}

Delivery handlerMail(const std::string& content, const std::string& toUser, const std::string& httpProxyUrl,
                     const Settings& s) {
  return sendAlertMail(s, content, toUser, httpProxyUrl, SmtpOptions{});
}

namespace {

// Today's mail for the text format; the rich one adds its HTML part.
Delivery sendMailAs(const Settings& s, const ResDataSlice& a) {
  // Any format other than "rich" takes the text path, where sendAlertMail adds the time and
  // signature itself.
  if (formatOf(s, "mail") != "rich") return handlerMail(textContent(s, a), a.toUser, s.httpProxyUrl, s);
  return sendAlertMail(s, mailPlainPart(s, a), a.toUser, s.httpProxyUrl, SmtpOptions{},
                       mailHtmlDocument(s, a));
}

}  // namespace

// The table entry is built on the first call and lives until the program ends, so callers may keep
// the reference. Its send function ignores the HTTP client, since mail goes over SMTP.
const Channel& mailChannel() {
  static const Channel channel{
      .name = "mail",
      .keys = {.switches = {"smtpHost", "smtpPort", "smtpUsername", "smtpPassword"},
               .shapes = {"smtpToUser", "mailTitlePrefix", "mailContentSuffix", "mailFormat"},
               .own = {"smtpToUser", "mailFormat"}},
      .retried = true,
      .recipient = true,
      .send = [](const Settings& s, const ResDataSlice& a, HttpClient&) { return sendMailAs(s, a); },
  };
  return channel;
}
