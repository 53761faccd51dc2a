// The SMTP client against the scripted peer: reply parsing, dot-stuffing,
// and the dialogues of the plain (STARTTLS) and the TLS flow with their
// refusals and certificate checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "channels/mail.h"
#include "loopback.h"
#include "smtp_peer.h"
#include "test_pki.h"
#include "transport/smtp_client.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// ---------------------------------------------------------------------------
// Reply parsing, extensions, dot-stuffing.

TEST(SmtpReplyParsing, LinesMakeRepliesOrFailures) {
  // The lines are fed in order as one reply and only the outcome of the last is compared, so a
  // case that should fail must fail on its last line.
  struct Case {
    std::vector<std::string> lines;
    ReplyLine result;  // of the last line
    int code;
    std::string text;
    std::string error;
  };
  // Three digits alone make a complete reply with empty text. Two digits, a letter in the code, a
  // code starting with 0, or a fourth character that is neither space nor hyphen make the line
  // malformed. In the last case the first line sets 250 and the second, with 550, is refused.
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
    // The flag i == 0 marks the line that opens a reply. Later lines are checked against the code
    // it stored and their text is appended after an LF, so one reply object has to serve the whole
    // loop.
    for (size_t i = 0; i < c.lines.size(); ++i) result = addReplyLine(c.lines[i], i == 0, &reply, &err);
    SCOPED_TRACE(c.lines.back());
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(err, c.error);
    // For a malformed line the code and text in the table are not compared; only the result and
    // the error text decide.
    if (result != ReplyLine::Malformed) {
      EXPECT_EQ(reply.code, c.code);
      EXPECT_EQ(reply.text, c.text);
    }
  }
}

TEST(SmtpReplyParsing, ExtensionsComeFromLinesAfterTheFirst) {
  // The first line is the greeting and gives no entry. The others split at their first space into
  // name and parameters, and names keep their case, so "AUTH" and "auth" are two keys.
  auto ext = parseExtensions("mail.example.com greets localhost\nAUTH PLAIN LOGIN\n8BITMIME\nSIZE 1000\nauth x");
  std::map<std::string, std::string> want = {
      {"AUTH", "PLAIN LOGIN"}, {"8BITMIME", ""}, {"SIZE", "1000"}, {"auth", "x"}};
  EXPECT_EQ(ext, want);
  EXPECT_TRUE(parseExtensions("only the greeting line").empty());
}

