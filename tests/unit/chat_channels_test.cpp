/*
 * Runs the chat senders against local HTTP and HTTPS peers and checks the exact requests, the
 * outcome and the log lines, and checks the JSON escaping on its own. The fixture installs
 * credentials and points the hosts at its peer; a test then changes settings or the prepared
 * answers, calls a handler, and reads back the peer's requests and the captured log. Settings are
 * shared by the whole process, so they are saved and put back. Requests pile up during a test, so
 * several loops note the count before each send.
 */
#include "channels/chat_channels.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <atomic>
#include <map>
#include <thread>
#include <tuple>
#include <nlohmann/json.hpp>

#include "channels/json_post.h"
#include "delivery/retry.h"
#include "transport/http_client.h"
#include "core/settings.h"
#include "http_peer.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// What no error line may contain. The values repeat those of SetUp and the default tokenBody, and
// must change with them: a search for an outdated value would pass without checking anything.
const std::vector<std::string> kSecrets = {"ROBOTKEY", "DDTOKEN", "FSHOOK", "CORPID7", "APPSECRET", "TOKEN-XYZ"};

// Replaces the first occurrence only. The text has to contain it: otherwise find gives npos and
// std::string::replace throws std::out_of_range.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
  return text.replace(text.find(what), what.size(), with);
}

// A WeCom/DingTalk/Feishu stand-in over HTTPS: the token request answers
// `tokenBody` with `tokenStatus`, every other request `status` and `body`.
class ChatChannels : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the first change, so that TearDown puts back the settings the test found.
    saved_ = *currentSettings();
    setSetting(&Settings::qywxAccessToken, "ROBOTKEY");
    setSetting(&Settings::ddAccessToken, "DDTOKEN");
    // Feishu's sender takes no hosts, so the peer's address goes into the webhook setting itself.
    setSetting(&Settings::fsWebhook, peer_.base() + "/open-apis/bot/v2/hook/FSHOOK");
    setSetting(&Settings::fsTitle, "");
    setSetting(&Settings::cropID, "CORPID7");
    setSetting(&Settings::secret, "APPSECRET");
    setSetting(&Settings::appID, "42");
    setSetting(&Settings::userID, "ops");
  }
  void TearDown() override { installSettings(saved_); }

  // Runs when a request arrives and reads the members as they are then, so a test changes the next
  // answer by assigning status, body, tokenStatus or tokenBody between sends. The token path is
  // matched as a prefix because the query is part of the target.
  PeerReply answer(const PeerRequest& r) {
    if (r.target.rfind("/cgi-bin/gettoken", 0) == 0)
      return PeerReply{tokenStatus, tokenBody, {}, PeerReply::Mode::Answer};
    return PeerReply{status, body, {}, PeerReply::Mode::Answer};
  }

  HttpClient client() { return HttpClient::forAlert("", HttpClientOptions{TestPki::get().caFile}); }

  int status = 200;
  std::string body = "{\"errcode\":0}";
  int tokenStatus = 200;
  std::string tokenBody = "{\"errcode\":0,\"access_token\":\"TOKEN-XYZ\",\"expires_in\":7200}";
  // Declared after the answer members its handler reads, so it is built after them and destroyed
  // before them. hosts in turn takes the peer's address and has to follow it.
  HttpPeer peer_{PeerTls::Trusted, [this](const PeerRequest& r) { return answer(r); }};
  ApiHosts hosts{peer_.base(), peer_.base()};
  Settings saved_;
};

// One sender and what it must post. The lengths are in bytes and three apart, the size of abc:
// Feishu's 122 counts the four Chinese characters of the title as twelve.
struct SenderCase {
  const char* name;
  std::string target;       // path and query of the (last) request
  std::string abcDocument;  // the document for the text abc
  size_t abcLength;
  size_t emptyLength;
};

// Tests also reach these by index: 0 is wecom_robot, 1 dingtalk, 2 feishu. A new sender therefore
// belongs at the end. The documents are compared byte for byte, so the blanks after some colons in
// the first one matter.
const std::vector<SenderCase>& senderCases() {
  static const std::vector<SenderCase> cases = {
      {"wecom_robot", "/cgi-bin/webhook/send?key=ROBOTKEY",
       "{\"msgtype\": \"markdown\",\"markdown\": {\"content\": \"abc\",\"mentioned_list\":\"@all\"}}", 78, 75},
      {"dingtalk", "/robot/send?access_token=DDTOKEN",
       "{\"msgtype\":\"text\",\"at\":{\"isAtAll\":true},\"text\":{\"content\":\"abc\"}}", 65, 62},
      {"feishu", "/open-apis/bot/v2/hook/FSHOOK",
       "{\"msg_type\":\"post\",\"content\":{\"post\":{\"zh_cn\":{\"title\":\"KESTRIX监测告警\",\"content\":[[{\"tag\":"
       "\"text\",\"text\":\"abc\"}]]}}}}",
       122, 119},
      {"wecom_app", "/cgi-bin/message/send?access_token=TOKEN-XYZ",
       "{\"touser\":\"ops\",\"msgtype\":\"text\",\"agentid\":42,\"text\":{\"content\":\"abc\"},\"safe\":0}", 80, 77},
  };
  return cases;
}

}  // namespace

class ChatSenders : public ChatChannels {
 protected:
  // Any name other than the first three goes to the WeCom app, a misspelt one included. The empty
  // second argument leaves the recipient to the userID setting.
  Delivery send(const std::string& name, const std::string& text, HttpClient& c) {
    if (name == "wecom_robot") return handlerWxjqr(text, c, hosts);
    if (name == "dingtalk") return handlerDingding(text, c, hosts);
    if (name == "feishu") return handlerFeishu(text, c);
    return handlerQywxyy(text, "", c, hosts);
  }
  // Sends `text` through one sender and returns the document it posted.
  PeerRequest sendOne(const SenderCase& s, const std::string& text) {
    // The count shows that this call sent something, since the last request could be left from an
    // earlier one. It must grow by at least one, not exactly one: the WeCom app asks for a token
    // first, and its message is the last request.
    size_t before = peer_.requests().size();
    HttpClient c = client();
    send(s.name, text, c);
    auto reqs = peer_.requests();
    EXPECT_GT(reqs.size(), before) << s.name;
    return reqs.empty() ? PeerRequest{} : reqs.back();
  }
};

