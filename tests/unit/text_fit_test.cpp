#include "channels/text_fit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace {

std::string marker(size_t total) { return "\\n…(truncated, " + std::to_string(total) + " bytes in all)"; }

TEST(FitJsonText, CutsOnCharacterAndEscapeBoundaries) {
  const std::string zs(100, 'z');
  struct Case {
    const char* what;
    std::string text;
    size_t room;  // beside the marker, when the text is cut
    std::string kept;
    bool cut;
  };
  const Case cases[] = {
      {"fits", "abc", 3, "abc", false},
      {"empty", "", 0, "", false},
      {"fits once escaped", "a\"b\n", 6, "a\\\"b\\n", false},
      {"plain bytes", std::string(100, 'x'), 10, std::string(10, 'x'), true},
      {"three-byte characters", "一二三四五六七八九十" + zs, 8, "一二", true},
      {"escape kept whole", "ab\\u00e9" + zs, 7, "ab", true},
      {"escape that fits", "ab\\u00e9" + zs, 8, "ab\\u00e9", true},
      {"two-byte escapes", std::string(50, '"'), 5, "\\\"\\\"", true},
      {"kept backslash pair", "a\\\\" + zs, 2, "a", true},
      {"lone backslash", "C:\\data" + zs, 3, "C:", true},
      {"surrogate pair kept whole", "a\\ud83d\\ude00" + zs, 12, "a", true},
      {"surrogate pair that fits", "a\\ud83d\\ude00" + zs, 13, "a\\ud83d\\ude00", true},
      {"four-byte character", "a😀" + zs, 4, "a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t room = c.cut ? c.room + marker(c.text.size()).size() : c.room;
    FittedText fitted = fitJsonText(c.text, room);
    EXPECT_EQ(fitted.cut, c.cut);
    EXPECT_EQ(fitted.json, c.cut ? c.kept + marker(c.text.size()) : c.kept);
    EXPECT_LE(fitted.json.size(), room);
    EXPECT_FALSE(nlohmann::json::parse("\"" + fitted.json + "\"", nullptr, false).is_discarded()) << fitted.json;
  }
}

TEST(FitJsonText, KeptBytesCountTheOriginalText) {
  FittedText fitted = fitJsonText(std::string(20, '"') + "一二三", 5 + marker(29).size());
  EXPECT_EQ(fitted.keptBytes, 2u);
  EXPECT_EQ(fitJsonText("一二三四", 100).keptBytes, 12u);
}

TEST(FitJsonText, MarkerAloneWhenNothingElseFits) {
  FittedText fitted = fitJsonText(std::string(100, 'x'), 10);
  EXPECT_EQ(fitted.json, marker(100));
  EXPECT_EQ(fitted.keptBytes, 0u);
}

TEST(FitJsonText, OneLogLineNamesChannelAndBytes) {
  CapturedLog log;
  EXPECT_EQ(jsonTextWithin("dingtalk", "short", 100), "short");
  EXPECT_EQ(jsonTextWithin("dingtalk", std::string(3000, 'x'), 1000), std::string(1000 - marker(3000).size(), 'x') + marker(3000));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("dingtalk: alert text cut to the platform's size limit, " +
                          std::to_string(1000 - marker(3000).size()) + " of 3000 bytes kept"),
            std::string::npos)
      << lines[0];
}

}  // namespace