TEST(SmtpDotStuffing, BareLineFeedsLeadingDotsAndTheEndMarker) {
  // The wire form includes the marker that ends the data, so each expectation covers stuffing and
  // termination together.
  struct Case {
    std::string msg, wire;
  };
  // Line ends are made CRLF before a leading dot counts: in "x\n.\ny" the lone dot becomes a line
  // of its own and is doubled, as it would otherwise end the message early. A dot inside a line
  // stays single. A final CR is completed by one LF rather than followed by a second CRLF, and an
  // empty message still gets a line end before the marker.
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

TEST(SmtpLines, CrOrLfInAnAddressIsRefused) {
  std::string err;
  // The semicolon that separates recipients passes, since the check looks only for line ends and
  // not for the form of an address.
  EXPECT_TRUE(validateLine("a@x;b@y", &err));
  // The line end sits in the middle, at the end and at the start in turn. The first value would
  // otherwise put a second RCPT command on the wire.
  for (const char* bad : {"a@x\r\nRCPT TO:<b@y>", "a@x\n", "\ra@x"}) {
    EXPECT_FALSE(validateLine(bad, &err));
    EXPECT_EQ(err, "smtp: A line must not contain CR or LF");
  }
}

// ---------------------------------------------------------------------------
// Dialogues.

TEST(SmtpPlainFlow, StartTlsThenLoginAndOneRecipientLineEach) {
  ScriptedPeer peer;
  // The login and MAIL FROM follow the extensions of the second EHLO.
  peer.replies["EHLO"] = "250-peer\r\n250-STARTTLS\r\n250 8BITMIME";
  // The peer gives this reply once TLS is up. AUTH is offered only here and 8BITMIME only before,
  // so the login and the MAIL FROM without BODY= show that the first list was dropped.
  peer.ehloOverTls = "250-peer\r\n250 AUTH PLAIN";
  // Starts as a refusal, so the Delivered checked below has to come from the send.
  Delivery delivery{Outcome::Refused, "not sent"};
  auto lines = sendThrough(peer, Flow::Plain, "line one\n.dot line", "a@x;b@y", "127.0.0.1", "", &delivery);
  EXPECT_EQ(lines, Lines{});
  EXPECT_EQ(delivery.outcome, Outcome::Delivered);
  // The recipient string is split at the semicolon into two RCPT commands, while the To header in
  // the message keeps it whole.
  EXPECT_EQ(peer.commands, (Lines{"EHLO localhost", "STARTTLS", "EHLO localhost", kAuthLine, "MAIL FROM:<alert@example.com>",
                                  "RCPT TO:<a@x>", "RCPT TO:<b@y>", "DATA", "QUIT"}));
  // Date, message ID and time stamp differ on each run and are matched by their shape. The peer
  // records the data as it came over the wire, so the doubled dot and the end marker are part of
  // the match.
  std::regex body(
      "From:<alert@example\\.com>\r\nTo:a@x;b@y\r\nSubject: \\[KESTRIX\\] 监测平台告警\r\n"
      "Date: \\w{3}, \\d\\d \\w{3} \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\r\n"
      "Message-ID: <[0-9a-f]{32}@example\\.com>\r\n"
      "MIME-Version: 1\\.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
      "line one\r\n\\.\\.dot line<p><p><p>\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d<p><p><p>KESTRIX敬上\r\n\\.\r\n");
  EXPECT_TRUE(std::regex_match(peer.data, body)) << peer.data;
}

TEST(SmtpPlainFlow, EightBitAndUtf8AreAskedForWhenOffered) {
  ScriptedPeer peer;
  peer.replies["EHLO"] = "250-peer\r\n250-SMTPUTF8\r\n250-8BITMIME\r\n250 AUTH PLAIN";
  EXPECT_EQ(sendThrough(peer, Flow::Plain), Lines{});
  // Entries 0 and 1 are EHLO and AUTH. The parameters come as BODY and then SMTPUTF8, although the
  // server listed them the other way round.
  EXPECT_EQ(peer.commands.at(2), "MAIL FROM:<alert@example.com> BODY=8BITMIME SMTPUTF8");
}

TEST(SmtpPlainFlow, EhloRefusedHeloAcceptedSendsWithoutLogin) {
  ScriptedPeer peer;
  // Only EHLO can list extensions. After the fallback to HELO there is neither STARTTLS nor AUTH
  // to act on, so the mail goes out without login and with a bare MAIL FROM. When EHLO is accepted
  // but lists no AUTH, the plain flow fails instead, as LoginRefusals shows.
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
    // An empty entry leaves the peer's own reply to AUTH in place; an empty reply in the table
    // would instead make the peer stay silent and the client wait for its time-out.
    if (!c.auth.empty()) peer.replies["AUTH"] = c.auth;
    // A reply of several lines is logged with its lines joined by LF.
    EXPECT_EQ(sendThrough(peer, Flow::Plain, "x", "", c.host).at(0), c.log);
    // The "*" holds neither space nor colon, so verbs() passes it through whole.
    EXPECT_EQ(verbs(peer.commands), c.verbs);
  }
}