TEST_F(ChatSenders, EachPostsItsExactDocumentAndLogsTheAnswer) {
  const std::vector<std::string> texts = {"abc", "", "服务器 10.0.0.1 宕机，CPU 使用率 95%"};
  for (const SenderCase& s : senderCases()) {
    for (const std::string& text : texts) {
      CapturedLog log;
      PeerRequest r = sendOne(s, text);
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, s.target) << s.name;
      EXPECT_EQ(r.headers["content-type"], "application/json");
      EXPECT_EQ(r.body, replaced(s.abcDocument, "\"abc\"", "\"" + text + "\"")) << s.name;
      const size_t length = text == "abc" ? s.abcLength : text.empty() ? s.emptyLength : r.body.size();
      EXPECT_EQ(r.body.size(), length) << s.name;
      auto lines = log.lines();
      ASSERT_EQ(lines.size(), 1u) << s.name;
      EXPECT_NE(lines[0].find("message send result: {\"errcode\":0}"), std::string::npos) << lines[0];
    }
  }
}

// Milliseconds. The later clock is 1,999 ms on, which tells cutting from rounding: Feishu's
// seconds must then read 1700000001, not 1700000002.
int64_t fixedClock() { return 1700000000000; }
int64_t laterClock() { return 1700000001999; }

// With the signing secrets set: the DingTalk URL gains the time and the
// signature, built afresh for each request; the Feishu document opens with
// them. Everything else stays as without a secret.
TEST_F(ChatSenders, SecretsSignEachRequest) {
  setSetting(&Settings::ddSecret, "secret");
  setSetting(&Settings::fsSecret, "secret");
  CapturedLog log;
  HttpClient c = client();
  handlerDingding("abc", c, hosts, fixedClock);
  handlerDingding("abc", c, hosts, fixedClock);
  handlerDingding("abc", c, hosts, laterClock);
  handlerFeishu("abc", c, fixedClock);
  handlerFeishu("abc", c, laterClock);
  auto reqs = peer_.requests();
  ASSERT_EQ(reqs.size(), 5u);
  // The signature is Base64 and then percent-encoded for the query: + becomes %2B, / becomes %2F
  // and = becomes %3D. DingTalk gets the time in milliseconds.
  const std::string dingtalk = "/robot/send?access_token=DDTOKEN&timestamp=1700000000000&sign="
                               "OuzzJR5%2BxZ4%2FEYwqtNt6sMYZQMTa%2FHEGvc9miJe7XzY%3D";
  EXPECT_EQ(reqs[0].target, dingtalk);
  EXPECT_EQ(reqs[1].target, dingtalk);
  EXPECT_EQ(reqs[2].target.rfind("/robot/send?access_token=DDTOKEN&timestamp=1700000001999&sign=", 0), 0u)
      << reqs[2].target;
  EXPECT_EQ(reqs[0].body, senderCases()[1].abcDocument);
  // Feishu's signature stays plain Base64 inside the JSON, with the time in seconds as a string.
  // substr(1) drops the opening brace, because the two new members come first in the same object.
  const std::string unsignedFeishu = senderCases()[2].abcDocument;
  EXPECT_EQ(reqs[3].body, "{\"timestamp\":\"1700000000\",\"sign\":\"fiWS2+gh28DOydAv7hzONH/mDn9+b1Y4Y5ivXWXy8vA=\"," +
                              unsignedFeishu.substr(1));
  EXPECT_EQ(reqs[4].body.rfind("{\"timestamp\":\"1700000001\",\"sign\":\"", 0), 0u) << reqs[4].body;
  EXPECT_EQ(reqs[3].target, "/open-apis/bot/v2/hook/FSHOOK");
  EXPECT_EQ(log.linesWith("message send result:").size(), 5u);
  EXPECT_EQ(log.text().find("secret"), std::string::npos);
}

TEST_F(ChatSenders, OptionalValuesShapeTheDocuments) {
  setSetting(&Settings::fsTitle, "Ops \"night\"");
  HttpClient c = client();
  handlerFeishu("abc", c);
  EXPECT_NE(peer_.requests().back().body.find("{\"title\":\"Ops \\\"night\\\"\",\"content\""), std::string::npos);
  EXPECT_EQ(currentSettings()->fsTitle, "Ops \"night\"");

  // A recipient passed in wins over the userID setting: touser is dev, not ops.
  handlerQywxyy("abc", "dev", c, hosts);
  EXPECT_EQ(peer_.requests().back().body,
            "{\"touser\":\"dev\",\"msgtype\":\"text\",\"agentid\":42,\"text\":{\"content\":\"abc\"},\"safe\":0}");
  setSetting(&Settings::userID, "");
  setSetting(&Settings::appID, "");
  handlerQywxyy("", "", c, hosts);
  EXPECT_EQ(peer_.requests().back().body.size(), 72u);
}

TEST_F(ChatSenders, HostileTextStaysInsideItsStringAndEscapesAreKept) {
  struct Case {
    std::string text;
    std::string decoded;  // what the service reads back
  };
  const std::vector<Case> cases = {
      {"abc\",\"msgtype\":\"evil\",\"x\":\"", "abc\",\"msgtype\":\"evil\",\"x\":\""},
      {"ends in a backslash \\", "ends in a backslash \\"},
      {"\\\"}}, {\"a\":\"", "\"}}, {\"a\":\""},
      {"line1\\nline2\\u00e9 \\q", "line1\nline2é \\q"},
      {"raw\nbreak\ttab\x01", "raw\nbreak\ttab\x01"},
      {"x\\ud83d\\ud, \\ud83d\\ude00", "x\\ud83d\\ud, \xF0\x9F\x98\x80"},
  };
  for (const SenderCase& s : senderCases()) {
    const nlohmann::json reference = nlohmann::json::parse(s.abcDocument);
    for (const Case& c : cases) {
      PeerRequest r = sendOne(s, c.text);
      // The false turns exceptions off, so a broken document comes back as discarded and the
      // message can show it.
      nlohmann::json doc = nlohmann::json::parse(r.body, nullptr, false);
      ASSERT_FALSE(doc.is_discarded()) << s.name << ": " << r.body;
      // With the text put back to abc, the document is the reference one:
      // the text added no member and ended no string early.
      nlohmann::json::json_pointer at(s.name == std::string("feishu") ? "/content/post/zh_cn/content/0/0/text"
                                      : s.name == std::string("wecom_robot") ? "/markdown/content"
                                                                            : "/text/content");
      EXPECT_EQ(doc.at(at), c.decoded) << s.name;
      doc[at] = "abc";
      EXPECT_EQ(doc, reference) << s.name << ": " << r.body;
    }
  }
}

