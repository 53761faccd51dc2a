/*
 * Decides which destinations an alert reaches. routeOf turns the settings of a name into a Route,
 * routeTakes tests an alert against it, and routeAlert applies that to the whole list.
 */
#include "channels/route.h"

#include <algorithm>

#include "channels/destination.h"
#include "common/text.h"

namespace {

// Splits `text` at every byte of `separators`, trims each piece and drops
// the empty ones.
std::vector<std::string> pieces(std::string_view text, std::string_view separators) {
  std::vector<std::string> out;
  size_t start = 0;
  // `<=` lets a text that ends in a separator yield one last empty piece, which is dropped. The
  // end of the text sets start to size + 1, which stops the loop.
  while (start <= text.size()) {
    size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = trimWhiteSpace(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> settingList(std::string_view text) { return pieces(text, ","); }

std::vector<std::string> alertGroups(std::string_view groups) { return pieces(groups, ",; \t\r\n"); }

Route routeOf(const Settings& s, std::string_view name) {
  Route route;
  const bool groupsSet = s.named.count("groups." + std::string(name)) != 0;
  route.groups =
      groupsSet ? settingList(namedSetting(s, "groups", name)) : std::vector<std::string>{std::string(name)};
  route.everyGroup = listed(route.groups, "*");
  // Kept apart from the list: a levels key that is set but lists nothing lets no level through,
  // while an absent key lets all through.
  route.levelsSet = s.named.count("levels." + std::string(name)) != 0;
  route.levels = settingList(namedSetting(s, "levels", name));
  return route;
}

bool routeTakes(const Route& route, const ResDataSlice& alert) {
  // Tested before the groups, so "*" does not get round the level list.
  if (route.levelsSet && !listed(route.levels, trimWhiteSpace(alert.warnLevel))) return false;
  if (route.everyGroup) return true;
  for (const std::string& group : alertGroups(alert.groups))
    if (listed(route.groups, group)) return true;
  return false;
}

std::vector<const Destination*> routeAlert(const ResDataSlice& alert, const std::vector<Destination>& all,
                                           std::string_view defaultRoute, Origin origin) {
  std::vector<bool> takes(all.size());
  bool reachedNamed = false;
  for (size_t i = 0; i < all.size(); ++i) {
    const Destination& to = all[i];
    // Skipping leaves takes[i] false, so the destination is not chosen.
    if (origin == Origin::ServerWatch && !to.channel->serverWatchToo) continue;
    if (to.named()) {
      // For the server watch only "*" counts; levels are not consulted.
      takes[i] = origin == Origin::ServerWatch ? to.route.everyGroup : routeTakes(to.route, alert);
      reachedNamed = reachedNamed || takes[i];
      continue;
    }
    takes[i] = true;
  }
  // The alert script is no destination: it runs for every alert.
  const bool unmatchedOnly = origin == Origin::Intake && defaultRoute == "unmatched";
  // A second pass is needed because a default destination may stand before the named one that
  // rules it out. The pointers refer into `all`, so they are valid only while that vector lives
  // unchanged.
  std::vector<const Destination*> chosen;
  for (size_t i = 0; i < all.size(); ++i) {
    const bool script = !all[i].channel->serverWatchToo;
    // With "unmatched", an alert taken by a named destination skips the defaults but still runs
    // the script.
    if (takes[i] && !all[i].named() && !script && unmatchedOnly && reachedNamed) continue;
    if (takes[i]) chosen.push_back(&all[i]);
  }
  return chosen;
}
