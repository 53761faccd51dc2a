// The mail channel: its subject, date, message id and both message formats,
// what a failure means for the alert, and the proxy and password handling
// of a send through the scripted SMTP peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <utility>

#include "channels/mail.h"
#include "smtp_peer.h"
#include "test_support.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// ---------------------------------------------------------------------------
// The message builders.

TEST(MailMessage, SubjectAndSignatureDefaults) {
  struct Case {
    std::string prefix, suffix, subject, signature;
  };
  // The prefix alone decides which pair is used. The second row sets a suffix without a prefix and
  // still gets the default subject and the default signature; the third sets a prefix without a
  // suffix and gets an empty signature, not the default one.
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

TEST(MailMessage, TimeStampIsLocalTime) {
  std::time_t when = 1700000000;
  // The expected text is built from localtime_r with the same layout, so the check holds in
  // whatever zone the test machine runs; a literal time would match in one zone only.
  struct tm tm;
  localtime_r(&when, &tm);
  char want[32];
  strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_EQ(mailTimeStr(when), want);
  // The time comes in as text here, so this result does not depend on the zone. Three unclosed <p>
  // tags stand before the time and three more before the signature, with nothing after it.
  EXPECT_EQ(mailContentSuffix("2024-01-02 03:04:05", "Ops"), "<p><p><p>2024-01-02 03:04:05<p><p><p>Ops");
}

TEST(MailMessage, BothFormatsByteForByte) {
  // A fixed date and id make the whole message predictable. An id from newMessageId differs from
  // call to call and could not be compared byte for byte.
  const MailStamp stamp{"Wed, 16 Dec 2026 10:00:00 +0800", "<0123abcd@b>"};
  // The lines between Subject and the blank line in each format.
  const std::string plainStamp =
      "Date: Wed, 16 Dec 2026 10:00:00 +0800\r\nMessage-ID: <0123abcd@b>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\n";
  // The html format writes its headers without a space after the colon, and without one after the
  // semicolon of the content type, so the two formats need separate strings.
  const std::string htmlStamp =
      "Date:Wed, 16 Dec 2026 10:00:00 +0800\r\nMessage-ID:<0123abcd@b>\r\nMIME-Version:1.0\r\n"
      "Content-Type:text/html;charset=UTF-8\r\n";
  struct Case {
    std::string to, subject, body, plain, html;
  };
  // The plain format adds a line break after the body and the html format adds none, which the row
  // of empty values shows best: its plain message ends in the blank line plus one more CRLF. The
  // body passes through unchanged in both: the bare line feed stays as it is and the line that
  // begins with a dot is not given a second one. Several recipients stay in one To header, joined
  // by their semicolon.
  const Case cases[] = {
      {"ops@example.com", "Alert", "x<p><p><p>T<p><p><p>S",
       "From:<a@b>\r\nTo:ops@example.com\r\nSubject: Alert\r\n" + plainStamp + "\r\nx<p><p><p>T<p><p><p>S\r\n",
       "From:<a@b>\r\nTo:ops@example.com\r\nSubject:Alert\r\n" + htmlStamp + "\r\nx<p><p><p>T<p><p><p>S"},
      {"a@x;b@y", "[KESTRIX] 监测平台告警", "磁盘\n.满",
       "From:<a@b>\r\nTo:a@x;b@y\r\nSubject: [KESTRIX] 监测平台告警\r\n" + plainStamp + "\r\n磁盘\n.满\r\n",
       "From:<a@b>\r\nTo:a@x;b@y\r\nSubject:[KESTRIX] 监测平台告警\r\n" + htmlStamp + "\r\n磁盘\n.满"},
      {"", "", "", "From:<a@b>\r\nTo:\r\nSubject: \r\n" + plainStamp + "\r\n\r\n",
       "From:<a@b>\r\nTo:\r\nSubject:\r\n" + htmlStamp + "\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plainMailMessage("a@b", c.to, c.subject, stamp, c.body), c.plain);
    EXPECT_EQ(htmlMailMessage("a@b", c.to, c.subject, stamp, c.body), c.html);
  }
}

// 2026-12-16 02:00:00 UTC in zones east and west of it, on whole and half
// hours; the zones are POSIX rules, which name their offset west of UTC.
TEST(MailMessage, DateInLocalTimeWithItsZone) {
  // The sign flips between the zone rule and the header: CST-8 is eight hours east, so 02:00 UTC
  // becomes 10:00 +0800. EST5 and NST3:30 go back over midnight, where the weekday and the day
  // must change as well: 02:00 less 3:30 is 22:30 on Tuesday the 15th.
  const std::pair<const char*, const char*> cases[] = {
      {"CST-8", "Wed, 16 Dec 2026 10:00:00 +0800"},
      {"UTC0", "Wed, 16 Dec 2026 02:00:00 +0000"},
      {"EST5", "Tue, 15 Dec 2026 21:00:00 -0500"},
      {"IST-5:30", "Wed, 16 Dec 2026 07:30:00 +0530"},
      {"NST3:30", "Tue, 15 Dec 2026 22:30:00 -0330"},
  };
  for (const auto& [zone, want] : cases) {
    ScopedEnv tz("TZ", zone);
    // A changed TZ counts only once tzset has read it; localtime_r is not bound to look at the
    // variable by itself.
    tzset();
    EXPECT_EQ(mailDate(1797386400), want) << zone;
  }
  // The C library keeps the zone it read last. Reading TZ again once the loop's scoped values are
  // gone keeps later tests of this process from formatting times in the last row's zone.
  tzset();
}

TEST(MailMessage, MessageIdIsRandomAtTheSendersDomain) {
  struct Case {
    std::string username, domain;
  };
  // The domain is what follows the last @, so a user name with two of them gives mail.example.org.
  // With no @, or with nothing after it, the domain is localhost.
  const Case cases[] = {
      {"alert@example.com", "example.com"},
      {"ops@corp@mail.example.org", "mail.example.org"},
      {"alert", "localhost"},
      {"alert@", "localhost"},
  };
  for (const Case& c : cases) {
    std::string first, second, err;
    ASSERT_TRUE(newMessageId(c.username, &first, &err)) << err;
    ASSERT_TRUE(newMessageId(c.username, &second, &err)) << err;
    // An id is "<", 32 hex digits, "@", the domain and ">". The first 33 characters are the
    // bracket and the digits, so the rest starts at the @ and can be compared as plain text,
    // without escaping the dots of the domain for a regex.
    EXPECT_TRUE(std::regex_match(first.substr(0, 33), std::regex("<[0-9a-f]{32}"))) << first;
    EXPECT_EQ(first.substr(33), "@" + c.domain + ">");
    EXPECT_NE(first, second);
  }
}

// ---------------------------------------------------------------------------
// Outcomes and sends.

// What a failure means, by its kind, for failures the scripted peer cannot
// stage; the reason is its text as it stands.
TEST(MailOutcome, FailureKinds) {
  using K = FailureKind;
  // Names the third field in the rows below: the failure came while waiting for the reply to the
  // end of the data. It changes the result of a timeout only, from FailedForNow to Refused; the
  // Connect and Reply rows come out the same with and without it.
  constexpr bool kEndOfData = true;
  struct Case {
    SmtpFailure failure;
    Outcome outcome;
  };
  // A Reply goes by its code: 421 and 451 may pass later, 535 and 552 are final. A handshake that
  // was cut off or ran out of time arrives as Connect or TimedOut and is worth another attempt,
  // while Tls, for a bad certificate or a wrong protocol version, is refused like Protocol and
  // Local. The line break inside the 535 text must survive into the reason.
  const Case cases[] = {
      {{K::Reply, 421, false, "421 4.3.2 service shutting down"}, Outcome::FailedForNow},
      {{K::Reply, 535, false, "535 5.7.8 bad\ncredentials"}, Outcome::Refused},
      {{K::Connect, 0, false, "smtp: looking up mail.invalid: Name or service not known"},
       Outcome::FailedForNow},
      {{K::Connect, 0, false, "smtp: connecting to 127.0.0.1:25: Connection refused"}, Outcome::FailedForNow},
      {{K::Connect, 0, false, "smtp: connection closed by the server while waiting for the reply to DATA"},
       Outcome::FailedForNow},
      {{K::Connect, 0, false, "smtp: reading the reply to EHLO: Connection reset by peer"},
       Outcome::FailedForNow},
      {{K::Connect, 0, false, "smtp: sending the message: Broken pipe"}, Outcome::FailedForNow},
      {{K::TimedOut, 0, false, "smtp: timed out after 30 s sending the message"}, Outcome::FailedForNow},
      // The server may have taken the message: a second attempt could
      // deliver it twice. A broken connection never took it.
      {{K::TimedOut, 0, kEndOfData, "smtp: timed out after 600 s waiting for the reply to the end of data"},
       Outcome::Refused},
      {{K::Connect, 0, kEndOfData,
        "smtp: connection closed by the server while waiting for the reply to the end of data"},
       Outcome::FailedForNow},
      {{K::Connect, 0, kEndOfData, "smtp: reading the reply to the end of data: Connection reset by peer"},
       Outcome::FailedForNow},
      {{K::Reply, 451, kEndOfData, "451 4.3.0 try again later"}, Outcome::FailedForNow},
      {{K::Reply, 552, kEndOfData, "552 too big"}, Outcome::Refused},
      {{K::Connect, 0, false, "smtp: TLS handshake with 127.0.0.1: connection closed by the server"},
       Outcome::FailedForNow},
      {{K::TimedOut, 0, false, "smtp: TLS handshake with 127.0.0.1: timed out after 10 s"},
       Outcome::FailedForNow},
      {{K::Tls, 0, false,
        "smtp: TLS handshake with 127.0.0.1: certificate verify failed: self-signed certificate"},
       Outcome::Refused},
      {{K::Tls, 0, false,
        "smtp: TLS handshake with 127.0.0.1: error:0A00010B:SSL routines::wrong version number"},
       Outcome::Refused},
      {{K::Protocol, 0, false, "smtp: malformed reply line: hello"}, Outcome::Refused},
      {{K::Local, 0, false, "unencrypted connection"}, Outcome::Refused},
      {{K::Local, 0, false, "wrong host name"}, Outcome::Refused},
      {{K::Protocol, 0, false, "unexpected server challenge"}, Outcome::Refused},
      {{K::Local, 0, false, "smtp: server doesn't support AUTH"}, Outcome::Refused},
      {{K::Local, 0, false, "smtp: A line must not contain CR or LF"}, Outcome::Refused},
      {{K::Local, 0, false, "smtp: address mail.example.com: missing port"}, Outcome::Refused},
  };
  for (const Case& c : cases) {
    Delivery d = mailFailureOutcome(c.failure);
    // Comparing the names makes a failing row print words instead of the enum's numbers.
    EXPECT_EQ(outcomeName(d.outcome), outcomeName(c.outcome)) << c.failure.text;
    EXPECT_EQ(d.reason, c.failure.text);
  }
}

TEST(MailEnvironment, ProxySettingReachesTheEnvironmentOnly) {
  // The environment belongs to the whole process, so values left by the shell or by an earlier
  // test go first; otherwise the null check after the first send would prove nothing.
  unsetenv("HTTP_PROXY");
  unsetenv("HTTPS_PROXY");
  ScriptedPeer quiet;
  sendThrough(quiet, Flow::Tls);
  EXPECT_EQ(std::getenv("HTTP_PROXY"), nullptr);

  ScriptedPeer peer;
  const std::string proxy = "http://127.0.0.1:9";  // nothing listens; the mail goes direct
  // A send that went through the proxy could not connect and would leave a line in the log. The
  // empty list, together with QUIT as the last command the peer saw, shows that the whole session
  // reached the peer directly.
  EXPECT_EQ(sendThrough(peer, Flow::Tls, "x", "", "127.0.0.1", proxy), Lines{});
  // These two stop the test at a null, because building a std::string from a null pointer below is
  // undefined.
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
    EXPECT_THAT(l, Not(HasSubstr("AGFsZXJ0")));
  }
}

TEST(MailSecrets, AServerEchoingTheLoginLeavesNoSecretInTheLog) {
  // Cutting off the command name leaves its argument, the login in the form in which it is sent,
  // for the peer to echo.
  const std::string login = kAuthLine.substr(std::string("AUTH PLAIN ").size());
  for (Flow flow : {Flow::Plain, Flow::Tls}) {
    ScriptedPeer peer;
    peer.replies["EHLO"] = "250-peer\r\n250 AUTH PLAIN";
    // The reply carries the secret in both forms, the encoded login and the bare password, and
    // each must come out as [secret].
    peer.replies["AUTH"] = "535 refused " + login + " for " + kPassword;
    Delivery delivery;
    auto lines = sendThrough(peer, flow, "disk full", "", "127.0.0.1", "", &delivery);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("535 refused [secret] for [secret]"));
    // The reason is checked on its own: a masked log line does not prove that the Delivery handed
    // back is masked too. The outcome still follows the 535.
    EXPECT_THAT(delivery.reason, Not(HasSubstr(kPassword)));
    EXPECT_EQ(delivery.outcome, Outcome::Refused);
  }
}

}  // namespace
