// The outcome readers fed with the answers the platforms document or were
// seen giving, and with answers that only the status can explain.
#include "channels/chat_outcome.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Reader = Delivery (*)(const HttpResult&);

struct Case {
  const char* platform;
  Reader read;
  long status;
  std::string body;
  Outcome want;
};

HttpResult answer(long status, std::string body) { return HttpResult{true, status, std::move(body), ""}; }

constexpr Outcome kDelivered = Outcome::Delivered;
constexpr Outcome kLater = Outcome::FailedForNow;
constexpr Outcome kRefused = Outcome::Refused;

TEST(ChatOutcome, PlatformAnswers) {
  const Case cases[] = {
      {"dingtalk", dingtalkOutcome, 200, R"({"errcode":0,"errmsg":"ok"})", kDelivered},
      {"dingtalk", dingtalkOutcome, 200, R"({"errcode":130101,"errmsg":"send too fast, exceed 20 times per minute"})",
       kLater},
      {"dingtalk", dingtalkOutcome, 200,
       R"({"errcode":310000,"errmsg":"sign not match, more: [https://ding-doc.dingtalk.com/...]"})", kRefused},
      {"dingtalk", dingtalkOutcome, 200, R"({"errcode":300001,"errmsg":"token is not exist"})", kRefused},
      {"dingtalk", dingtalkOutcome, 200, R"({"errcode":460101,"errmsg":"message too long, exceed 20000 bytes"})",
       kRefused},
      {"dingtalk", dingtalkOutcome, 200, R"({"errcode":101002,"errmsg":"message too long"})", kRefused},
      {"wecom", wecomOutcome, 200, R"({"errcode":0,"errmsg":"ok"})", kDelivered},
      {"wecom", wecomOutcome, 200, R"({"errcode":0,"errmsg":"ok","invaliduser":""})", kDelivered},
      {"wecom", wecomOutcome, 200, R"({"errcode":45009,"errmsg":"api freq out of limit"})", kLater},
      {"wecom", wecomOutcome, 200,
       R"({"errcode":40058,"errmsg":"markdown.content exceed max length 4096. invalid Request Parameter"})", kRefused},
      {"wecom", wecomOutcome, 200, R"({"errcode":93000,"errmsg":"invalid webhook url"})", kRefused},
      {"wecom", wecomOutcome, 200, R"({"errcode":81013,"errmsg":"user & party & tag all invalid"})", kRefused},
      {"wecom", wecomOutcome, 200, R"({"errcode":40014,"errmsg":"invalid access_token"})", kRefused},
      {"wecom", wecomOutcome, 200, R"({"errcode":42001,"errmsg":"access_token expired"})", kRefused},
      {"wecom", wecomOutcome, 200, R"({"errcode":40001,"errmsg":"invalid credential"})", kRefused},
      {"feishu", feishuOutcome, 200, R"({"code":0,"data":{},"msg":"success"})", kDelivered},
      {"feishu", feishuOutcome, 200, R"({"StatusCode":0,"StatusMessage":"success"})", kDelivered},
      {"feishu", feishuOutcome, 400, R"({"code":9499,"msg":"too many request"})", kLater},
      {"feishu", feishuOutcome, 200, R"({"code":11232,"msg":"frequency limited"})", kLater},
      {"feishu", feishuOutcome, 200,
       R"({"code":19021,"msg":"sign match fail or timestamp is not within one hour from current time"})", kRefused},
      {"feishu", feishuOutcome, 200, R"({"code":19024,"msg":"Key Words Not Found"})", kRefused},
      {"feishu", feishuOutcome, 200, R"({"code":19036,"msg":"body too large"})", kRefused},
      {"feishu", feishuOutcome, 200, R"({"code":19001,"msg":"param invalid: incoming webhook access token invalid"})",
       kRefused},
      // A stray byte in the message hides no code.
      {"wecom", wecomOutcome, 200, "{\"errcode\":40058,\"errmsg\":\"max length 4096. inval\x80" "d\"}", kRefused},
      {"dingtalk", dingtalkOutcome, 200, "{\"errcode\":130101,\"errmsg\":\"\xff too fast\"}", kLater},
      // One platform's rate-limit code is another's plain refusal.
      {"feishu", feishuOutcome, 200, R"({"code":45009})", kRefused},
      {"wecom", wecomOutcome, 200, R"({"errcode":130101})", kRefused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcomeName(c.read(answer(c.status, c.body)).outcome), outcomeName(c.want)) << c.platform << " " << c.body;
  }
}

TEST(ChatOutcome, StatusDecidesWhenTheBodyHasNoCode) {
  const Case cases[] = {
      {"dingtalk", dingtalkOutcome, 200, "", kDelivered},
      {"feishu", feishuOutcome, 204, "", kDelivered},
      {"wecom", wecomOutcome, 200, "ok, not JSON", kDelivered},
      {"wecom", wecomOutcome, 200, R"(["errcode",45009])", kDelivered},
      {"dingtalk", dingtalkOutcome, 200, R"({"errcode":"310000"})", kDelivered},  // a code that is no number
      {"dingtalk", dingtalkOutcome, 200, R"({"errcode":310000)", kDelivered},     // cut off: no JSON
      {"dingtalk", dingtalkOutcome, 503, "<html>busy</html>", kLater},
      {"feishu", feishuOutcome, 500, R"({"code":0})", kLater},
      {"wecom", wecomOutcome, 429, "", kLater},
      {"wecom", wecomOutcome, 502, R"({"errcode":93000})", kLater},
      {"feishu", feishuOutcome, 404, "404 page not found", kRefused},
      {"dingtalk", dingtalkOutcome, 302, "", kRefused},
      {"wecom", wecomOutcome, 400, R"({"errcode":0})", kRefused},
      {"feishu", feishuOutcome, 403, R"({"StatusCode":0})", kRefused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcomeName(c.read(answer(c.status, c.body)).outcome), outcomeName(c.want))
        << c.platform << " " << c.status << " " << c.body;
  }
}

TEST(ChatOutcome, NoAnswerIsFailedForNowWithTheTransportFailure) {
  const HttpResult none{false, 0, "", "Connection timed out after 10001 milliseconds"};
  for (Reader read : {wecomOutcome, dingtalkOutcome, feishuOutcome}) {
    Delivery d = read(none);
    EXPECT_EQ(d.outcome, Outcome::FailedForNow);
    EXPECT_EQ(d.reason, none.error);
  }
}

TEST(ChatOutcome, ReasonNamesStatusCodeAndMessage) {
  EXPECT_EQ(dingtalkOutcome(answer(200, R"({"errcode":310000,"errmsg":"sign not match"})")).reason,
            "HTTP 200, code 310000: sign not match");
  EXPECT_EQ(feishuOutcome(answer(400, R"({"code":9499,"msg":"too many request"})")).reason,
            "HTTP 400, code 9499: too many request");
  EXPECT_EQ(feishuOutcome(answer(200, R"({"StatusCode":19021,"StatusMessage":"sign fail"})")).reason,
            "HTTP 200, code 19021: sign fail");
  EXPECT_EQ(wecomOutcome(answer(503, "busy")).reason, "HTTP 503");
  EXPECT_EQ(wecomOutcome(answer(200, R"({"errcode":0})")).reason, "");
}

TEST(ChatOutcome, WecomTokenRejection) {
  EXPECT_TRUE(wecomTokenRejected(answer(200, R"({"errcode":40014,"errmsg":"invalid access_token"})")));
  EXPECT_TRUE(wecomTokenRejected(answer(200, R"({"errcode":42001,"errmsg":"access_token expired"})")));
  EXPECT_FALSE(wecomTokenRejected(answer(200, R"({"errcode":0,"errmsg":"ok"})")));
  EXPECT_FALSE(wecomTokenRejected(answer(200, R"({"errcode":45009})")));
  EXPECT_FALSE(wecomTokenRejected(answer(200, "40014")));
  EXPECT_FALSE(wecomTokenRejected(HttpResult{false, 0, "", "no answer"}));
}

}  // namespace
