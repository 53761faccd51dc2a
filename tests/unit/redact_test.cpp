#include "common/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Redact, ErrorTextsLoseUrlsAndTheirSecrets) {
  const std::string hook = "https://open.example.com/hook/KEY123?sign=SIG456&t=1";
  struct Case {
    std::string text;
    std::string url;
    std::string proxy;
    std::string expected;
  };
  const Case cases[] = {
      {"Could not connect to " + hook, hook, "", "Could not connect to [url]"},
      // The library may quote only a part of the URL.
      {"bad path /hook/KEY123?sign=SIG456&t=1", hook, "", "bad path [url]"},
      {"query sign=SIG456&t=1 refused", hook, "", "query [url] refused"},
      {"value SIG456 echoed", hook, "", "value [url] echoed"},
      // Short query values are too common to hide.
      {"t=1 stays", hook, "", "t=1 stays"},
      {"proxy http://user:PW@proxy.lan:3128 refused", hook, "http://user:PW@proxy.lan:3128",
       "proxy [url] refused"},
      {"redirected to 'ftp://other.example/x' and \"http://a/b\"\n", hook, "",
       "redirected to '[url]' and \"[url]\"\n"},
      {"no URL at all", hook, "", "no URL at all"},
  };
  for (const Case& c : cases) EXPECT_EQ(withoutUrls(c.text, c.url, c.proxy), c.expected) << c.text;
}

TEST(Redact, HideAllMasksEveryOccurrenceAndSkipsEmptySecrets) {
  std::string text = "535 auth failed for PW123 (PW123)";
  hideAll(text, {"", "PW123"}, "[secret]");
  EXPECT_EQ(text, "535 auth failed for [secret] ([secret])");
  std::string nested = "aaaa";
  hideAll(nested, {"aa"}, "a");  // the mask is never searched again
  EXPECT_EQ(nested, "aa");
}

// An answer's body that echoes the request: each secret part of the URL,
// also as it reads decoded, the hook's key alone, and the given secrets are
// masked; the rest of the answer stays as it came.
TEST(Redact, EchoedAnswersLoseEverySecretPart) {
  const std::string dd =
      "https://oapi.example.com/robot/"
      "send?access_token=DBTOKEN123&timestamp=1700000000000&sign=Ou%2BxZ%2F%3D";
  const std::string fs = "https://open.example.com/open-apis/bot/v2/hook/0d5a7e2c-3f41-4b8e";
  const std::vector<std::string> signing = {"DDSECRET", "", "abc"};
  struct Case {
    std::string body;
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"no route for POST /robot/send?access_token=DBTOKEN123&timestamp=1700000000000&sign=Ou%2BxZ%2F%3D", dd,
       "no route for POST [secret]"},
      {"token DBTOKEN123 at 1700000000000 signed Ou+xZ/= or Ou%2BxZ%2F%3D", dd,
       "token [secret] at [secret] signed [secret] or [secret]"},
      {"{\"errmsg\":\"secret DDSECRET is wrong, abc\"}", dd,
       "{\"errmsg\":\"secret [secret] is wrong, abc\"}"},
      {"hook 0d5a7e2c-3f41-4b8e not found", fs, "hook [secret] not found"},
      {"POST /open-apis/bot/v2/hook/0d5a7e2c-3f41-4b8e", fs, "POST [secret]"},
      {"{\"errcode\":0,\"errmsg\":\"ok\"}", dd, "{\"errcode\":0,\"errmsg\":\"ok\"}"},
      // A short path segment is an ordinary word, not a key.
      {"no send here", "https://a.example/send", "no send here"},
  };
  for (const Case& c : cases) EXPECT_EQ(withoutSecrets(c.body, c.url, signing), c.expected) << c.body;
  // A secret that spells the mask is never looked for in a mask.
  EXPECT_EQ(withoutSecrets("DDSECRET secret", dd, {"DDSECRET", "secret"}), "[secret] [secret]");
}

}  // namespace
