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

}  // namespace