// Each sender reads its platform's answer: a taken message, a rate limit
// and a refusal in the platform's own words, and a busy service.
TEST_F(ChatSenders, EachReturnsWhatTheAnswerMeans) {
  struct Answers {
    std::string taken, rateLimited, refused;
  };
  // The rate limit has a different code on each platform: 45009 at WeCom, 130101 at DingTalk,
  // 11232 at Feishu. Feishu reports through StatusCode or code, so its reader must know both.
  const std::map<std::string, Answers> answers = {
      {"wecom_robot", {R"({"errcode":0,"errmsg":"ok"})", R"({"errcode":45009,"errmsg":"api freq out of limit"})",
                       R"({"errcode":93000,"errmsg":"invalid webhook url"})"}},
      {"dingtalk", {R"({"errcode":0,"errmsg":"ok"})", R"({"errcode":130101,"errmsg":"send too fast"})",
                    R"({"errcode":310000,"errmsg":"sign not match"})"}},
      {"feishu", {R"({"StatusCode":0,"StatusMessage":"success"})", R"({"code":11232,"msg":"frequency limited"})",
                  R"({"code":19021,"msg":"sign match fail"})"}},
      {"wecom_app", {R"({"errcode":0,"errmsg":"ok","invaliduser":""})", R"({"errcode":45009})",
                     R"({"errcode":81013,"errmsg":"user & party & tag all invalid"})"}},
  };
  for (const SenderCase& s : senderCases()) {
    const Answers& a = answers.at(s.name);
    const std::pair<int, std::string> exchanges[] = {{200, a.taken}, {200, a.rateLimited}, {200, a.refused},
                                                     {503, "busy"}};
    const Outcome want[] = {Outcome::Delivered, Outcome::FailedForNow, Outcome::Refused, Outcome::FailedForNow};
    for (size_t i = 0; i < std::size(exchanges); ++i) {
      // Sets the fixture's answer for the next request; want pairs with exchanges by index. Only
      // the message request is affected: the WeCom app still gets its token, as tokenStatus and
      // tokenBody stay the same.
      std::tie(status, body) = exchanges[i];
      HttpClient c = client();
      EXPECT_EQ(outcomeName(send(s.name, "abc", c).outcome), outcomeName(want[i])) << s.name << " " << body;
    }
  }
}

