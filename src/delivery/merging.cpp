#include "delivery/merging.h"

#include <fmt/format.h>

#include "channels/json_post.h"
#include "channels/mentions.h"

namespace {

constexpr std::string_view kSeparator = "\n\n";

std::string header(size_t count) { return fmt::format("[{} alerts]\n", count); }

}  // namespace

MergedText mergeTexts(const std::vector<std::string>& texts, size_t room) {
  if (texts.empty()) return {};
  if (texts.size() == 1) return {texts[0], 1};
  // The pieces are joined by line feeds, which no kept escape sequence can
  // span, so the inserted size of the whole is the sum of its pieces'.
  const size_t separator = jsonText(kSeparator).size();
  size_t textBytes = jsonText(texts[0]).size();
  size_t count = 1;
  for (; count < texts.size(); ++count) {
    const size_t withNext = textBytes + separator + jsonText(texts[count]).size();
    if (jsonText(header(count + 1)).size() + withNext > room) break;
    textBytes = withNext;
  }
  if (count == 1) return {texts[0], 1};
  std::string text = header(count);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += kSeparator;
    text += texts[i];
  }
  return {std::move(text), count};
}

std::string mergedLevel(const Settings& s, const std::vector<std::string>& levels) {
  for (const std::string& level : levels)
    if (mentionsAt(s, level)) return level;
  return levels.empty() ? std::string() : levels.front();
}
