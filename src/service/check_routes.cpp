/*
 * Judges the settings that carry a destination's name after a dot, and the routes made from them,
 * and appends status lines and problems to the caller's report. Checks that need keys and values
 * as written take the raw table; the others take the parsed Settings. For each name the channels
 * are judged first, since they tell whether its route keys have a destination to serve. What the
 * loop finds over all names then decides whether the default route gets a status line.
 */
#include "service/check_routes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>

#include "channels/channel_table.h"
#include "channels/destination.h"
#include "channels/route.h"
#include "service/check_config.h"
#include "transport/http_client.h"

namespace {

using KeyNames = std::vector<std::string>;

std::string namedKey(std::string_view base, std::string_view name) {
  return std::string(base) + "." + std::string(name);
}

// Looks for the key and not at its value, so a key written with an empty list can be told from one
// left out.
bool isSet(const Settings& s, std::string_view base, std::string_view name) {
  return s.named.count(namedKey(base, name)) != 0;
}

// Keys with a name that the service cannot take: a malformed name, or the
// plain keys that exist only with one.
void checkNamedKeys(const SettingsTable& table, std::vector<std::string>& problems) {
  for (const auto& [key, value] : table) {
    std::string_view base, name;
    if (!splitNamedKey(key, &base, &name)) {
      // A key without a name is in order here unless it is groups or levels; a plain mentionLevels
      // passes, because it is the default that judgeDefaultRoute looks at.
      if (key == "groups" || key == "levels")
        problems.push_back(fmt::format("{} needs a destination's name after a dot, as in {}.NAME", key, key));
      continue;
    }
    // A base that is unknown or takes no name is passed over, so this loop reports a bad name just
    // for keys that could have had a good one.
    const SettingKey* entry = settingKey(base);
    if (entry && entry->nameable && !validDestinationName(name))
      problems.push_back(fmt::format(
          "\"{}\": \"{}\" is no destination name (1 to 32 letters, digits, \"_\" and \"-\")", key, name));
  }
}

// The keys of `channel` named `name` that are set.
KeyNames setKeys(const Channel& channel, const Settings& s, std::string_view name) {
  // The result keeps the order of the channel's own keys and holds key names alone, so callers can
  // print it without showing a value.
  KeyNames set;
  for (std::string_view key : channel.keys.own)
    if (isSet(s, key, name)) set.push_back(namedKey(key, name));
  return set;
}

std::string routeText(const Settings& s, const std::string& name) {
  const Route route = routeOf(s, name);
  std::string text = fmt::format("groups: {}", fmt::join(route.groups, ", "));
  // Levels appear only when the route has them set, and mention levels only when the name has its
  // own key; a line without them says that the name sets none.
  if (route.levelsSet) text += fmt::format("; levels: {}", fmt::join(route.levels, ", "));
  if (isSet(s, "mentionLevels", name))
    text += fmt::format("; mentions at levels: {}",
                        fmt::join(settingList(namedSetting(s, "mentionLevels", name)), ", "));
  return text;
}

// "db dingtalk: on (set: ddAccessToken.db, ddSecret.db; groups: db; levels: 3)",
// or off with the reason as a problem.
bool judgeNamed(const Channel& channel, const Settings& s, const std::string& name, ConfigReport& report) {
  // Returns whether the channel has any key of this name, not whether the destination is on. A
  // channel without such a key leaves no trace in the report, otherwise each name would get a line
  // for every channel.
  const KeyNames set = setKeys(channel, s, name);
  if (set.empty()) return false;
  const std::string label = destinationLabel(channel.name, name);
  // The first of the channel's own keys is the one a destination cannot do without. With
  // ddSecret.db set and ddAccessToken.db absent, the line reads off, with ddAccessToken.db as
  // missing.
  const std::string first = namedKey(channel.keys.own.front(), name);
  if (!isSet(s, channel.keys.own.front(), name)) {
    report.status.push_back(
        fmt::format("{}: off (set: {}; missing: {})", label, fmt::join(set, ", "), first));
    report.problems.push_back(
        fmt::format("{} is set but {} is missing; the destination stays off", fmt::join(set, ", "), first));
    return true;
  }
  // The channel is judged on the settings as this name sees them. A destination with its first key
  // can still be off, when the channel's switch keys, which take no name, are not in order.
  const bool on = channelOn(channel, namedSettings(s, channel, name));
  report.status.push_back(fmt::format("{}: {} (set: {}; {})", label, on ? "on" : "off", fmt::join(set, ", "),
                                      routeText(s, name)));
  if (!on)
    report.problems.push_back(fmt::format("{} needs the {} keys without a name: {}", label, channel.name,
                                          fmt::join(channel.keys.switches, ", ")));
  return true;
}

// The route keys of `name`, which need a destination of that name.
void judgeRouteKeys(const Settings& s, const std::string& name, bool anyDestination, ConfigReport& report) {
  // Needs the result of all channels for this name: asked earlier, it would report a route without
  // a destination although a later channel has one.
  KeyNames route;
  for (const char* base : {"groups", "levels", "mentionLevels"})
    if (isSet(s, base, name)) route.push_back(namedKey(base, name));
  if (!route.empty() && !anyDestination)
    report.problems.push_back(fmt::format("{} routes to no destination: no destination key is named {}",
                                          fmt::join(route, ", "), name));
  // Each of these three tests asks for presence first, because a key left out is no mistake, while
  // one that is written but yields an empty list is.
  if (isSet(s, "groups", name) && settingList(namedSetting(s, "groups", name)).empty())
    report.problems.push_back(fmt::format("groups.{} lists no group: no alert can reach {}", name, name));
  if (isSet(s, "levels", name) && settingList(namedSetting(s, "levels", name)).empty())
    report.problems.push_back(fmt::format("levels.{} lists no level: no alert can reach {}", name, name));
  if (isSet(s, "mentionLevels", name) && settingList(namedSetting(s, "mentionLevels", name)).empty())
    report.problems.push_back(fmt::format("mentionLevels.{} lists no level", name));
}

// A named Feishu bot's webhook is a URL as the default's is.
void judgeWebhook(const Settings& s, const std::string& name, ConfigReport& report) {
  // An empty webhook is passed over, so names that belong to other channels raise no problem here.
  const std::string url = namedSetting(s, "fsWebhook", name);
  std::string err;
  if (!url.empty() && !checkHttpUrl(url, &err))
    report.problems.push_back(fmt::format("fsWebhook.{} is not an http(s) URL: {}", name, err));
}

// The items of a list setting as written, before blanks are removed: split
// at ",", trimmed, empty ones dropped.
std::vector<std::string> writtenItems(const std::string& value) {
  // As an example, "db, ,web ops," gives "db" and "web ops": the blank item and the one after the
  // last comma are dropped, while the blank inside an item stays for itemProblem to find.
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    const std::string_view item = trimWhiteSpace(
        std::string_view(value).substr(start, comma == std::string::npos ? comma : comma - start));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string::npos) return items;
    // At most this equals the length of the value, when it ends in a comma; substr accepts that
    // and gives an empty item, and the loop then ends.
    start = comma + 1;
  }
}