TEST_F(ChatSenders, ErrorStatusIsAResultAndTransportFailuresAreOneErrorLine) {
  // An HTTP error with a body is still an answer: its text is logged as a result, not as an error.
  status = 404;
  body = "{\"errcode\":404,\"errmsg\":\"no such robot\"}";
  for (const SenderCase& s : senderCases()) {
    CapturedLog log;
    sendOne(s, "abc");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("message send result: {\"errcode\":404,\"errmsg\":\"no such robot\"}"),
              std::string::npos);
  }

  HttpPeer rogue(PeerTls::Rogue);
  // Only DingTalk's host moves to the rogue peer; the WeCom host is kept, which is why the loop
  // below covers just dingtalk and feishu.
  hosts = ApiHosts{hosts.wecom, rogue.base()};
  setSetting(&Settings::fsWebhook, rogue.base() + "/open-apis/bot/v2/hook/FSHOOK");
  HttpPeer redirect(PeerTls::None, [](const PeerRequest&) {
    return PeerReply{302, "", {{"Location", "file:///etc/passwd"}}, PeerReply::Mode::Answer};
  });
  // No answer, whatever the reason, is failed for now.
  for (const std::string name : {"dingtalk", "feishu"}) {
    CapturedLog log;
    HttpClient c = client();
    EXPECT_EQ(send(name, "abc", c).outcome, Outcome::FailedForNow);
    if (name == "feishu") {
      // Feishu makes a second attempt, at a peer that redirects to a file address, hence its two
      // lines. The webhook now has a key in the query as well, so a secret in the path and one in
      // the query are both checked.
      setSetting(&Settings::fsWebhook, redirect.base() + "/hook/FSHOOK?key=ROBOTKEY");
      EXPECT_EQ(send(name, "abc", c).outcome, Outcome::FailedForNow);
    }
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), name == "feishu" ? 2u : 1u);
    for (const std::string& line : lines) {
      EXPECT_NE(line.find("message send error: "), std::string::npos) << line;
      EXPECT_EQ(line.find("://"), std::string::npos) << line;
      for (const std::string& secret : kSecrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  // The connection to the rogue peer fails before any request is sent, so no token reaches it.
  EXPECT_TRUE(rogue.requests().empty());
}

TEST_F(ChatSenders, UnusableWebhookIsOneErrorLineAndNothingSent) {
  // A plain peer: a bare "host:port/path" must not reach it as http.
  HttpPeer plain;
  const std::string hostPort = plain.base().substr(std::string("http://").size());
  // Each is unusable in its own way: no scheme, a scheme other than http or https, an IPv6 address
  // with no closing bracket, and a bare word. The first two name a live peer, so a request sent by
  // mistake would be seen below.
  const std::vector<std::string> webhooks = {hostPort + "/open-apis/bot/v2/hook/FSHOOK",  // no scheme
                                             "ftp://" + hostPort + "/FSHOOK", "http://[::1/FSHOOK", "FSHOOK"};
  for (const std::string& webhook : webhooks) {
    setSetting(&Settings::fsWebhook, webhook);
    CapturedLog log;
    HttpClient c = client();
    handlerFeishu("abc", c);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << webhook;
    EXPECT_NE(lines[0].find("message send error: "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("FSHOOK"), std::string::npos) << lines[0];
  }
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(ChatSenders, FollowedRedirectLogsTheFinalAnswer) {
  // A 307 asks for the same method and body again, so the peer must see the document twice. The
  // relative Location is resolved against the first address. Only the last answer is logged, not
  // the word moved.
  HttpPeer moved(PeerTls::None, [](const PeerRequest& r) {
    if (r.target == "/final") return PeerReply{200, "{\"StatusCode\":0}", {}, PeerReply::Mode::Answer};
    return PeerReply{307, "moved", {{"Location", "/final"}}, PeerReply::Mode::Answer};
  });
  setSetting(&Settings::fsWebhook, moved.base() + "/hook");
  CapturedLog log;
  HttpClient c = client();
  handlerFeishu("abc", c);
  auto reqs = moved.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  EXPECT_EQ(log.linesWith("message send result: {\"StatusCode\":0}").size(), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(ChatSenders, SilentServiceGivesOneErrorLineAfterTheTenSecondLimit) {
  // The peer takes the request and does not answer, so this test really waits out the limit, about
  // ten seconds. The bound of 9,500 ms leaves half a second of slack for timing. One request at
  // the end shows that the sender does not try again by itself.
  HttpPeer silent(PeerTls::None, [](const PeerRequest&) { return PeerReply{200, "", {}, PeerReply::Mode::Silent}; });
  hosts.dingtalk = silent.base();
  CapturedLog log;
  HttpClient c = client();
  auto start = std::chrono::steady_clock::now();
  handlerDingding("abc", c, hosts);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9500ms);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("message send error: "), std::string::npos);
  EXPECT_EQ(lines[0].find("DDTOKEN"), std::string::npos);
  EXPECT_EQ(silent.requests().size(), 1u);
}

TEST_F(ChatChannels, WecomAppAsksForAFreshTokenOnEveryCall) {
  struct Case {
    int status;
    std::string tokenBody;
    // The token expected in the send's URL. Without a kept token the answer is not judged: neither
    // an error status nor an unreadable answer prevents the send, and a token that could not be
    // read leaves the value empty.
    std::string tokenInUrl;
  };
  // Member names match without regard to case, including the long s and the Kelvin sign, which
  // fold to s and k. The token is percent-encoded, and each bad byte becomes U+FFFD: T, E4 B8, 2
  // gives T%EF%BF%BD%EF%BF%BD2. Some literals are split because a hex escape takes in every hex
  // digit that follows it, so \xB8 and 2 would merge.
  const std::vector<Case> cases = {
      {200, "{\"access_token\":\"TOKEN-XYZ\",\"expires_in\":7200}", "TOKEN-XYZ"},
      {500, "{\"ACCESS_TOKEN\":\"TOKEN-XYZ\"}", "TOKEN-XYZ"},
      {200, "{\"Access_Token\":\"other\",\"access_token\":\"TOKEN-XYZ\"}", "TOKEN-XYZ"},
      {200, "{\"acce\xC5\xBF" "s_to\xE2\x84\xAA" "en\":\"TOKEN-XYZ\"}", "TOKEN-XYZ"},
      {200, "{\"access_token\":5}", ""},
      {200, "{\"errcode\":40013,\"errmsg\":\"invalid corpid\"}", ""},
      {200, "{\"errcode\":45009,\"errmsg\":\"api freq out of limit\"}", ""},
      {200, "TOKEN-XYZ not json", ""},
      {200, "[\"access_token\",\"TOKEN-XYZ\"]", ""},
      {200, "{\"access_token\":\"TOKEN-XYZ", ""},
      {200, "{\"access_token\":\"a b&c=d#e/\"}", "a%20b%26c%3Dd%23e%2F"},
      // Read with the alert decoder's tolerance: what the parser refuses in
      // members nobody reads does not cost the token.
      {200, "{\"access_token\":\"T2\",\"n\":1e400}", "T2"},
      {200, "{\"n\":[-1E+999],\"access_token\":\"T2\"}", "T2"},
      {200, "{\"errmsg\":\"\xFF\xC0 ok\",\"access_token\":\"T2\"}", "T2"},
      {200, "{\"errmsg\":\"\\ud83d\",\"access_token\":\"T2\"}", "T2"},
      {200, "{\"access_token\":\"T\xE4\xB8" "2\"}", "T%EF%BF%BD%EF%BF%BD2"},
      {200, "{\"access_token\":\"T2\",\"n\":1e400", ""},
  };
  for (const Case& c : cases) {
    tokenStatus = c.status;
    tokenBody = c.tokenBody;
    body = "sent";
    size_t before = peer_.requests().size();
    CapturedLog log;
    HttpClient hc = client();
    handlerQywxyy("abc", "", hc, hosts);
    auto reqs = peer_.requests();
    ASSERT_EQ(reqs.size(), before + 2) << c.tokenBody;
    PeerRequest token = reqs[before];
    EXPECT_EQ(token.method, "POST");
    EXPECT_EQ(token.target, "/cgi-bin/gettoken?corpid=CORPID7&corpsecret=APPSECRET");
    EXPECT_EQ(token.headers["content-type"], "application/json");
    EXPECT_EQ(token.body, "{}");
    EXPECT_EQ(reqs[before + 1].target, "/cgi-bin/message/send?access_token=" + c.tokenInUrl) << c.tokenBody;
    EXPECT_EQ(reqs[before + 1].body.size(), 80u);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("message send result: sent"), std::string::npos);
    EXPECT_EQ(log.text().find("TOKEN-XYZ"), std::string::npos);
    EXPECT_EQ(log.text().find("APPSECRET"), std::string::npos);
  }
}

TEST_F(ChatChannels, WecomAppTwoAlertsMakeFourRequests) {
  int issued = 0;
  // The handler numbers its tokens, so the sends, at positions 1 and 3, show that each alert used
  // the token fetched just before it.
  HttpPeer counting(PeerTls::Trusted, [&issued](const PeerRequest& r) {
    if (r.target.rfind("/cgi-bin/gettoken", 0) == 0)
      return PeerReply{200, "{\"access_token\":\"T" + std::to_string(++issued) + "\"}", {}, PeerReply::Mode::Answer};
    return PeerReply{200, "ok", {}, PeerReply::Mode::Answer};
  });
  ApiHosts local{counting.base(), counting.base()};
  HttpClient hc = client();
  handlerQywxyy("one", "", hc, local);
  handlerQywxyy("two", "", hc, local);
  auto reqs = counting.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].target, "/cgi-bin/message/send?access_token=T1");
  EXPECT_EQ(reqs[3].target, "/cgi-bin/message/send?access_token=T2");
}

