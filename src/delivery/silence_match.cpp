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

}  // namespace

bool setsAnyMatcher(const Silence& silence) {
  return !settingList(silence.groups).empty() || !settingList(silence.levels).empty() ||
         !silence.contains.empty();
}

bool silenceMatches(const Silence& silence, const ResDataSlice& alert) {
  if (!setsAnyMatcher(silence)) return false;
  const std::vector<std::string> groups = settingList(silence.groups);
  if (!groups.empty() && !groupsMatch(groups, alert)) return false;
  const std::vector<std::string> levels = settingList(silence.levels);
  if (!levels.empty() && !listed(levels, trimWhiteSpace(alert.warnLevel))) return false;
  return silence.contains.empty() || alert.content.find(silence.contains) != std::string::npos;
}
