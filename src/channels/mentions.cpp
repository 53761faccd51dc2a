/*
 * Checks an alert's level against the mention setting and turns comma-separated settings into the
 * inside of a JSON array.
 */
#include "channels/mentions.h"

#include <algorithm>

#include "channels/json_post.h"
#include "channels/route.h"

bool mentionsAt(const Settings& s, std::string_view warnLevel) {
  if (s.mentionLevels.empty()) return true;
  const std::vector<std::string> levels = settingList(s.mentionLevels);
  // Matching is exact, letter case included. A setting of just "," is not empty but lists nothing,
  // so no level matches.
  return std::find(levels.begin(), levels.end(), trimWhiteSpace(warnLevel)) != levels.end();
}

std::vector<std::string> mentionItems(std::string_view setting) {
  std::vector<std::string> items;
  for (const std::string& item : settingList(setting)) items.push_back(jsonText(item));
  return items;
}

std::string jsonStrings(const std::vector<std::string>& items) {
  std::string out;
  // Items are not escaped here: they must come in as mentionItems returns them.
  for (const std::string& item : items) out += (out.empty() ? "\"" : ",\"") + item + "\"";
  return out;
}