// An answer that rejects the token as invalid or expired brings a new
// token and one more send within the same call; the second answer decides.
TEST_F(ChatChannels, WecomAppRenewsARejectedTokenOnce) {
  const std::string expired = R"({"errcode":42001,"errmsg":"access_token expired"})";
  const std::string invalid = R"({"errcode":40014,"errmsg":"invalid access_token"})";
  const std::string ok = R"({"errcode":0,"errmsg":"ok"})";
  struct Case {
    // One answer for each send expected. Reading them with at() throws when a further send comes,
    // so the list also bounds the number of sends.
    std::vector<std::string> sendAnswers;
    Outcome want;
  };
  // The last two cases separate what the second answer can mean: a rate limit may pass and is
  // failed for now, while a second rejection is refused with no third send.
  const Case cases[] = {
      {{ok}, Outcome::Delivered},
      {{expired, ok}, Outcome::Delivered},
      {{invalid, R"({"errcode":45009})"}, Outcome::FailedForNow},
      {{invalid, invalid}, Outcome::Refused},
  };
  for (const Case& c : cases) {
    int tokens = 0;
    size_t sends = 0;
    HttpPeer wecom(PeerTls::Trusted, [&](const PeerRequest& r) {
      if (r.target.rfind("/cgi-bin/gettoken", 0) == 0)
        return PeerReply{200, "{\"access_token\":\"T" + std::to_string(++tokens) + "\"}", {}, PeerReply::Mode::Answer};
      return PeerReply{200, c.sendAnswers.at(sends++), {}, PeerReply::Mode::Answer};
    });
    CapturedLog log;
    HttpClient hc = client();
    Delivery d = handlerQywxyy("abc", "", hc, ApiHosts{wecom.base(), wecom.base()});
    EXPECT_EQ(outcomeName(d.outcome), outcomeName(c.want)) << c.sendAnswers.back();
    std::vector<std::string> targets;
    // Cuts the corpid and secret from the token targets. A send target does not contain ?corpid,
    // so find gives npos and substr keeps it whole.
    for (const PeerRequest& r : wecom.requests()) targets.push_back(r.target.substr(0, r.target.find("?corpid")));
    std::vector<std::string> want = {"/cgi-bin/gettoken", "/cgi-bin/message/send?access_token=T1"};
    if (c.sendAnswers.size() == 2) {
      want.push_back("/cgi-bin/gettoken");
      want.push_back("/cgi-bin/message/send?access_token=T2");
    }
    EXPECT_EQ(targets, want);
    // The repeated send carries the same document; request 1 is the first send, after the token
    // request at 0.
    EXPECT_EQ(wecom.requests().back().body, wecom.requests()[1].body);
    EXPECT_EQ(log.linesWith("message send result:").size(), c.sendAnswers.size());
  }
}

TEST_F(ChatChannels, WecomAppTokenFailureIsOneLineAndNoSend) {
  // Nothing listens on this port, so the token request itself gets no answer. That line begins
  // with gettoken error, while an answer that was received and judged bad gives gettoken failed in
  // the tests of the kept token.
  hosts.wecom = "https://127.0.0.1:" + std::to_string(closedPort());
  CapturedLog log;
  HttpClient hc = client();
  EXPECT_EQ(handlerQywxyy("abc", "", hc, hosts).outcome, Outcome::FailedForNow);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("gettoken error: "), std::string::npos);
  EXPECT_EQ(lines[0].find("://"), std::string::npos);
  for (const std::string& secret : kSecrets) EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
}

// ---------------------------------------------------------------------------
// The kept token, while retries are on.

// The cache follows the retry policy's reading of retryMinutes.
TEST(WecomTokenSettings, KeptExactlyWhenRetriesAreOn) {
  const Settings saved = *currentSettings();
  // The values include forms a number parser may treat differently: leading zeros, a blank, a
  // sign, a fraction, and both sides of the 32-bit limit. The cache is compared with the policy's
  // own verdict, not with a fixed list, so the two must agree whatever the rule is.
  for (const char* minutes : {"", "0", "00", "1", "60", "007", "1.5", " 5", "-1", "x", "4294967295", "4294967296"}) {
    Settings s;
    s.retryMinutes = minutes;
    std::vector<std::string> problems;
    EXPECT_EQ(keptWecomTokens(s) != nullptr, retryPolicyFromSettings(s, &problems).on()) << minutes;
  }
  EXPECT_EQ(keptWecomTokens(), nullptr) << "the unit tests run with retries off";
  installSettings(saved);
}

// The token answer, judged as any answer of the platform: an error code
// or a busy service sends nothing and logs one line with the code and the
// message, never the secret.
TEST_F(ChatChannels, WecomKeptTokenAnswerDecidesTheOutcomeAndTheSend) {
  struct Case {
    int status;
    std::string tokenBody;
    Outcome want;
    std::string line;  // the one log line; empty: the send's result line
  };
  // Busy and rate-limited answers (45009, -1, 503, 429) may pass and are failed for now; wrong
  // credentials, or success without a token, are refused. A secret repeated in the service's
  // message is masked as [secret] in both the log line and the reason.
  const Case cases[] = {
      {200, R"({"errcode":45009,"errmsg":"api freq out of limit"})", Outcome::FailedForNow,
       "gettoken failed: HTTP 200, code 45009: api freq out of limit"},
      {200, R"({"errcode":-1,"errmsg":"system busy"})", Outcome::FailedForNow,
       "gettoken failed: HTTP 200, code -1: system busy"},
      {503, "busy", Outcome::FailedForNow, "gettoken failed: HTTP 503"},
      {429, "", Outcome::FailedForNow, "gettoken failed: HTTP 429"},
      {200, R"({"errcode":40001,"errmsg":"invalid credential"})", Outcome::Refused,
       "gettoken failed: HTTP 200, code 40001: invalid credential"},
      {200, R"({"errcode":40013,"errmsg":"invalid corpid"})", Outcome::Refused,
       "gettoken failed: HTTP 200, code 40013: invalid corpid"},
      {200, R"({"errcode":40001,"errmsg":"invalid credential for corpsecret=APPSECRET"})", Outcome::Refused,
       "gettoken failed: HTTP 200, code 40001: invalid credential for corpsecret=[secret]"},
      {200, R"({"errcode":0,"errmsg":"ok"})", Outcome::Refused, "gettoken failed: HTTP 200, no access_token in the answer"},
      {200, R"({"errcode":0,"errmsg":"ok","access_token":"TOKEN-XYZ","expires_in":7200})", Outcome::Delivered, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tokenBody);
    tokenStatus = c.status;
    tokenBody = c.tokenBody;
    body = R"({"errcode":0,"errmsg":"ok"})";
    const size_t before = peer_.requests().size();
    // A new cache for each case, so that none starts with a token. Passing it in also makes the
    // result independent of the retry setting.
    WecomTokenCache kept;
    CapturedLog log;
    HttpClient hc = client();
    Delivery d = handlerQywxyy("abc", "", hc, hosts, &kept);
    EXPECT_EQ(outcomeName(d.outcome), outcomeName(c.want));
    auto reqs = peer_.requests();
    const bool sent = c.want == Outcome::Delivered;
    ASSERT_EQ(reqs.size(), before + (sent ? 2 : 1));
    if (sent) {
      EXPECT_EQ(reqs.back().target, "/cgi-bin/message/send?access_token=TOKEN-XYZ");
    } else {
      // The reason is the log text after its prefix: for 503 it is HTTP 503.
      EXPECT_EQ(d.reason, c.line.substr(std::string("gettoken failed: ").size()));
    }
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string want = c.line.empty() ? "message send result: " + body : c.line;
    EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
    EXPECT_EQ(log.text().find("APPSECRET"), std::string::npos);
  }
}

