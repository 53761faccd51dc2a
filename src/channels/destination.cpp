/*
 * Turns one settings record into the destinations it switches on. destinationsOf gathers the names
 * found after the dots, then walks the table kind by kind, giving each named candidate its own
 * settings copy and keeping it if channelOn accepts that copy. A destination shares ownership of
 * its settings, but its channel pointer refers into the caller's table, which must outlive it.
 */
#include "channels/destination.h"

#include <algorithm>

namespace {

// True when `s` has named keys of `channel` called `name`, the first set.
bool namedOn(const Settings& s, const Channel& channel, std::string_view name) {
  return !channel.keys.own.empty() && !namedSetting(s, channel.keys.own.front(), name).empty();
}

Destination destination(const Channel& channel, std::string name, Settings s) {
  Destination to;
  to.channel = &channel;
  // Read first, because the moves below leave name and s without their values.
  if (!name.empty()) to.route = routeOf(s, name);
  to.name = std::move(name);
  to.settings = std::make_shared<const Settings>(std::move(s));
  return to;
}

}  // namespace

Settings namedSettings(const Settings& s, const Channel& channel, std::string_view name) {
  Settings out = s;
  // Overwrites a field even when the name has no value for it: with only ddAccessToken.db set, db
  // gets an empty ddSecret, not the default robot's.
  for (std::string_view key : channel.keys.own)
    if (const SettingKey* entry = settingKey(key); entry && entry->field)
      out.*(entry->field) = namedSetting(s, key, name);
  out.mentionLevels = namedSetting(s, "mentionLevels", name);
  // A destination's own template, else the one of every destination.
  if (std::string own = namedSetting(s, "messageTemplate", name); !own.empty()) out.messageTemplate = own;
  return out;
}

std::set<std::string> destinationNames(const Settings& s) {
  std::set<std::string> names;
  for (const auto& [key, value] : s.named) {
    std::string_view base, name;
    if (splitNamedKey(key, &base, &name)) names.emplace(name);
  }
  return names;
}

std::vector<Destination> destinationsOf(const Settings& s, const ChannelTable& table) {
  const std::set<std::string> names = destinationNames(s);
  std::vector<Destination> all;
  for (const Channel& channel : table) {
    if (channelOn(channel, s)) all.push_back(destination(channel, "", s));
    for (const std::string& name : names) {
      // Checked before the settings are copied; the switches are then tested on the copy, as a
      // kind may need more than its first own key.
      if (!namedOn(s, channel, name)) continue;
      Settings own = namedSettings(s, channel, name);
      if (channelOn(channel, own)) all.push_back(destination(channel, name, std::move(own)));
    }
  }
  return all;
}

ResDataSlice alertFor(const Destination& to, const ResDataSlice& alert) {
  if (!to.named()) return alert;
  ResDataSlice own = alert;
  own.toUser.clear();
  return own;
}

std::string destinationLabel(std::string_view channel, std::string_view name) {
  return name.empty() ? std::string(channel) : std::string(name) + " " + std::string(channel);
}

std::string destinationPrefix(const Destination& to) { return to.named() ? "[" + to.name + "] " : ""; }

std::string labelOf(const Destination& to) { return destinationPrefix(to) + std::string(to.channel->name); }

std::string robotOf(const Destination& to) {
  if (to.channel->pace.empty() || to.channel->keys.own.empty()) return "";
  const SettingKey* entry = settingKey(to.channel->keys.own.front());
  if (entry == nullptr || entry->field == nullptr) return "";
  // The kind's name in front keeps equal key values of two kinds apart.
  return std::string(to.channel->name) + " " + (*to.settings).*(entry->field);
}