TEST(SmtpPlainFlow, CredentialsBoundToAnotherHostAreNotSent) {
  ScriptedPeer peer;
  peer.replies["EHLO"] = "250-peer\r\n250 AUTH PLAIN";
  peer.start();
  // The last field is the host these credentials belong to, and it differs from the address
  // dialled below. The client is called directly so that the two can differ.
  PlainCredentials auth{"", kUser, kPassword, "mail.example.com"};
  SmtpFailure failure;
  EXPECT_EQ(SendMailPlain("127.0.0.1:" + std::to_string(peer.port), &auth, kUser, {"a@x"}, "m", &failure,
                          testOptions(Flow::Plain, peer)),
            MailSent::No);
  // Joins the peer's thread, which writes the recorded commands without a lock; they may be read
  // only after this.
  peer.finish();
  EXPECT_EQ(failure.text, "wrong host name");
  // EHLO is answered and AUTH is offered, yet no AUTH follows: the host is compared before the
  // password leaves the client.
  EXPECT_EQ(verbs(peer.commands), (Lines{"EHLO", "QUIT"}));
}

// Refusals after login; "" is a success. A 4xx reply is failed for now, a
// 5xx refused; a refused QUIT is logged, but the server took the message
// before it: delivered.
TEST(SmtpPlainFlow, ReplyCodesOfTheSubmission) {
  // The key is the verb whose reply is replaced, with "." standing for the reply to the end of
  // data.
  struct Case {
    std::string key, reply;
    Lines log;
    Outcome outcome;
  };
  // 251 and 259 are accepted like 250, so RCPT is judged by more than the exact code. The text of
  // the 553 reply holds an LF, which is why it is captured as two log lines with the prefix on the
  // first alone.
  const Case cases[] = {
      {"RCPT", "251 will forward", {}, Outcome::Delivered},
      {"RCPT", "259 odd but accepted", {}, Outcome::Delivered},
      {"RCPT", "550 no such user", {"failed to send email: 550 no such user"}, Outcome::Refused},
      {"RCPT", "450 4.7.1 greylisted", {"failed to send email: 450 4.7.1 greylisted"}, Outcome::FailedForNow},
      {"MAIL", "553-5.1.8 sender\r\n553 refused", {"failed to send email: 553 5.1.8 sender", "refused"},
       Outcome::Refused},
      {"DATA", "554 no data", {"failed to send email: 554 no data"}, Outcome::Refused},
      {".", "552 too big", {"failed to send email: 552 too big"}, Outcome::Refused},
      {".", "451 4.3.0 try again later", {"failed to send email: 451 4.3.0 try again later"},
       Outcome::FailedForNow},
      {"QUIT", "500 what", {"failed to send email: 500 what"}, Outcome::Delivered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.reply);
    ScriptedPeer peer;
    peer.replies["EHLO"] = "250-peer\r\n250 AUTH PLAIN";
    // Set after EHLO so that one entry of the dialogue departs from an otherwise successful
    // session.
    peer.replies[c.key] = c.reply;
    Delivery delivery;
    EXPECT_EQ(sendThrough(peer, Flow::Plain, "disk full", "", "127.0.0.1", "", &delivery), c.log);
    // Compared by name so that a mismatch prints words.
    EXPECT_EQ(outcomeName(delivery.outcome), outcomeName(c.outcome));
  }
}

