// Destinations: each channel kind has a default destination, switched on
// by its keys without a name, and may have named ones, switched on by its
// keys with a name after a dot ("ddAccessToken.db"). A named destination
// sends with the settings of the default, its kind's own keys replaced by
// the named values (absent ones empty): it takes nothing else of its kind
// from the keys without a name. `mentionLevels.NAME` serves every kind of
// the name. `messageTemplate.NAME` replaces `messageTemplate` for the
// destinations of the name.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "channels/channel_table.h"
#include "channels/route.h"
#include "core/alert.h"
#include "core/settings.h"

struct Destination {
  const Channel* channel = nullptr;
  // Empty for the kind's default destination.
  std::string name;
  // The settings its sender reads.
  std::shared_ptr<const Settings> settings;
  // Which alerts reach a named destination.
  Route route;

  bool named() const { return !name.empty(); }
};

// The settings the destination `name` of `channel` sends with.
Settings namedSettings(const Settings& s, const Channel& channel, std::string_view name);

// The names that follow a dot in the keys of `s`, in order.
std::set<std::string> destinationNames(const Settings& s);

// Every destination of `table` that `s` switches on, in calling order: per
// kind, the default destination, then the named ones in name order.
std::vector<Destination> destinationsOf(const Settings& s, const ChannelTable& table);

// The alert as `to` takes it: a named destination sends to its own
// recipients, never to the alert's toUser.
ResDataSlice alertFor(const Destination& to, const ResDataSlice& alert);

// "dingtalk" for a default destination, "db dingtalk" for a named one:
// how listings and test sends name a destination.
std::string destinationLabel(std::string_view channel, std::string_view name);

// The robot a paced destination sends to: its kind and the value of its
// first own key (the access token, the robot's key, the webhook). Two
// destinations with the same robot share its platform's rate. Empty for a
// kind that is not paced.
std::string robotOf(const Destination& to);

// "[NAME] " for a named destination, empty for a default one: what its
// log lines start with.
std::string destinationPrefix(const Destination& to);

// The prefix and the kind's name: "[ops] dingtalk", or "dingtalk".
std::string labelOf(const Destination& to);
