#include "delivery/silence_match.h"

#include <algorithm>

#include "channels/route.h"

namespace {

bool listed(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool groupsMatch(const std::vector<std::string>& groups, const ResDataSlice& alert) {
  if (listed(groups, "*")) return true;
  for (const std::string& group : alertGroups(alert.groups))
    if (listed(groups, group)) return true;
  return false;
}

bool matchesSplit(const Silence& silence, const ResDataSlice& alert) {
  const std::vector<std::string>& groups = silence.groupList;
  const std::vector<std::string>& levels = silence.levelList;
  if (groups.empty() && levels.empty() && silence.contains.empty()) return false;
  if (!groups.empty() && !groupsMatch(groups, alert)) return false;
  if (!levels.empty() && !listed(levels, trimWhiteSpace(alert.warnLevel))) return false;
  return silence.contains.empty() || alert.content.find(silence.contains) != std::string::npos;
}

}  // namespace

std::vector<std::string> silenceList(std::string_view text) { return alertGroups(text); }

void splitSilenceLists(Silence* silence) {
  silence->groupList = silenceList(silence->groups);
  silence->levelList = silenceList(silence->levels);
  silence->listsSplit = true;
}

bool setsAnyMatcher(const Silence& silence) {
  return !silenceList(silence.groups).empty() || !silenceList(silence.levels).empty() ||
         !silence.contains.empty();
}

bool silenceMatches(const Silence& silence, const ResDataSlice& alert) {
  if (silence.listsSplit) return matchesSplit(silence, alert);
  Silence split = silence;
  splitSilenceLists(&split);
  return matchesSplit(split, alert);
}