std::string withoutSpaces(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ' ') out.push_back(c);
  return out;
}

// One item of a groups, levels or mentionLevels key that no alert can
// match, or nothing.
std::string itemProblem(std::string_view base, const std::string& key, const std::string& item) {
  // The first problem found is the only one told for an item. Blanks around commas are already
  // trimmed, so one found here lies inside: "db ops" is reported as reading "dbops".
  if (item.find(' ') != std::string::npos)
    return fmt::format(
        "{}: \"{}\" holds a blank, which the settings reader removes, so it reads \"{}\": "
        "separate the values with \",\"",
        key, item, withoutSpaces(item));
  if (base == "groups" && item.find(';') != std::string::npos)
    return fmt::format(
        "{}: \"{}\" holds \";\", where an alert's groups are split, so no alert's group is ever "
        "\"{}\": separate the groups with \",\"",
        key, item, item);
  // For groups "*" is let through; for levels and mentionLevels it is compared as plain text.
  if (base != "groups" && item == "*")
    return fmt::format(
        "{}: \"*\" matches only an alert whose level is \"*\": leave {} out to take every level", key, key);
  return "";
}

// Route and mention values no alert can match, as they stand in the file.
void judgeRouteValues(const SettingsTable& table, ConfigReport& report) {
  // Works on the table because the settings reader removes blanks: in the parsed settings "db ops"
  // would already be "dbops" and the mistake could not be seen.
  for (const auto& [key, value] : table) {
    // Without a dot, find gives npos and substr takes the whole key, so plain mentionLevels and
    // ddAtAll are judged like their forms with a name.
    const std::string_view base = std::string_view(key).substr(0, key.find('.'));
    if (base == "ddAtAll" && withoutSpaces(value) != "no" && withoutSpaces(value) != "yes")
      report.problems.push_back(fmt::format(
          "{}={} is neither \"no\" nor \"yes\": the robot mentions everyone; write {}=no to mention no one",
          key, value, key));
    if (base != "groups" && base != "levels" && base != "mentionLevels") continue;
    for (const std::string& item : writtenItems(value))
      if (std::string problem = itemProblem(base, key, item); !problem.empty())
        report.problems.push_back(std::move(problem));
  }
}

