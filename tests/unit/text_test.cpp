#include "common/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

TEST(Utf8Sequence, ValidCharactersAndEveryKindOfFault) {
  struct Case {
    std::string bytes;
    size_t length;
    char32_t codePoint;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xE4\xB8\xAD", 3, U'中'},
      {"\xEF\xBF\xBD", 3, 0xFFFD},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xE4\xB8\xADxyz", 3, U'中'},  // only the first character counts
      {"", 0, 0},
      {"\x80", 0, 0},              // continuation byte alone
      {"\xC0\x80", 0, 0},          // overlong NUL
      {"\xC1\xBF", 0, 0},          // overlong
      {"\xE0\x80\x80", 0, 0},      // overlong three-byte form
      {"\xF0\x80\x80\x80", 0, 0},  // overlong four-byte form
      {"\xED\xA0\x80", 0, 0},      // surrogate U+D800
      {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xE4\xB8", 0, 0},      // cut short
      {"\xE4\x41\xAD", 0, 0},  // missing continuation byte
  };
  for (const Case& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(utf8Sequence(c.bytes, &cp), c.length) << testing::PrintToString(c.bytes);
    if (c.length > 0) {
      EXPECT_EQ(cp, c.codePoint) << testing::PrintToString(c.bytes);
    }
  }
}

TEST(Utf8Prefix, NeverCutsACharacterInTwo) {
  struct Case {
    std::string text;
    size_t maxBytes;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a\xE4\xB8\xAD", 3, "a"},  // 中 needs bytes 2 to 4
      {"a\xE4\xB8\xAD", 4, "a\xE4\xB8\xAD"},
      {"\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80"},
      {"\xE4\xB8x", 2, "\xE4\xB8"},  // stray bytes count one by one
  };
  for (const Case& c : cases)
    EXPECT_EQ(utf8Prefix(c.text, c.maxBytes), c.want) << testing::PrintToString(c.text) << " " << c.maxBytes;
}

TEST(ValidUtf8, ReplacesEachFaultyByteAndNul) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"", ""},
      {"disk \xE4\xB8\xAD \xF0\x9F\x98\x80", "disk \xE4\xB8\xAD \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xE4\xB8x", fffd + fffd + "x"},  // a cut character: each byte on its own
      {std::string("a\0b", 3), "a" + fffd + "b"},
      {"\xC0\xAF", fffd + fffd},  // an overlong "/"
      {"end \xE4", "end " + fffd},
  };
  for (const Case& c : cases) EXPECT_EQ(validUtf8(c.text), c.want) << testing::PrintToString(c.text);
}

TEST(HexAndPercent, DigitsNumbersAndEncoding) {
  EXPECT_EQ(hexNumberAt("x00ff", 1, 4), 0xff);
  EXPECT_EQ(hexNumberAt("\\uD83D", 2, 4), 0xD83D);
  EXPECT_EQ(hexNumberAt("12g4", 0, 4), -1);
  EXPECT_EQ(hexNumberAt("123", 0, 4), -1);
  EXPECT_EQ(hexNumberAt("123", 4, 1), -1);
  std::string out;
  appendHexByte(out, 0xAB, false);
  appendHexByte(out, 0x0C, true);
  appendPercentEncoded(out, ' ');
  EXPECT_EQ(out, "ab0C%20");
}

TEST(HtmlText, MarkupCharactersBecomeReferencesAndLinesBreakOnlyWhenAsked) {
  const struct {
    std::string text;
    std::string html;
    std::string lines;
  } cases[] = {
      {"", "", ""},
      {"plain 文字 100%", "plain 文字 100%", "plain 文字 100%"},
      {"&<>\"'", "&amp;&lt;&gt;&quot;&#39;", "&amp;&lt;&gt;&quot;&#39;"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},
      {"<a href=\"x\">", "&lt;a href=&quot;x&quot;&gt;", "&lt;a href=&quot;x&quot;&gt;"},
      {"a\r\nb\n", "a\r\nb\n", "a<br>\nb<br>\n"},
      {"\t\x1b/;=", "\t\x1b/;=", "\t\x1b/;="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(htmlText(c.text), c.html) << c.text;
    EXPECT_EQ(htmlLines(c.text), c.lines) << c.text;
  }
}

TEST(TextHelpers, PrefixWithoutCaseAndErrorText) {
  EXPECT_TRUE(startsWithNoCase("HTTPS://x", "https:"));
  EXPECT_TRUE(startsWithNoCase("Location: /", "location:"));
  EXPECT_FALSE(startsWithNoCase("http", "https:"));
  EXPECT_EQ(errnoText("open x", ENOENT), "open x: No such file or directory");
}

}  // namespace

TEST(LoggableText, ControlCharactersAreEscapedAndALongTextIsCutByCharacters) {
  const struct {
    std::string text;
    size_t most;
    std::string logged;
  } cases[] = {
      {"plain 文字", std::string::npos, "plain 文字"},
      {"a\nb\r\tc\x1b[31m\x7f", std::string::npos, "a\\nb\\r\\tc\\x1b[31m\\x7f"},
      {"x\n[kestrix-msg] forged", std::string::npos, "x\\n[kestrix-msg] forged"},
      {"磁盘已满了", 3, "磁盘已…"},
      {"abc", 3, "abc"},
      {"a\nbc", 2, "a\\n…"},
  };
  for (const auto& c : cases) EXPECT_EQ(loggableText(c.text, c.most), c.logged) << c.text;
}
