/*
 * Checks that waiting alert texts are joined oldest first into one message whose size, counted as
 * the text grows when inserted in JSON, stays within a given room. The first test walks through
 * the limits in a table; the second drains a queue of 300 texts, calling mergeTexts again on what
 * the call before left over. Both measure with jsonText, so quotes, backslashes and line breaks
 * count at their escaped length.
 */
#include "delivery/merging.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channels/json_post.h"

namespace {

TEST(MergeTexts, AsManyWholeTextsAsFitOldestFirst) {
  const std::string quoted = "disk \"/data\" full\nsee C:\\logs";  // grows when inserted
  const std::string three = "[3 alerts]\na\n\n" + quoted + "\n\nccc";
  const std::string two = "[2 alerts]\na\n\n" + quoted;
  ASSERT_LE(three.size(), jsonText(two).size()) << "all three would fit if raw bytes counted";
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    size_t room;
    std::string text;
    size_t count;
  };
  const Case cases[] = {
      {"nothing waits", {}, 100, "", 0},
      {"one text goes as it is", {"a"}, 100, "a", 1},
      {"one text too long for the room still goes", {std::string(50, 'x')}, 10, std::string(50, 'x'), 1},
      {"all fit", {"a", quoted, "ccc"}, jsonText(three).size(), three, 3},
      {"one byte short: the last waits", {"a", quoted, "ccc"}, jsonText(three).size() - 1, two, 2},
      {"counted as inserted, not as raw bytes", {"a", quoted, "ccc"}, jsonText(two).size(), two, 2},
      {"the oldest alone when the next does not fit", {"a", std::string(200, 'b'), "c"}, 100, "a", 1},
      {"a long oldest goes alone", {std::string(200, 'a'), "b"}, 100, std::string(200, 'a'), 1},
      {"ten alerts widen the count", std::vector<std::string>(10, "x"), 1000,
       "[10 alerts]\nx\n\nx\n\nx\n\nx\n\nx\n\nx\n\nx\n\nx\n\nx\n\nx", 10},
  };
  for (const Case& c : cases) {
    MergedText merged = mergeTexts(c.texts, c.room);
    EXPECT_EQ(merged.text, c.text) << c.what;
    EXPECT_EQ(merged.count, c.count) << c.what;
    // A single text goes out even when it is longer than the room, so the limit is checked for
    // merged texts only.
    if (merged.count > 1) {
      EXPECT_LE(jsonText(merged.text).size(), c.room) << c.what;
    }
  }
}

TEST(MergeTexts, FillsTheRoomOfAStorm) {
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i)
    texts.push_back("服务器 host-" + std::to_string(i) + " 无法访问 \"ping\" 超时");
  size_t sent = 0;
  while (sent < texts.size()) {
    std::vector<std::string> waiting(texts.begin() + static_cast<long>(sent), texts.end());
    MergedText merged = mergeTexts(waiting, 2000);
    // A count of zero would leave `sent` where it is and the loop would never end, so the test
    // stops here.
    ASSERT_GT(merged.count, 0u);
    EXPECT_LE(jsonText(merged.text).size(), 2000u);
    if (merged.count < waiting.size()) {
      // One more would not have fitted.
      std::vector<std::string> more(waiting.begin(), waiting.begin() + static_cast<long>(merged.count) + 1);
      // Offering just one text more and getting the same count shows that the merge stopped for
      // lack of room, not early.
      EXPECT_EQ(mergeTexts(more, 2000).count, merged.count);
    }
    sent += merged.count;
  }
}

}  // namespace