// Two destinations that send to the same robot: each alert that reaches
// both reaches the robot twice, and they share its rate.
void judgeSharedRobots(const Settings& s, ConfigReport& report) {
  // Maps each robot to the first key that named it.
  std::map<std::string, std::string> keyOfRobot;
  for (const Destination& to : destinationsOf(s, channelTable())) {
    const std::string robot = robotOf(to);
    if (robot.empty()) continue;
    const std::string_view first = to.channel->keys.own.front();
    const std::string key = to.named() ? namedKey(first, to.name) : std::string(first);
    // emplace leaves an existing entry alone, so with three destinations on one robot the second
    // and the third are each reported against the first. The message names the two keys and not
    // the robot.
    const auto [it, added] = keyOfRobot.emplace(robot, key);
    if (!added)
      report.problems.push_back(fmt::format(
          "{} and {} name the same robot: an alert that reaches both is sent to it twice; keep one of them "
          "and widen its groups",
          it->second, key));
  }
}

void judgeDefaultRoute(const Settings& s, bool anyNamed, ConfigReport& report) {
  if (!s.defaultRoute.empty() && s.defaultRoute != "unmatched")
    report.problems.push_back(
        fmt::format("defaultRoute \"{}\" is not \"unmatched\", the one value it takes", s.defaultRoute));
  if (!s.mentionLevels.empty() && settingList(s.mentionLevels).empty())
    report.problems.push_back("mentionLevels lists no level");
  // Without a named destination or a defaultRoute there is nothing to tell apart, and the report
  // gets no line on routes.
  if (!anyNamed && s.defaultRoute.empty()) return;
  report.status.push_back(s.defaultRoute == "unmatched"
                              ? "routes: the default destinations take the alerts that reach no named one"
                              : "routes: the default destinations take every alert");
}

}  // namespace

void judgeRoutes(const SettingsTable& table, const Settings& s, ConfigReport& report) {
  checkNamedKeys(table, report.problems);
  // Turns true with the first name that has a channel's first key set, even if that destination is
  // judged off.
  bool anyNamed = false;
  for (const std::string& name : destinationNames(s)) {
    // In the loop below, judgeNamed stands in the condition so that it runs for each channel with
    // keys of its own, also after a destination was found; behind the "or" it would be skipped and
    // its status line lost. The test for own keys comes before it because judgeNamed takes the
    // first of them.
    bool anyDestination = false;
    for (const Channel& channel : channelTable())
      if (!channel.keys.own.empty() && judgeNamed(channel, s, name, report))
        anyDestination = anyDestination || isSet(s, channel.keys.own.front(), name);
    judgeRouteKeys(s, name, anyDestination, report);
    judgeWebhook(s, name, report);
    anyNamed = anyNamed || anyDestination;
  }
  judgeDefaultRoute(s, anyNamed, report);
  judgeRouteValues(table, report);
  judgeSharedRobots(s, report);
}
