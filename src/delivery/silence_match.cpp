/*
 * Decides whether a silence covers an alert: each matcher that is set must accept it, and a
 * silence with none set covers nothing. Calling splitSilenceLists once beforehand spares
 * silenceMatches a copy and a split per alert.
 */
#include "delivery/silence_match.h"

#include <algorithm>

#include "channels/route.h"
#include "common/text.h"

namespace {

bool groupsMatch(const std::vector<std::string>& groups, const ResDataSlice& alert) {
  if (listed(groups, "*")) return true;
  // One group in common is enough.
  for (const std::string& group : alertGroups(alert.groups))
    if (listed(groups, group)) return true;
  return false;
}

bool carriesLabels(const LabelList& wanted, const SourceAlert& alert) {
  // binary_search relies on alert.labels being sorted by name, then value; `wanted` may be in any
  // order.
  for (const auto& label : wanted)
    if (!std::binary_search(alert.labels.begin(), alert.labels.end(), label)) return false;
  return true;
}

bool labelsMatch(const LabelList& wanted, const ResDataSlice& alert) {
  if (!alert.source) return false;
  const SourceMessage& m = *alert.source;
  // Without this the loops below would accept a message that carries no alerts.
  if (m.firing.empty() && m.resolved.empty()) return false;
  for (const auto* list : {&m.firing, &m.resolved})
    for (const SourceAlert& a : *list)
      if (!carriesLabels(wanted, a)) return false;
  return true;
}

bool matchesSplit(const Silence& silence, const ResDataSlice& alert) {
  const std::vector<std::string>& groups = silence.groupList;
  const std::vector<std::string>& levels = silence.levelList;
  if (groups.empty() && levels.empty() && silence.contains.empty() && silence.labels.empty()) return false;
  if (!groups.empty() && !groupsMatch(groups, alert)) return false;
  if (!levels.empty() && !listed(levels, trimWhiteSpace(alert.warnLevel))) return false;
  if (!silence.labels.empty() && !labelsMatch(silence.labels, alert)) return false;
  return silence.contains.empty() || alert.content.find(silence.contains) != std::string::npos;
}

}  // namespace

std::vector<std::string> silenceList(std::string_view text) { return alertGroups(text); }

void splitSilenceLists(Silence* silence) {
  // Must be run again after groups or levels change, since listsSplit makes silenceMatches rely on
  // these lists.
  silence->groupList = silenceList(silence->groups);
  silence->levelList = silenceList(silence->levels);
  silence->listsSplit = true;
}

bool setsAnyMatcher(const Silence& silence) {
  // Splits the raw text, so it holds before splitSilenceLists too, and text that yields no entries
  // counts as unset.
  return !silenceList(silence.groups).empty() || !silenceList(silence.levels).empty() ||
         !silence.contains.empty() || !silence.labels.empty();
}

bool silenceMatches(const Silence& silence, const ResDataSlice& alert) {
  if (silence.listsSplit) return matchesSplit(silence, alert);
  Silence split = silence;
  splitSilenceLists(&split);
  return matchesSplit(split, alert);
}
