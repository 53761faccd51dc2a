/*
 * Checks how a SpoolRecord becomes the JSON text of a record file and is read back, and which
 * texts the decoder must refuse. Valid records start at sample() and pass through encoded().
 * Damaged and older texts come from recordText() and withMember(), which write raw JSON without
 * the encoder, so the decoder is tested apart from it. File names are checked beside the round
 * trips because they are built from the record's own fields.
 */
#include "delivery/spool_file.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

SpoolRecord sample() {
  SpoolRecord r;
  r.channel = "wecom_app";
  r.content = std::string("磁盘 \"/data\" 95%\n\\u00e9 end\0tail", 33);
  r.toUser = "ops|dba";
  r.attempts = 3;
  r.firstAttempt = 1765000000123;
  r.sequence = 42;
  return r;
}

std::string encoded(const SpoolRecord& r) {
  std::string text, err;
  // EXPECT and not ASSERT, because ASSERT returns without a value and so compiles only in
  // functions returning void. After a failed encode the caller still gets whatever text holds.
  EXPECT_TRUE(encodeSpoolRecord(r, &text, &err)) << err;
  return text;
}

TEST(SpoolFile, RecordSurvivesTheRoundTripByteForByte) {
  const SpoolRecord r = sample();
  SpoolRecord back;
  std::string err;
  ASSERT_TRUE(decodeSpoolRecord(encoded(r), &back, &err)) << err;
  EXPECT_EQ(back.channel, r.channel);
  EXPECT_EQ(back.content, r.content);
  EXPECT_EQ(back.toUser, r.toUser);
  EXPECT_EQ(back.attempts, r.attempts);
  EXPECT_EQ(back.firstAttempt, r.firstAttempt);
  EXPECT_EQ(back.sequence, r.sequence);
  // The name joins firstAttempt, the sequence padded to six digits (42 gives 000042) and the
  // channel.
  EXPECT_EQ(spoolFileName(r), "1765000000123-000042-wecom_app.json");
}

TEST(SpoolFile, TextThatIsNotUtf8CannotBeWritten) {
  SpoolRecord r = sample();
  // The byte 0xFF occurs nowhere in valid UTF-8, so the encoder has to refuse this text.
  r.content = "abc\xFF";
  std::string text, err;
  EXPECT_FALSE(encodeSpoolRecord(r, &text, &err));
  EXPECT_FALSE(err.empty());
}

// A record file written member by member, each value as raw JSON text:
// the good members, with `value` for `key` (or `key` left out when `value`
// is null).
std::string recordText(const std::string& key = "", const char* value = nullptr) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"version", "1"},   {"channel", "\"feishu\""}, {"content", "\"disk full\""},
      {"toUser", "\"\""}, {"attempts", "2"},         {"firstAttempt", "1765000000123"},
      {"sequence", "7"},
  };
  std::string text = "{";
  for (const auto& [k, v] : good) {
    if (k == key && value == nullptr) continue;
    // A length above 1 means a member already follows the brace, so the comma is right even when
    // the first member is left out: recordText("version") starts with {"channel":"feishu". A null
    // value for the key has been skipped by now, which std::string(value) relies on.
    text += (text.size() > 1 ? "," : "") + ("\"" + k + "\":") + (k == key ? std::string(value) : v);
  }
  return text + "}";
}

