/*
 * Pins how a properties file becomes settings. initConfig reads the lines into a SettingsTable,
 * and settingsFromTable then turns the table into Settings, taking blanks out of some values and
 * leaving them in others. The two steps are tested apart, since the table still holds inner blanks
 * that the second step removes. parseWholeNumber and trimWhiteSpace are checked on their own with
 * edge cases.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>

#include "core/settings.h"
#include "test_support.h"

namespace {

// Binary mode keeps CR, LF and the other bytes exactly as the case gives them. The stream is a
// temporary, closed at the end of its statement, so the bytes are on disk before initConfig opens
// the file.
SettingsTable readText(const std::string& text) {
  TempDir dir;
  std::ofstream(dir / "application.properties", std::ios::binary) << text;
  return initConfig(dir / "application.properties");
}

struct ReaderCase {
  const char* name;
  std::string text;
  // The whole table is compared, so a line that should have been skipped fails the case just as a
  // missing one does.
  SettingsTable want;
};

TEST(InitConfig, SampleLines) {
  // 4094 key bytes plus "=v" fill a 4096-byte read exactly, so the following "ab=c" counts as a
  // line of its own without any line end between them. In the last case 4095 bytes and a CR fill
  // the read; the CR is held back until the LF arrives, and the long line has no "=" and gives
  // nothing.
  const std::string longKey(4094, 'k');
  const ReaderCase cases[] = {
      {"later non-empty line wins, empty value skipped",
       "smtpHost=mail\nsmtpHost=\nsmtpHost = mx\nsmtpHost=\n",
       {{"smtpHost", "mx"}}},
      {"everything after the first =", "mailContentSuffix = a=b\n", {{"mailContentSuffix", "a=b"}}},
      {"unicode white space trimmed, BOM kept",
       "\xEF\xBB\xBF"
       "msgPort=1\nfsTitle=\tA B\xE3\x80\x80\n",
       {{"\xEF\xBB\xBFmsgPort", "1"}, {"fsTitle", "A B"}}},
      {"no comment syntax, empty key skipped",
       "#smtpHost=x\n!a=b\nplain text\n=v\nk=\n",
       {{"#smtpHost", "x"}, {"!a", "b"}}},
      {"keys keep case and inner blanks",
       "msg Port=80\nMsgPort=81\n",
       {{"msg Port", "80"}, {"MsgPort", "81"}}},
      {"CR LF like LF, last line without LF", "a=1\r\nb=2\r\nc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"CR alone does not end a line", "a=1\rb=2\n", {{"a", "1\rb=2"}}},
      {"quotes are part of the value", "a=\"x\"\n", {{"a", "\"x\""}}},
      {"4100-byte line read as 4096 + 4", longKey + "=v" + "ab=c\n", {{longKey, "v"}, {"ab", "c"}}},
      {"CR at the buffer's end is held back", std::string(4095, 'x') + "\r\n" + "k=v\n", {{"k", "v"}}},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readText(c.text), c.want);
  }
}

// A save cut short leaves the last line without its end; blanks after the
// last line end are no cut.
TEST(InitConfig, TellsAFileThatEndsInTheMiddleOfALine) {
  // A final CR without its LF counts as cut, since CR alone ends no line. A lone "#" does too, as
  // there is no comment syntax that would excuse it.
  const std::pair<std::string, bool> cases[] = {
      {"", false},      {"a=1\n", false},  {"a=1\r\n", false}, {"a=1\n  \t", false}, {"a=1", true},
      {"a=1\nb", true}, {"a=1\nb=", true}, {"a=1\n#", true},   {"a=1\nb=2\r", true},
  };
  for (const auto& [text, cut] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(endsMidLine(text), cut);
    TempDir dir;
    std::ofstream(dir / "application.properties", std::ios::binary) << text;
    // Starts as the opposite of the expected answer, so the check fails if initConfig leaves the
    // flag untouched.
    bool read = !cut;
    initConfig(dir / "application.properties", &read);
    EXPECT_EQ(read, cut);
  }
}

// A file that is not there is no error for the caller: the table comes back empty and the path
// goes to the log. The next test shows the other side, where a path that opens but cannot be read
// throws.
TEST(InitConfig, MissingFileIsLoggedAndGivesNothing) {
  CapturedLog log;
  EXPECT_TRUE(initConfig(log.dir() + "/none.properties").empty());
  EXPECT_NE(log.text().find("none.properties"), std::string::npos);
}

TEST(InitConfig, ReadFailureAfterOpeningIsFatal) {
  TempDir dir;  // a directory opens, but cannot be read
  EXPECT_THROW(initConfig(dir.path()), std::runtime_error);
}

// The title that keeps its blank is mailTitlePrefix; fsTitle turns from "Disk alert" into
// "Diskalert". Blanks are taken out of the middle as well, so "80 80" gives "8080", while the tab
// in smtpToUser survives. A key the table lacks leaves its field empty, as with `secret`.
TEST(SettingsFromTable, BlanksRemovedExceptTitleAndScript) {
  SettingsTable table = {{"fsTitle", "Disk alert"},          {"mailTitlePrefix", "Disk alert"},
                         {"warnScript", "sh run.sh"},        {"msgPort", "80 80"},
                         {"smtpToUser", "a@x\tb@y"},         {"serverCheckTask", "n o"},
                         {"ddSecret", "SEC 12 ab"},          {"fsSecret", "f s"},
                         {"wecomApiUrl", "https://gw .lan"}, {"ddApiUrl", "https://dd.lan /x"}};
  Settings s = settingsFromTable(table);
  EXPECT_EQ(s.fsTitle, "Diskalert");
  EXPECT_EQ(s.mailTitlePrefix, "Disk alert");
  EXPECT_EQ(s.warnScript, "sh run.sh");
  EXPECT_EQ(s.msgPort, "8080");
  EXPECT_EQ(s.smtpToUser, "a@x\tb@y");
  EXPECT_EQ(s.serverCheckTask, "no");
  EXPECT_EQ(s.ddSecret, "SEC12ab");
  EXPECT_EQ(s.fsSecret, "fs");
  EXPECT_EQ(s.wecomApiUrl, "https://gw.lan");
  EXPECT_EQ(s.ddApiUrl, "https://dd.lan/x");
  EXPECT_EQ(s.secret, "");
}

// The limit is on the value and not on the number of digits: leading zeros before 4294967295 pass,
// while one more than that value is refused rather than wrapped to 0.
TEST(ParseWholeNumber, DecimalDigitsUpToTheLargest32BitValue) {
  struct Case {
    std::string_view text;
    bool ok;
    uint32_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"60", true, 60},
      {"4294967295", true, 4294967295u},
      {"0004294967295", true, 4294967295u},
      {"4294967296", false, 0},
      {"99999999999", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {"1.5", false, 0},
      {"1 0", false, 0},
      {"0x1f", false, 0},
      {"12a", false, 0},
      {"\xEF\xBC\x91", false, 0},  // a full-width digit
  };
  for (const Case& c : cases) {
    // Set to a number that no case expects, so a success that never stores its result is noticed.
    // After a refusal the variable is not looked at.
    uint32_t value = 12345;
    EXPECT_EQ(parseWholeNumber(c.text, &value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST(TrimWhiteSpace, UnicodeSet) {
  EXPECT_EQ(trimWhiteSpace("\xC2\x85\xC2\xA0\xE1\x9A\x80 x \xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xAF\xE2\x81\x9F"),
            "x");
  // The byte order mark stays at both ends, in line with the reader case where it remains part of
  // the first key.
  EXPECT_EQ(trimWhiteSpace("\xEF\xBB\xBFx\xEF\xBB\xBF"), "\xEF\xBB\xBFx\xEF\xBB\xBF");
  // These are the first two bytes of the three-byte blank that the reader test trims; without the
  // third they must be left alone.
  EXPECT_EQ(trimWhiteSpace("\xE3\x80"), "\xE3\x80");  // a cut sequence is not white space
  // Overlong forms of U+00A0 and U+0020 are not white space either.
  EXPECT_EQ(trimWhiteSpace("\xC0\xA0x\xE0\x80\xA0"), "\xC0\xA0x\xE0\x80\xA0");
  EXPECT_EQ(trimWhiteSpace("\xC0\xA0"), "\xC0\xA0");
}

}  // namespace
