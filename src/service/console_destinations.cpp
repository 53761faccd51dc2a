/*
 * Tells an operator where alerts go: one walk over the switched-on destinations of a single
 * settings snapshot builds each one's route, mentions and format as JSON. Whether a default
 * destination takes only unmatched alerts comes from the relay-wide settings, while mentions and
 * format come from the destination's own, so the two must not be swapped. Nothing is sent or
 * changed, and each request builds its list afresh.
 */
#include "service/console_destinations.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/channel_table.h"
#include "channels/destination.h"
#include "channels/route.h"
#include "core/settings.h"

namespace {

using nlohmann::json;

json routeJson(const Destination& to, const Settings& s) {
  if (!to.named()) return json{{"default", true}, {"unmatchedOnly", s.defaultRoute == "unmatched"}};
  return json{{"default", false},
              {"groups", to.route.groups},
              {"everyGroup", to.route.everyGroup},
              {"levels", to.route.levelsSet ? to.route.levels : std::vector<std::string>{}}};
}

// Who a robot mentions, read from the destination's own settings.
json mentionsJson(std::string_view kind, const Settings& s) {
  std::vector<std::string> who;
  bool everyone = false;
  if (kind == "dingtalk") {
    who = settingList(s.ddAtMobiles);
    // Listed mobiles win over everyone: only with none listed does any `ddAtAll` but "no", an
    // empty one included, mean everyone.
    everyone = who.empty() && s.ddAtAll != "no";
  } else if (kind == "wecom_robot") {
    who = settingList(s.qywxMentionedMobiles);
  } else if (kind == "feishu") {
    who = settingList(s.fsAtUserIds);
  }
  // When nobody is mentioned the levels stay empty, whatever `mentionLevels` holds.
  const bool mentions = everyone || !who.empty();
  return json{{"who", who},
              {"everyone", everyone},
              {"levels", mentions ? settingList(s.mentionLevels) : std::vector<std::string>{}}};
}

std::string formatOf(std::string_view kind, const Settings& s) {
  if (kind == "wecom_robot")
    return settingList(s.qywxMentionedMobiles).empty() ? "markdown" : "markdown, text when it mentions";
  if (kind == "feishu") return "post";
  if (kind == "mail") return "mail";
  if (kind == "alert_script") return "script arguments";
  return "text";
}

}  // namespace

HttpAnswer answerDestinations(const HttpRequest&, std::string_view) {
  // Taken once and held until the answer is built, so that a reload in between cannot mix two
  // settings.
  const SettingsSnapshot settings = currentSettings();
  json list = json::array();
  for (const Destination& to : destinationsOf(*settings, channelTable())) {
    const std::string_view kind = to.channel->name;
    list.push_back({{"kind", kind},
                    {"name", to.name},
                    {"label", destinationLabel(kind, to.name)},
                    {"route", routeJson(to, *settings)},
                    {"mentions", mentionsJson(kind, *to.settings)},
                    {"format", formatOf(kind, *to.settings)}});
  }
  return jsonAnswer(200, json{{"destinations", std::move(list)}});
}
