/*
 * Feeds literal request bodies to decodeAlert and compares its verdict, its fault text and the
 * four decoded fields with the expected ones. Rows that decode have their fields checked; refused
 * rows check only the verdict and that a fault was given, so what the record holds after a refusal
 * is left open.
 */
#include <gtest/gtest.h>

#include "core/alert.h"

namespace {

struct DecodeCase {
  const char* name;
  std::string body;
  bool ok;
  // Read only when `ok` is true, which is why the refused rows leave it empty.
  ResDataSlice want;
};

TEST(DecodeAlert, Table) {
  const DecodeCase cases[] = {
      {"all fields", R"({"content":"c","toUser":"u","groups":"g","warnLevel":"w"})", true, {"c", "u", "g", "w"}},
      {"empty object", "{}", true, {}},
      {"literal null", " null\r\n", true, {}},
      {"only content", R"({"content":"x"})", true, {"x", "", "", ""}},
      {"escapes decoded", R"({"content":"a\nb\u4e2d\"q"})", true, {"a\nb\xE4\xB8\xAD\"q", "", "", ""}},
      {"case-insensitive keys", R"({"CONTENT":"x","ToUser":"u"})", true, {"x", "u", "", ""}},
      {"long s folds to s", "{\"toU\xC5\xBF" "er\":\"u\"}", true, {"", "u", "", ""}},
      {"later value wins", R"({"content":"a","Content":"b"})", true, {"b", "", "", ""}},
      {"null keeps earlier value", R"({"content":"a","content":null})", true, {"a", "", "", ""}},
      {"unknown keys ignored", R"({"x":[1,{"y":true}],"content":"c","n":5})", true, {"c", "", "", ""}},
      {"number for a field", R"({"content":"c","warnLevel":3})", false, {}},
      {"object for a field", R"({"groups":{}})", false, {}},
      {"boolean for a field", R"({"toUser":false})", false, {}},
      {"empty body", "", false, {}},
      {"array body", "[]", false, {}},
      {"string body", "\"abc\"", false, {}},
      {"number body", "12", false, {}},
      {"trailing data", "{} {}", false, {}},
      {"byte-order mark", "\xEF\xBB\xBF{}", false, {}},
      {"truncated", R"({"content":"ab)", false, {}},
      {"invalid utf-8 replaced per byte", "{\"content\":\"a\xE4\xB8z\xFF\"}", true,
       {"a\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD", "", "", ""}},
      {"lone surrogates replaced", R"({"content":"x\ud83d","toUser":"\udc00y\uD800\u0041"})", true,
       {"x\xEF\xBF\xBD", "\xEF\xBF\xBDy\xEF\xBF\xBD" "A", "", ""}},
      {"surrogate pair kept", R"({"content":"\ud83d\ude00"})", true, {"\xF0\x9F\x98\x80", "", "", ""}},
      {"escaped backslash is no escape", R"({"content":"\\ud800\"\\"})", true, {"\\ud800\"\\", "", "", ""}},
      {"huge number under another key", R"({"n":[1e400,-1E+999],"content":"x"})", true, {"x", "", "", ""}},
      {"huge number for a field", R"({"warnLevel":1e400})", false, {}},
      {"huge number body", "1e400", false, {}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, so a field the body lacks must come out empty and cannot pass on a value
    // from the row before.
    ResDataSlice got;
    std::string fault;
    EXPECT_EQ(decodeAlert(c.body, &got, &fault), c.ok) << fault;
    EXPECT_EQ(fault.empty(), c.ok) << fault;
    if (!c.ok) continue;
    EXPECT_EQ(got.content, c.want.content);
    EXPECT_EQ(got.toUser, c.want.toUser);
    EXPECT_EQ(got.groups, c.want.groups);
    EXPECT_EQ(got.warnLevel, c.want.warnLevel);
  }
}

TEST(DecodeAlert, FaultDescribesTheProblem) {
  ResDataSlice got;
  std::string fault;
  EXPECT_FALSE(decodeAlert(R"({"warnLevel":1})", &got, &fault));
  EXPECT_NE(fault.find("number"), std::string::npos) << fault;
  // `fault` still holds the text about the number here, so the next check passes only if this
  // refusal writes its own reason.
  EXPECT_FALSE(decodeAlert("", &got, &fault));
  EXPECT_NE(fault.find("end of input"), std::string::npos) << fault;
}

}  // namespace