// A WeCom stand-in that numbers the tokens it issues (T1, T2, ...), each
// valid for `lifetime`, and answers every send with the next of
// `sendAnswers`, then with success.
class WecomKeptToken : public ChatChannels {
 protected:
  PeerReply answerWecom(const PeerRequest& r) {
    if (r.target.rfind("/cgi-bin/gettoken", 0) == 0) {
      // One increment gives one number, kept in a local: with several senders at once, reading the
      // counter again could give another's number.
      const int n = ++issued;
      return PeerReply{200, "{\"errcode\":0,\"errmsg\":\"ok\",\"access_token\":\"T" + std::to_string(n) + "\"" + lifetime + "}",
                       {}, PeerReply::Mode::Answer};
    }
    const size_t n = sends++;
    std::string reply = n < sendAnswers.size() ? sendAnswers[n] : R"({"errcode":0,"errmsg":"ok"})";
    return PeerReply{200, reply, {}, PeerReply::Mode::Answer};
  }

  // The token each send carried, in order.
  std::vector<std::string> sentTokens() const {
    std::vector<std::string> tokens;
    for (const PeerRequest& r : wecom.requests())
      if (r.target.rfind("/cgi-bin/message/send?access_token=", 0) == 0)
        tokens.push_back(r.target.substr(r.target.find('=') + 1));
    return tokens;
  }

  // Each send builds its own client, so threads share just the cache and the peer.
  Delivery sendOne(WecomTokenCache& kept) {
    HttpClient hc = client();
    return handlerQywxyy("abc", "", hc, ApiHosts{wecom.base(), wecom.base()}, &kept);
  }

  // A piece of raw JSON put after the token, so it starts with its own comma; when empty, the
  // answer gives no expiry.
  std::string lifetime = ",\"expires_in\":7200";
  std::vector<std::string> sendAnswers;
  std::atomic<int> issued{0};
  std::atomic<size_t> sends{0};
  // Declared last, so that it is destroyed before the counters and answers its handler uses.
  HttpPeer wecom{PeerTls::Trusted, [this](const PeerRequest& r) { return answerWecom(r); }};
};

// A storm: many workers send at once and share one token.
TEST_F(WecomKeptToken, OneFetchServesManyConcurrentSends) {
  WecomTokenCache kept;
  constexpr int kWorkers = 8, kSendsEach = 5;
  std::atomic<int> delivered{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&] {
      for (int i = 0; i < kSendsEach; ++i) delivered += sendOne(kept).outcome == Outcome::Delivered;
    });
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(delivered, kWorkers * kSendsEach);
  // Eight workers with five sends each make 40 deliveries on one token, so no worker may fetch its
  // own while another's fetch is under way.
  EXPECT_EQ(issued, 1);
  EXPECT_EQ(sentTokens(), std::vector<std::string>(kWorkers * kSendsEach, "T1"));
}

