/*
 * Picks the colour name for an alert level and checks the setting that can override the built-in
 * choices. One parser serves both: the lookup passes no list for malformed items and so skips them
 * silently, while the check collects and reports them. The setting is parsed again at each lookup,
 * so nothing is cached between calls.
 */
#include "channels/level_colours.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <strings.h>

namespace {

constexpr std::array<std::string_view, 13> kHeaderColours = {
    "blue",    "wathet", "turquoise", "green",  "yellow", "orange", "red",
    "carmine", "violet", "purple",    "indigo", "grey",   "default"};

struct Entry {
  std::string level;
  std::string colour;
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kDefaults = {{
    {"critical", "red"},
    {"error", "red"},
    {"1", "red"},
    {"warning", "orange"},
    {"2", "orange"},
    {"info", "blue"},
    {"3", "blue"},
}};

// The entries of the setting, in order; `malformed` gets those without a
// level or a colour.
std::vector<Entry> entriesOf(std::string_view setting, std::vector<std::string>* malformed = nullptr) {
  std::vector<Entry> entries;
  size_t at = 0;
  // An item ends at a comma or at the end of the text, and at then moves one past it, which ends
  // the loop after the last item. In "1:red,,x" the first item is an entry, the empty one is
  // skipped and "x" is malformed.
  while (at <= setting.size()) {
    size_t comma = setting.find(',', at);
    if (comma == std::string_view::npos) comma = setting.size();
    const std::string_view item = setting.substr(at, comma - at);
    at = comma + 1;
    if (item.empty()) continue;
    // The first colon splits, so "a:b:c" is level "a" with colour "b:c". Spaces are kept as part
    // of either side.
    const size_t colon = item.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == item.size()) {
      if (malformed) malformed->emplace_back(item);
      continue;
    }
    entries.push_back({std::string(item.substr(0, colon)), std::string(item.substr(colon + 1))});
  }
  return entries;
}

bool sameLevel(const std::string& a, std::string_view b) {
  // The sizes must match first: strncasecmp reads a.size() bytes of both, and a string_view need
  // not end in a null byte.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool knownColour(std::string_view colour) {
  return std::find(kHeaderColours.begin(), kHeaderColours.end(), colour) != kHeaderColours.end();
}

}  // namespace

std::string levelColour(const Settings& s, std::string_view level, bool resolved) {
  if (resolved) return "green";
  // The first matching entry wins and its colour is returned as written, known or not. With
  // "info:green", level "INFO" gives green instead of the default blue.
  for (const Entry& entry : entriesOf(s.levelColours))
    if (sameLevel(entry.level, level)) return entry.colour;
  for (const auto& [name, colour] : kDefaults)
    if (sameLevel(std::string(name), level)) return std::string(colour);
  return "grey";
}

std::string wecomRobotColour(std::string_view colour) {
  if (colour == "red" || colour == "carmine") return "warning";
  if (colour == "green") return "info";
  return "comment";
}

std::vector<std::string> levelColourProblems(std::string_view setting) {
  std::vector<std::string> malformed, problems;
  const std::vector<Entry> entries = entriesOf(setting, &malformed);
  for (const std::string& item : malformed)
    problems.push_back(fmt::format("levelColours: \"{}\" is not LEVEL:COLOUR", item));
  for (const Entry& entry : entries)
    if (!knownColour(entry.colour))
      problems.push_back(fmt::format("levelColours: \"{}\" for {} is not a colour the Feishu card knows ({})",
                                     entry.colour, entry.level, fmt::join(kHeaderColours, ", ")));
  return problems;
}