// Once the server answered 250 to the end of data it has the message:
// whatever QUIT meets then is logged, and the mail is delivered, never
// sent again.
TEST(SmtpSubmission, MessageTakenIsDeliveredWhateverQuitMeets) {
  struct Case {
    const char* name;
    std::string quit;
    std::string logged;  // a part of the one log line
  };
  // 421 and 451 would mean another attempt had they answered an earlier command. After the message
  // was taken they must not, or the recipient would get it twice.
  const Case cases[] = {
      {"closed without 221", kHangUp, "the reply to QUIT"},
      {"service closing", "421 4.3.2 service shutting down", "421 4.3.2 service shutting down"},
      {"local error", "451 4.3.0 local error", "451 4.3.0 local error"},
  };
  for (Flow flow : {Flow::Plain, Flow::Tls}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (flow == Flow::Plain ? ", plain" : ", TLS"));
      ScriptedPeer peer;
      peer.replies["QUIT"] = c.quit;
      Delivery delivery{Outcome::Refused, "not sent"};
      auto lines = sendThrough(peer, flow, "disk full", "", "127.0.0.1", "", &delivery);
      EXPECT_EQ(outcomeName(delivery.outcome), outcomeName(Outcome::Delivered));
      // The outcome carries no reason even though a line was logged: the QUIT failure goes to the
      // log and not to the caller.
      EXPECT_EQ(delivery.reason, "");
      // Asserted rather than expected, because lines[0] is read next.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], HasSubstr(c.logged));
      // Compares two truth values: the prefix has to be there in the plain flow and has to be
      // absent in the TLS flow.
      EXPECT_EQ(lines[0].rfind("failed to send email: ", 0) == 0, flow == Flow::Plain) << lines[0];
      EXPECT_EQ(verbs(peer.commands).back(), "QUIT");
      EXPECT_THAT(peer.data, HasSubstr("disk full"));
    }
  }
}

// ---------------------------------------------------------------------------
// Failure kinds: what the mail channel decides on, beside the text it logs.

// One send through the client alone.
struct Send {
  std::string addr;
  std::string to = "a@x";
  SmtpOptions options;
};