// A token is used until five minutes before the expiry its answer gave; a
// token that lives no longer than that, or gives no expiry, serves one
// alert only.
TEST_F(WecomKeptToken, KeptUntilFiveMinutesBeforeItsExpiry) {
  struct Case {
    std::string lifetime;
    std::chrono::seconds later;  // between the first and the second send
    std::vector<std::string> tokens;
  };
  // The margin is 300 s, so 7200 gives 6,900 s of use: at 6,899 s the token still serves, at 6,900
  // s it no longer does. A lifetime of 300 leaves nothing, and one given as a string counts as
  // none.
  const Case cases[] = {
      {",\"expires_in\":7200", 6899s, {"T1", "T1"}},
      {",\"expires_in\":7200", 6900s, {"T1", "T2"}},
      {",\"expires_in\":300", 0s, {"T1", "T2"}},
      {"", 0s, {"T1", "T2"}},
      {",\"expires_in\":\"7200\"", 0s, {"T1", "T2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lifetime + " " + std::to_string(c.later.count()));
    // Numbering starts again at T1 for each case, but the peer's list of requests does not, hence
    // before.
    issued = 0;
    lifetime = c.lifetime;
    const size_t before = sentTokens().size();
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    // The cache reads the time through this reference, so adding to now moves it on without
    // waiting.
    WecomTokenCache kept([&now] { return now; });
    EXPECT_EQ(sendOne(kept).outcome, Outcome::Delivered);
    now += c.later;
    EXPECT_EQ(sendOne(kept).outcome, Outcome::Delivered);
    std::vector<std::string> tokens = sentTokens();
    EXPECT_EQ(std::vector<std::string>(tokens.begin() + before, tokens.end()), c.tokens);
  }
}

// A send that meets an invalid or expired token drops it, fetches a new
// one and sends once more; the new token then serves the next alerts.
TEST_F(WecomKeptToken, RejectedTokenIsRenewedOnceAndKept) {
  struct Case {
    std::vector<std::string> sendAnswers;
    Outcome first;
    std::vector<std::string> tokens;  // of the first alert's sends, then the second's
    int fetches;
  };
  const std::string expired = R"({"errcode":42001,"errmsg":"access_token expired"})";
  const std::string invalid = R"({"errcode":40014,"errmsg":"invalid access_token"})";
  // Answers are used up send by send, and success follows. In the last case T1 is expired, T2 is
  // invalid and the alert is refused; T2 is dropped as well, so the second alert brings the third
  // fetch, T3.
  const Case cases[] = {
      {{expired}, Outcome::Delivered, {"T1", "T2", "T2"}, 2},
      {{invalid}, Outcome::Delivered, {"T1", "T2", "T2"}, 2},
      // The new token rejected as well: the alert is refused, and the next
      // one starts with a new token.
      {{expired, invalid}, Outcome::Refused, {"T1", "T2", "T3"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sendAnswers.size());
    const size_t before = sentTokens().size();
    issued = 0;
    // Both counters go back to 0: sends picks the answer, and a count left from the last case
    // would skip the rejections.
    sends = 0;
    sendAnswers = c.sendAnswers;
    WecomTokenCache kept;
    EXPECT_EQ(outcomeName(sendOne(kept).outcome), outcomeName(c.first));
    EXPECT_EQ(sendOne(kept).outcome, Outcome::Delivered);
    std::vector<std::string> tokens = sentTokens();
    EXPECT_EQ(std::vector<std::string>(tokens.begin() + before, tokens.end()), c.tokens);
    EXPECT_EQ(issued, c.fetches);
  }
}

TEST_F(ChatChannels, ProxySettingCarriesEveryChannelAndABadOneIsLoggedAlone) {
  ConnectProxy proxy;
  const std::string peerTarget = "127.0.0.1:" + std::to_string(peer_.port());
  auto sendAll = [this](HttpClient& c) {
    handlerQywxyy("abc", "", c, hosts);
    handlerWxjqr("abc", c, hosts);
    handlerDingding("abc", c, hosts);
    handlerFeishu("abc", c);
  };
  {
    CapturedLog log;
    HttpClient c = HttpClient::forAlert(proxy.url(), HttpClientOptions{TestPki::get().caFile});
    sendAll(c);
    // Five requests for four channels, as the WeCom app makes two.
    EXPECT_EQ(peer_.requests().size(), 5u);
    ASSERT_FALSE(proxy.targets().empty());
    // The hosts and the webhook all point to the one peer, so every tunnel must name its address.
    for (const std::string& t : proxy.targets()) EXPECT_EQ(t, peerTarget);
    EXPECT_EQ(log.linesWith("message send result:").size(), 4u);
    EXPECT_EQ(log.lines().size(), 4u);
  }
  const size_t tunnels = proxy.targets().size();
  // The proxy's address without a scheme. It is live, so a sender that used it anyway would add to
  // its targets; instead the messages go direct and the peer's count rises from 5 to 10.
  const std::string bad = "127.0.0.1:" + proxy.url().substr(proxy.url().rfind(':') + 1);
  CapturedLog log;
  HttpClient c = HttpClient::forAlert(bad, HttpClientOptions{TestPki::get().caFile});
  sendAll(c);
  EXPECT_EQ(peer_.requests().size(), 10u);
  EXPECT_EQ(proxy.targets().size(), tunnels);
  auto lines = log.lines();
  // Four results and, first, one line about the proxy setting, which does not repeat the bad
  // value.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].find(bad), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("message send"), std::string::npos) << lines[0];
  EXPECT_EQ(log.linesWith("message send result:").size(), 4u);
}

TEST(JsonText, CopiesValidEscapesAndEscapesEverythingElse) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"abc", "abc"},
      {"", ""},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"a\\nb\\r\\t\\b\\f\\/\\\\\\\"", "a\\nb\\r\\t\\b\\f\\/\\\\\\\""},
      {"\\u00e9\\uABCD", "\\u00e9\\uABCD"},
      {"\\u00g1 \\u12", "\\\\u00g1 \\\\u12"},
      {"C:\\data\\x", "C:\\\\data\\\\x"},
      {"C:\\temp", "C:\\temp"},  // \t is a valid escape: kept as a tab
      {"trailing\\", "trailing\\\\"},
      {"\\\\\"", "\\\\\\\""},
      {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"中文 \x7f /", "中文 \x7f /"},
      // A byte that starts no UTF-8 sequence becomes U+FFFD, one per byte.
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xe4\xb8 \xc0\xaf \xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Surrogate escapes are kept only as a high-low pair.
      {"\\ud83d\\ude00 \\uD83D\\uDE00", "\\ud83d\\ude00 \\uD83D\\uDE00"},
      {"x\\ud83d\\ud,", "x\\\\ud83d\\\\ud,"},
      {"\\ud83d", "\\\\ud83d"},
      {"\\ud83dx\\ud83d\\n", "\\\\ud83dx\\\\ud83d\\n"},
      {"\\ude00", "\\\\ude00"},
      {"\\ude00\\ud83d", "\\\\ude00\\\\ud83d"},
      {"\\ud83d\\ud83d\\ude00", "\\\\ud83d\\ud83d\\ude00"},
      {"\\ud83d\\u0041", "\\\\ud83d\\u0041"},
      {"\\ud83d\\\\ude00", "\\\\ud83d\\\\ude00"},
  };
  for (const Case& c : cases) {
    std::string out = jsonText(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_FALSE(nlohmann::json::parse("\"" + out + "\"", nullptr, false).is_discarded()) << out;
  }
}

TEST(JsonText, EveryMixOfEscapePiecesIsAValidJsonString) {
  // Pieces that are no escape alone can join into one: a backslash, u and d83d form a high
  // surrogate.
  const std::vector<std::string> pieces = {"\\ud83d", "\\ude00", "\\u0041", "\\", "u", "\\n", "\"", "d83d"};
  std::vector<std::string> texts = {""};
  // Each round adds one piece to every text of the round before: 8, 64, 512 and 4,096 texts, 4,680
  // in all, of one to four pieces.
  for (int length = 0; length < 4; ++length) {
    std::vector<std::string> longer;
    for (const std::string& t : texts)
      for (const std::string& p : pieces) longer.push_back(t + p);
    for (const std::string& t : longer) {
      std::string out = jsonText(t);
      EXPECT_FALSE(nlohmann::json::parse("\"" + out + "\"", nullptr, false).is_discarded()) << t << " -> " << out;
    }
    texts = std::move(longer);
  }
}