TEST(SpoolFile, ReaderRefusesEveryDamagedFile) {
  const std::string good = recordText();
  // Balanced brackets 100000 levels deep: a parser that recurses once per level could run out of
  // stack, so the case asks for a refusal and not a crash.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* what;
    std::string text;
  };
  // Two of the numbers pass the range of a type: 18446744073709551616 is 2^64, one more than a
  // uint64_t holds, and 99999999999 does not fit 32 bits. In the invalid UTF-8, 0xC3 opens a
  // two-byte sequence that 0x28 cannot continue.
  const Case cases[] = {
      {"empty file", ""},
      {"cut short", good.substr(0, good.size() / 2)},
      {"not JSON", "channel=feishu"},
      {"null", "null"},
      {"an array", "[" + good + "]"},
      {"a string", "\"feishu\""},
      {"two documents", good + good},
      {"invalid UTF-8", recordText("toUser", "\"\xC3\x28\"")},
      {"deep nesting", recordText("toUser", deep.c_str())},
      {"no version", recordText("version")},
      {"another version", recordText("version", "2")},
      {"no channel", recordText("channel")},
      {"channel not text", recordText("channel", "7")},
      {"empty channel", recordText("channel", "\"\"")},
      {"channel as a path", recordText("channel", "\"../x\"")},
      {"channel in capitals", recordText("channel", "\"Feishu\"")},
      {"no content", recordText("content")},
      {"content an object", recordText("content", "{\"text\":\"x\"}")},
      {"content null", recordText("content", "null")},
      {"no toUser", recordText("toUser")},
      {"no attempts", recordText("attempts")},
      {"attempts as text", recordText("attempts", "\"3\"")},
      {"attempts negative", recordText("attempts", "-1")},
      {"attempts a fraction", recordText("attempts", "1.5")},
      {"attempts absurd", recordText("attempts", "99999999999")},
      {"no first attempt", recordText("firstAttempt")},
      {"first attempt negative", recordText("firstAttempt", "-5")},
      {"first attempt past the year 9999", recordText("firstAttempt", "999999999999999999")},
      {"sequence too large", recordText("sequence", "18446744073709551616")},
      {"no sequence", recordText("sequence")},
  };
  for (const Case& c : cases) {
    SpoolRecord r;
    std::string err;
    // The cut to 200 characters keeps the deeply nested text from flooding a failure message.
    EXPECT_FALSE(decodeSpoolRecord(c.text, &r, &err)) << c.what << ": " << c.text.substr(0, 200);
    EXPECT_FALSE(err.empty()) << c.what;
  }
  // The builder's record reads, and so does each member given a good value.
  SpoolRecord r;
  std::string err;
  EXPECT_TRUE(decodeSpoolRecord(recordText("attempts", "7"), &r, &err)) << err;
  EXPECT_EQ(r.attempts, 7);
  EXPECT_TRUE(decodeSpoolRecord(recordText("content", "\"x\\\"y\""), &r, &err)) << err;
  EXPECT_EQ(r.content, "x\"y");
  // Whitespace around the document is accepted, while a second document after it is refused above.
  EXPECT_TRUE(decodeSpoolRecord(" \n" + good + "\n", &r, &err)) << err;
}

// A named destination's record carries its name and, when its mentions
// depend on the level, the alert's level; a record without them writes
// neither member, as files did before they existed.
TEST(SpoolFile, DestinationAndLevelRoundTripWhenSetAndStayOutWhenNot) {
  struct Case {
    std::string destination, warnLevel, fileName;
  };
  // A destination goes into the file name after the channel, set off by a dot; warnLevel leaves
  // the name alone. The blanks in " 4 " must survive, so the level is not trimmed on the way.
  const Case cases[] = {
      {"", "", "1765000000123-000042-wecom_app.json"},
      {"db", "", "1765000000123-000042-wecom_app.db.json"},
      {"", "3", "1765000000123-000042-wecom_app.json"},
      {"Ops_2-b", " 4 ", "1765000000123-000042-wecom_app.Ops_2-b.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("destination \"" + c.destination + "\", warnLevel \"" + c.warnLevel + "\"");
    SpoolRecord r = sample();
    r.destination = c.destination;
    r.warnLevel = c.warnLevel;
    const std::string text = encoded(r);
    // Comparing two booleans covers both directions: the member must be there when the field is
    // set and missing when it is empty.
    EXPECT_EQ(text.find("\"destination\"") != std::string::npos, !c.destination.empty()) << text;
    EXPECT_EQ(text.find("\"warnLevel\"") != std::string::npos, !c.warnLevel.empty()) << text;
    SpoolRecord back;
    std::string err;
    ASSERT_TRUE(decodeSpoolRecord(text, &back, &err)) << err;
    EXPECT_EQ(back.destination, c.destination);
    EXPECT_EQ(back.warnLevel, c.warnLevel);
    EXPECT_EQ(back.content, r.content);
    EXPECT_EQ(spoolFileName(r), c.fileName);
    // The decoded record has to give the same name, so that writing it again would land on the
    // file it came from.
    EXPECT_EQ(spoolFileName(back), c.fileName);
  }
}