// Each failure the scripted peer can stage, with its kind; `text` is the
// start of the failure's text. The time-outs have tests of their own.
TEST(SmtpFailures, EachCarriesItsKind) {
  using K = FailureKind;
  struct Case {
    const char* name;
    Flow flow;
    // Runs before the peer's thread starts, so it may change the script and the send freely.
    std::function<void(ScriptedPeer&, Send&)> stage;
    K kind;
    // Stays 0 unless a well-formed reply from the server caused the failure.
    int replyCode;
    // True when the failure came while waiting for the reply to the end of data, the one point
    // where the server may already hold the message.
    bool endOfData;
    std::string text;
    // Has a default and stands last, so that only the row needing a host that is not local has to
    // name it.
    const char* ip = "127.0.0.1";
  };
  // Leaves out STARTTLS, so the plain flow stays unencrypted. Some staging lambdas hold it by
  // reference, so it has to live as long as the cases.
  const std::string authOnly = "250-peer\r\n250 AUTH PLAIN";
  // The kind follows the cause and not the step: a hang-up is Connect both after MAIL and at the
  // end of data, a refusal by the client itself is Local, a reply that does not fit the dialogue
  // is Protocol, and a refusal with a code is Reply. The 334 challenge is well formed but
  // unexpected, so it counts as Protocol with reply code 0.
  const Case cases[] = {
      {"nothing listens", Flow::Tls,
       [](ScriptedPeer&, Send& s) { s.addr = "127.0.0.1:" + std::to_string(closedPort()); }, K::Connect, 0,
       false, "smtp: connecting to 127.0.0.1:"},
      {"address without a port", Flow::Tls, [](ScriptedPeer&, Send& s) { s.addr = "127.0.0.1"; }, K::Local, 0,
       false, "smtp: address 127.0.0.1: missing port"},
      {"greeting refused", Flow::Tls, [](ScriptedPeer& p, Send&) { p.greeting = "554 go away"; }, K::Reply,
       554, false, "554 go away"},
      {"greeting no reply line", Flow::Plain, [](ScriptedPeer& p, Send&) { p.greeting = "hello"; },
       K::Protocol, 0, false, "smtp: malformed reply line: hello"},
      {"hang-up after MAIL, without TLS", Flow::Plain,
       [&](ScriptedPeer& p, Send&) {
         p.replies["EHLO"] = authOnly;
         p.replies["MAIL"] = kHangUp;
       },
       K::Connect, 0, false,
       "smtp: connection closed by the server while waiting for the reply to MAIL FROM"},
      {"login refused", Flow::Tls,
       [](ScriptedPeer& p, Send&) { p.replies["AUTH"] = "535 5.7.8 bad credentials"; }, K::Reply, 535, false,
       "535 5.7.8 bad credentials"},
      {"login challenged", Flow::Tls, [](ScriptedPeer& p, Send&) { p.replies["AUTH"] = "334 "; }, K::Protocol,
       0, false, "unexpected server challenge"},
      {"login in the clear", Flow::Plain, [&](ScriptedPeer& p, Send&) { p.replies["EHLO"] = authOnly; },
       K::Local, 0, false, "unencrypted connection", "127.0.0.2"},
      {"no AUTH offered", Flow::Plain,
       [](ScriptedPeer& p, Send&) { p.replies["EHLO"] = "250-peer\r\n250 8BITMIME"; }, K::Local, 0, false,
       "smtp: server doesn't support AUTH"},
      {"CR LF in a recipient", Flow::Tls, [](ScriptedPeer&, Send& s) { s.to = "a@x\r\nRCPT TO:<evil@y>"; },
       K::Local, 0, false, "smtp: A line must not contain CR or LF"},
      {"certificate for another name, STARTTLS", Flow::Plain,
       [](ScriptedPeer& p, Send&) { p.certFile = TestPki::get().otherNameFile; }, K::Tls, 0, false,
       "smtp: TLS handshake with 127.0.0.1: certificate verify failed: "},
      {"certificate for another name", Flow::Tls,
       [](ScriptedPeer& p, Send&) { p.certFile = TestPki::get().otherNameFile; }, K::Tls, 0, false,
       "smtp: TLS handshake with 127.0.0.1: certificate verify failed: "},
      {"a peer without TLS", Flow::Tls, [](ScriptedPeer& p, Send&) { p.implicitTls = false; }, K::Tls, 0,
       false, "smtp: TLS handshake with 127.0.0.1: "},
      {"CA file missing", Flow::Tls, [](ScriptedPeer&, Send& s) { s.options.caFile = "/nonexistent/ca.pem"; },
       K::Local, 0, false, "smtp: cannot load CA file /nonexistent/ca.pem"},
      {"4xx to the end of data", Flow::Plain,
       [](ScriptedPeer& p, Send&) { p.replies["."] = "451 4.3.0 later"; }, K::Reply, 451, true,
       "451 4.3.0 later"},
      {"hang-up at the end of data", Flow::Tls, [](ScriptedPeer& p, Send&) { p.replies["."] = kHangUp; },
       K::Connect, 0, true, "smtp: reading the reply to the end of data: connection closed by the server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.ip);
    // Set before staging, because the case of a peer without TLS switches it off again while the
    // client still uses the TLS flow.
    peer.implicitTls = c.flow == Flow::Tls;
    // Defaults that lead to the peer; staging may replace the address, the recipient or the CA
    // file.
    Send send{std::string(c.ip) + ":" + std::to_string(peer.port), "a@x", testOptions(c.flow, peer)};
    c.stage(peer, send);
    peer.start();
    // Bound to the address that is dialled, so a host mismatch cannot hide the failure under test.
    PlainCredentials auth{"", kUser, kPassword, c.ip};
    SmtpFailure failure;
    // Starts as Taken, so the No checked below has to come from the call.
    MailSent sent = MailSent::Taken;
    // The returned lines are dropped; here the failure object is what counts.
    logLinesOf([&] {
      // The plain call takes a list of recipients and the TLS call one string.
      sent = c.flow == Flow::Plain
                 ? SendMailPlain(send.addr, &auth, kUser, {send.to}, "m", &failure, send.options)
                 : SendMailUsingTLS(send.addr, &auth, kUser, send.to, "m", &failure, send.options);
    });
    peer.finish();
    EXPECT_EQ(sent, MailSent::No);
    EXPECT_EQ(static_cast<int>(failure.kind), static_cast<int>(c.kind));
    EXPECT_EQ(failure.replyCode, c.replyCode);
    EXPECT_EQ(failure.endOfData, c.endOfData);
    // Only the start is compared, since the rest may hold a port number or wording from the TLS
    // library.
    EXPECT_EQ(failure.text.rfind(c.text, 0), 0u) << failure.text;
  }
}

// A server that closes the connection in the middle of the handshake: the
// connection was lost, no certificate was refused.
// A handshake that loses its connection, closed or reset, is the
// connection's failure, worth another try; it is no fault of TLS.
TEST(SmtpFailures, AHandshakeCutShortIsTheConnections) {
  struct Case {
    bool reset;
    const char* text;
  };
  const Case cases[] = {
      {false, "smtp: TLS handshake with 127.0.0.1: connection closed by the server"},
      {true, "smtp: TLS handshake with 127.0.0.1: Connection reset by peer"},
  };
  for (const Case& c : cases) {
    int port = 0;
    const int listenFd = listenLoopback(&port);
    // The descriptor and the flag are copied into the thread, which closes the connection but
    // leaves the listening socket to the test.
    std::thread server([listenFd, reset = c.reset] {
      // Bounds the wait, so that a client that never connects cannot block the join below.
      pollfd p{listenFd, POLLIN, 0};
      if (poll(&p, 1, 60000) != 1) return;
      const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      timeval tv{60, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char hello[4096];
      recv(fd, hello, sizeof hello, 0);  // the client's first handshake message
      if (reset) {
        // Lingering switched on with a time of zero makes close() send a reset instead of an
        // orderly end.
        linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      } else {
        // Sends the end of the stream and then reads until the client closes too. Closing with
        // unread bytes in the socket could cause a reset and turn this case into the other one.
        shutdown(fd, SHUT_WR);
        while (recv(fd, hello, sizeof hello, 0) > 0) {
        }
      }
      ::close(fd);
    });
    SmtpOptions options;
    options.caFile = TestPki::get().caFile;
    SmtpFailure failure;
    auto client = Dial("127.0.0.1:" + std::to_string(port), &failure, options);
    // The thread still uses the listening socket, so it has to end before that is closed.
    server.join();
    ::close(listenFd);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(static_cast<int>(failure.kind), static_cast<int>(FailureKind::Connect)) << c.text;
    EXPECT_EQ(failure.text, c.text);
    // Carries the kind through to the channel's decision: a lost handshake leads to another
    // attempt.
    EXPECT_EQ(mailFailureOutcome(failure).outcome, Outcome::FailedForNow) << c.text;
  }
}

// The reply to the end of data may take far longer than any other: a
// server slower than the reply limit still delivers; one that never
// replies within the end-of-data limit is refused, for it may have taken
// the message and a second attempt would send it twice.
TEST(SmtpSubmission, EndOfDataWaitsLongerAndItsTimeOutIsNotRetried) {
  struct Case {
    const char* name;
    Flow flow;
    // Empty makes the peer take the data and say nothing.
    std::string reply;  // to the end of data
    std::chrono::milliseconds delay, endOfDataTimeout;
    Lines log;
    Outcome outcome;
  };
  // In the first case the peer waits 2 s, past the 1 s reply limit but within the 60 s for the end
  // of data, so the mail is delivered. In the second the end-of-data limit itself is 1 s and runs
  // out.
  const Case cases[] = {
      {"slower than the reply limit", Flow::Plain, "250 queued", std::chrono::seconds(2),
       std::chrono::seconds(60), {}, Outcome::Delivered},
      {"no reply at all", Flow::Tls, "", std::chrono::seconds(0), std::chrono::seconds(1),
       {"smtp: timed out after 1 s waiting for the reply to the end of data"}, Outcome::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    peer.replies["."] = c.reply;
    peer.endOfDataDelay = c.delay;
    peer.implicitTls = c.flow == Flow::Tls;
    peer.start();
    Settings s = mailSettings(peer);
    // The steps of sendThrough are written out here because it builds its own options and leaves
    // no way to shorten the time limits.
    SmtpOptions o = testOptions(c.flow, peer);
    o.replyTimeout = std::chrono::seconds(1);
    o.endOfDataTimeout = c.endOfDataTimeout;
    Delivery delivery;
    auto lines = logLinesOf([&] { delivery = sendAlertMail(s, "x", "", "", o); });
    peer.finish();
    EXPECT_EQ(lines, c.log);
    EXPECT_EQ(outcomeName(delivery.outcome), outcomeName(c.outcome));
  }
}

TEST(SmtpPlainFlow, CrLfInTheRecipientFailsBeforeConnecting) {
  ScriptedPeer peer;
  auto lines = sendThrough(peer, Flow::Plain, "x", "a@x\r\nRCPT TO:<evil@y>");
  EXPECT_EQ(lines, Lines{"failed to send email: smtp: A line must not contain CR or LF"});
  // The peer sets this once it has accepted a client, so false shows that the recipient was
  // checked before a connection was opened.
  EXPECT_FALSE(peer.connected);
}

TEST(SmtpPlainFlow, ServerThatStopsAnsweringFailsByTheReplyTimeOut) {
  ScriptedPeer peer;
  peer.replies["EHLO"] = "250-peer\r\n250 AUTH PLAIN";
  // An empty reply keeps the connection open without an answer, so the client's own limit has to
  // end the wait.
  peer.replies["MAIL"] = "";
  peer.start();
  Settings s = mailSettings(peer);
  SmtpOptions o = testOptions(Flow::Plain, peer);
  o.replyTimeout = std::chrono::seconds(1);
  Delivery delivery;
  auto lines = logLinesOf([&] { delivery = sendAlertMail(s, "x", "", "", o); });
  peer.finish();
  EXPECT_EQ(lines, Lines{"failed to send email: smtp: timed out after 1 s waiting for the reply to MAIL FROM"});
  // The message was not yet submitted, so another attempt cannot deliver it twice, unlike a
  // time-out at the end of data.
  EXPECT_EQ(delivery.outcome, Outcome::FailedForNow);
}

TEST(SmtpTlsFlow, ImplicitTlsSplitsRecipients) {
  ScriptedPeer peer;
  peer.replies["EHLO"] = "250-peer\r\n250 AUTH PLAIN";
  auto lines = sendThrough(peer, Flow::Tls, "x\ny", "a@x; b@y;");
  EXPECT_EQ(lines, Lines{});
  // The string is cut at each semicolon with nothing trimmed or dropped: "a@x; b@y;" gives "a@x",
  // " b@y" with its space, and an empty third recipient.
  EXPECT_EQ(peer.commands, (Lines{"EHLO localhost", kAuthLine, "MAIL FROM:<alert@example.com>", "RCPT TO:<a@x>",
                                  "RCPT TO:< b@y>", "RCPT TO:<>", "DATA", "QUIT"}));
  // Unlike the plain flow, most headers here have no space after the colon and the content type is
  // HTML. The time stamp is matched by length: ten characters of date, a space and eight of time
  // make 19.
  std::regex body(
      "From:<alert@example\\.com>\r\nTo:a@x; b@y;\r\nSubject:\\[KESTRIX\\] 监测平台告警\r\n"
      "Date:\\w{3}, \\d\\d \\w{3} \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\r\n"
      "Message-ID:<[0-9a-f]{32}@example\\.com>\r\nMIME-Version:1\\.0\r\nContent-Type:text/html;charset=UTF-8\r\n"
      "\r\nx\r\ny<p><p><p>[-0-9: ]{19}<p><p><p>KESTRIX敬上\r\n\\.\r\n");
  EXPECT_TRUE(std::regex_match(peer.data, body)) << peer.data;
}

TEST(SmtpTlsFlow, NoAuthOfferedSendsWithoutLogin) {
  ScriptedPeer peer;
  peer.replies["EHLO"] = "250-peer\r\n250 8BITMIME";
  // Here a server that offers no AUTH still gets the mail, whereas the plain flow treats the same
  // EHLO reply as a failure.
  EXPECT_EQ(sendThrough(peer, Flow::Tls), Lines{});
  EXPECT_EQ(verbs(peer.commands), (Lines{"EHLO", "MAIL", "RCPT", "DATA", "QUIT"}));
}

TEST(SmtpTlsFlow, RefusedRecipientIsLoggedTwiceAndStopsTheSend) {
  ScriptedPeer peer;
  // A key holding the whole command line is looked up before the bare verb, so the second
  // recipient alone is refused.
  peer.replies["RCPT TO:<b@y>"] = "550 5.1.1 no such user";
  Delivery delivery;
  auto lines = sendThrough(peer, Flow::Tls, "x", "a@x;b@y;c@z", "127.0.0.1", "", &delivery);
  EXPECT_EQ(lines, (Lines{"550 5.1.1 no such user", "550 5.1.1 no such user"}));
  EXPECT_EQ(delivery.outcome, Outcome::Refused);
  EXPECT_EQ(delivery.reason, "550 5.1.1 no such user");
  // The send ends at the refused recipient: c@z is not named, and neither DATA nor QUIT follows.
  EXPECT_EQ(verbs(peer.commands), (Lines{"EHLO", "AUTH", "MAIL", "RCPT", "RCPT"}));
}

TEST(SmtpTlsFlow, GreetingRefusedIsLoggedAlone) {
  ScriptedPeer peer;
  peer.greeting = "554 go away";
  // One line without a prefix, in contrast to a refused recipient, which this flow logs twice.
  EXPECT_EQ(sendThrough(peer, Flow::Tls), Lines{"554 go away"});
}

// A certificate that names another host fails the handshake in both flows.
TEST(SmtpCertificates, AnotherNameFailsTheHandshake) {
  for (Flow flow : {Flow::Plain, Flow::Tls}) {
    ScriptedPeer peer;
    peer.certFile = TestPki::get().otherNameFile;
    auto lines = sendThrough(peer, flow);
    ASSERT_EQ(lines.size(), 1u);
    std::string want = "smtp: TLS handshake with 127.0.0.1: certificate verify failed: ";
    // The plain flow puts its prefix before the same text; the TLS flow logs it bare.
    if (flow == Flow::Plain) want = "failed to send email: " + want;
    EXPECT_EQ(lines[0].rfind(want, 0), 0u) << lines[0];
    // The login must not start with a peer whose name was not verified. In the plain flow EHLO and
    // STARTTLS are recorded before the handshake fails.
    EXPECT_THAT(peer.commands, Not(::testing::Contains(::testing::StartsWith("AUTH"))));
  }
}

TEST(SmtpCertificates, UnknownCaFailsTheHandshake) {
  ScriptedPeer peer;
  peer.start();
  Settings s = mailSettings(peer);
  // Written out instead of using sendThrough, whose options trust the test CA.
  SmtpOptions o = testOptions(Flow::Tls, peer);
  o.caFile = TestPki::get().serverFile;  // trusts a leaf, not the CA that signed it
  peer.implicitTls = true;
  auto lines = logLinesOf([&] { sendAlertMail(s, "x", "", "", o); });
  peer.finish();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("certificate verify failed"));
}

TEST(SmtpCertificates, ALocalHostNameIsVerifiedAsAName) {
  ScriptedPeer peer;
  EXPECT_EQ(sendThrough(peer, Flow::Tls, "x", "", "localhost"), Lines{});
  // EHLO is sent only after the handshake here, so its arrival shows that the certificate was
  // accepted for "localhost".
  EXPECT_EQ(verbs(peer.commands).front(), "EHLO");
}

}  // namespace