// Mentions: each robot's document for an alert, by its mention settings
// and the alert's level. Without them the documents stay as they were.
TEST_F(ChatSenders, MentionSettingsShapeEachRobotsDocument) {
  struct Case {
    const char* what;
    const char* channel;
    std::function<void(Settings&)> set;
    std::string level;
    std::string document;
  };
  // Raw literals: the \n in ddMobiles is the JSON escape, not a line break. DingTalk gets the
  // numbers twice, in atMobiles and at the end of the text. The WeCom robot's markdown document
  // mentions everyone; with numbers it changes to a text message, and wxQuiet has no mention at
  // all.
  const std::string ddAll = R"({"msgtype":"text","at":{"isAtAll":true},"text":{"content":"abc"}})";
  const std::string ddNobody = R"({"msgtype":"text","at":{"isAtAll":false},"text":{"content":"abc"}})";
  const std::string ddMobiles =
      R"({"msgtype":"text","at":{"atMobiles":["138","139"],"isAtAll":false},"text":{"content":"abc\n@138 @139"}})";
  const std::string wxMarkdown = senderCases()[0].abcDocument;
  const std::string wxQuiet = R"({"msgtype": "markdown","markdown": {"content": "abc"}})";
  const std::string wxText =
      R"({"msgtype":"text","text":{"content":"abc","mentioned_mobile_list":["138","@all"]}})";
  const std::string fsHead =
      R"({"msg_type":"post","content":{"post":{"zh_cn":{"title":"KESTRIX监测告警","content":[[{"tag":"text","text":"abc"})";
  const std::string fsPlain = fsHead + "]]}}}}";
  const std::string fsAt = fsHead + R"(,{"tag":"at","user_id":"ou_1"},{"tag":"at","user_id":"all"}]]}}}})";
  // mentionLevels limits mentions to the levels listed: with 3,4, level 4 keeps the numbers and
  // level 2 mentions nobody. An alert with no level counts as not listed. Numbers replace
  // DingTalk's mention of everyone, so isAtAll turns false.
  const Case cases[] = {
      {"DingTalk numbers", "dingtalk", [](Settings& s) { s.ddAtMobiles = "138, 139"; }, "", ddMobiles},
      {"DingTalk nobody", "dingtalk", [](Settings& s) { s.ddAtAll = "no"; }, "", ddNobody},
      {"DingTalk numbers at a listed level", "dingtalk",
       [](Settings& s) {
         s.ddAtMobiles = "138,139";
         s.mentionLevels = "3,4";
       },
       "4", ddMobiles},
      {"DingTalk numbers at another level", "dingtalk",
       [](Settings& s) {
         s.ddAtMobiles = "138,139";
         s.mentionLevels = "3,4";
       },
       "2", ddNobody},
      {"DingTalk levels alone limit everyone", "dingtalk", [](Settings& s) { s.mentionLevels = "3"; }, "2",
       ddNobody},
      {"DingTalk levels alone, listed", "dingtalk", [](Settings& s) { s.mentionLevels = "3"; }, "3", ddAll},
      {"WeCom robot numbers", "wecom_robot", [](Settings& s) { s.qywxMentionedMobiles = "138,@all"; }, "",
       wxText},
      {"WeCom robot at another level", "wecom_robot",
       [](Settings& s) {
         s.qywxMentionedMobiles = "138,@all";
         s.mentionLevels = "3";
       },
       "1", wxQuiet},
      {"WeCom robot levels alone", "wecom_robot", [](Settings& s) { s.mentionLevels = "3"; }, "3",
       wxMarkdown},
      {"WeCom robot levels alone, another level", "wecom_robot", [](Settings& s) { s.mentionLevels = "3"; },
       "1", wxQuiet},
      {"DingTalk numbers and levels, unlevelled alert", "dingtalk",
       [](Settings& s) {
         s.ddAtMobiles = "138,139";
         s.mentionLevels = "3";
       },
       "", ddNobody},
      {"Feishu levels alone, another level", "feishu", [](Settings& s) { s.mentionLevels = "3"; }, "1",
       fsPlain},
      {"Feishu ids", "feishu", [](Settings& s) { s.fsAtUserIds = "ou_1,all"; }, "", fsAt},
      {"Feishu at another level", "feishu",
       [](Settings& s) {
         s.fsAtUserIds = "ou_1,all";
         s.mentionLevels = "3";
       },
       "1", fsPlain},
  };
  for (const Case& c : cases) {
    // A copy, passed to the handler: the installed settings do not change, so cases cannot affect
    // each other.
    Settings s = *currentSettings();
    c.set(s);
    HttpClient hc = client();
    const size_t before = peer_.requests().size();
    CapturedLog log;
    if (c.channel == std::string("dingtalk")) handlerDingding("abc", hc, hosts, epochMillis, s, c.level);
    if (c.channel == std::string("wecom_robot")) handlerWxjqr("abc", hc, hosts, s, c.level);
    if (c.channel == std::string("feishu")) handlerFeishu("abc", hc, epochMillis, s, c.level);
    const auto reqs = peer_.requests();
    ASSERT_GT(reqs.size(), before) << c.what;
    EXPECT_EQ(reqs.back().body, c.document) << c.what;
  }
}

// The size limits hold for the documents with mentions: a long text is cut
// so that the whole DingTalk and Feishu documents stay within 20,000
// bytes, and the WeCom robot's text message within its 2,048-byte content.
TEST_F(ChatSenders, MentionedDocumentsKeepTheSizeLimits) {
  Settings s = *currentSettings();
  s.ddAtMobiles = "13800000000,13900000000";
  s.fsAtUserIds = "ou_aaaaaaaaaaaaaaaaaaaa,ou_bbbbbbbbbbbbbbbbbbbb";
  s.qywxMentionedMobiles = "13800000000";
  // Longer than any of the limits, so each document has to be cut.
  const std::string text(30000, 'x');
  HttpClient hc = client();
  CapturedLog log;
  handlerDingding(text, hc, hosts, epochMillis, s, "");
  const std::string dd = peer_.requests().back().body;
  EXPECT_LE(dd.size(), 20000u);
  // The mentions stand after the text, so a cut at the end of the finished document would lose
  // them and break the JSON. Only the text may be shortened.
  EXPECT_NE(dd.find("\\n@13800000000 @13900000000\"}}"), std::string::npos) << "the numbers survive the cut";
  handlerFeishu(text, hc, epochMillis, s, "");
  const std::string fs = peer_.requests().back().body;
  EXPECT_LE(fs.size(), 20000u);
  EXPECT_NE(fs.find("\"user_id\":\"ou_bbbbbbbbbbbbbbbbbbbb\"}]]}}}}"), std::string::npos);
  handlerWxjqr(text, hc, hosts, s, "");
  const nlohmann::json wx = nlohmann::json::parse(peer_.requests().back().body);
  // This limit is on the decoded content, not on the whole document, so the JSON is parsed first.
  EXPECT_LE(wx["text"]["content"].get<std::string>().size(), 2048u);
  EXPECT_EQ(wx["text"]["mentioned_mobile_list"][0], "13800000000");
}