// recordText() with one more member, given as raw JSON text.
std::string withMember(const std::string& key, const std::string& value) {
  std::string text = recordText();
  // Goes in just before the closing brace; the leading comma is valid because recordText() has
  // already written members. With "destination" and "\"db\"" the end "sequence":7} becomes
  // "sequence":7,"destination":"db"}.
  text.insert(text.size() - 1, ",\"" + key + "\":" + value);
  return text;
}

TEST(SpoolFile, OlderFilesReadWithoutDestinationAndLevel) {
  SpoolRecord r;
  // Stale values show that decoding clears a field whose member is absent, so a reused record
  // keeps nothing from its last use.
  r.destination = r.warnLevel = "left over";
  std::string err;
  ASSERT_TRUE(decodeSpoolRecord(recordText(), &r, &err)) << err;
  EXPECT_EQ(r.destination, "");
  EXPECT_EQ(r.warnLevel, "");
  EXPECT_EQ(spoolFileName(r), "1765000000123-000007-feishu.json");
}

// The destination's name becomes part of the file name: only a name the
// settings take is read.
TEST(SpoolFile, DestinationMustBeAWellFormedName) {
  struct Case {
    const char* what;
    std::string member;  // raw JSON text
    bool reads;
  };
  // The length limit is pinned from both sides, 32 characters in and 33 out. An empty name is
  // refused although a missing member is fine: no destination is expressed by leaving the member
  // out.
  const Case cases[] = {
      {"a path", "\"../x\"", false},
      {"a slash", "\"a/b\"", false},
      {"empty", "\"\"", false},
      {"33 characters", "\"" + std::string(33, 'a') + "\"", false},
      {"32 characters", "\"" + std::string(32, 'a') + "\"", true},
      {"a dot", "\"a.b\"", false},
      {"a blank", "\"a b\"", false},
      {"a number", "7", false},
      {"null", "null", false},
      {"letters, digits, _ and -", "\"db-2_X\"", true},
  };
  for (const Case& c : cases) {
    SpoolRecord r;
    std::string err;
    EXPECT_EQ(decodeSpoolRecord(withMember("destination", c.member), &r, &err), c.reads)
        << c.what << ": " << err;
    // On success err must stay empty, so it tells the same story as the return value.
    EXPECT_EQ(err.empty(), c.reads) << c.what;
  }
  SpoolRecord r;
  std::string err;
  EXPECT_FALSE(decodeSpoolRecord(withMember("warnLevel", "3"), &r, &err)) << "a level is text";
  EXPECT_FALSE(err.empty());
}

// The alert's id in the recent alerts: written when set, read back, and
// absent from older files; a malformed one makes the file unusable.
TEST(SpoolFile, HistoryIdRoundTripsWhenSet) {
  for (const std::string id : {"", "1765000000123-42"}) {
    SpoolRecord r = sample();
    r.historyId = id;
    const std::string text = encoded(r);
    EXPECT_EQ(text.find("\"historyId\"") != std::string::npos, !id.empty()) << text;
    SpoolRecord back;
    std::string err;
    ASSERT_TRUE(decodeSpoolRecord(text, &back, &err)) << err;
    EXPECT_EQ(back.historyId, id);
  }
  // The explicit vector of strings lets the 65-character id, built at run time, stand beside the
  // literals. The empty id is refused here because the encoder leaves an unset one out.
  for (const std::string& bad :
       std::vector<std::string>{"\"\"", "\"a/b\"", "\"" + std::string(65, '1') + "\"", "7"}) {
    SpoolRecord r;
    std::string err;
    EXPECT_FALSE(decodeSpoolRecord(withMember("historyId", bad), &r, &err)) << bad;
    EXPECT_FALSE(err.empty()) << bad;
  }
}

}  // namespace
