// The route decision: which destinations an alert goes to, from its groups
// and level and the route settings of each named destination.
//
// A named destination NAME takes an alert when one of the alert's groups
// is listed in `groups.NAME` (absent: NAME alone), or that list holds "*",
// and, when `levels.NAME` is set, the alert's warnLevel is listed there.
// Names and values compare exactly, letter case included, after blanks are
// trimmed from both ends. Default destinations take every alert, or with
// `defaultRoute=unmatched` only those that reached no named destination.
// The server watch's outage text goes to the default destinations and the
// named ones whose groups hold "*"; the alert script never runs for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/alert.h"
#include "core/settings.h"

struct Destination;

// The route of one named destination.
struct Route {
  std::vector<std::string> groups;
  bool everyGroup = false;  // "*" is among the groups
  std::vector<std::string> levels;
  bool levelsSet = false;  // levels.NAME is set: only the listed levels reach it
};

// The route of the destinations named `name` in `s`.
Route routeOf(const Settings& s, std::string_view name);

// A setting's list: split at ",", each piece trimmed, empty ones dropped.
std::vector<std::string> settingList(std::string_view text);

// An alert's groups: its groups field split at ",", ";" and blanks, empty
// pieces dropped.
std::vector<std::string> alertGroups(std::string_view groups);

// True when `route` takes the alert.
bool routeTakes(const Route& route, const ResDataSlice& alert);

// Where an alert comes from.
enum class Origin { Intake, ServerWatch };

// The destinations of `all` (in their order) that the alert goes to.
// `defaultRoute` is the setting of that name.
std::vector<const Destination*> routeAlert(const ResDataSlice& alert, const std::vector<Destination>& all,
                                           std::string_view defaultRoute, Origin origin);
