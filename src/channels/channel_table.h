// The channel table: every kind of channel an alert can reach, in the
// order they are called. Each kind is one unit in a file of its own that
// says everything the service knows of it: its name, its keys, whether it
// is retried, paced and merged, whether the server watch uses it, and its
// sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/outcome.h"
#include "core/alert.h"
#include "core/settings.h"

class HttpClient;
struct Destination;

// At most `count` sends in any `millis` milliseconds.
struct PaceWindow {
  int64_t millis;
  size_t count;
};

// The keys of a channel kind.
struct ChannelKeys {
  // All set, they switch the kind's default destination on.
  std::vector<std::string_view> switches = {};
  // Keys that shape the default destination, when set.
  std::vector<std::string_view> shapes = {};
  // The keys a named destination has of its own ("ddAccessToken.db"), the
  // one that switches it on first. Empty: the kind has no named
  // destinations.
  std::vector<std::string_view> own = {};
};

// Delivers one alert with a destination's settings, logs what happened and
// returns the outcome.
using Sender = std::function<Delivery(const Settings& s, const ResDataSlice& alert, HttpClient& client)>;

// One channel kind. Plain data: tests build tables of recording stand-ins.
struct Channel {
  // The kind's name in log lines, metrics and spool files.
  std::string_view name = {};
  ChannelKeys keys = {};
  // Deliveries that failed for now are tried again (with retries on).
  bool retried = false;
  // The alert's toUser is part of a delivery (the default destination's).
  bool recipient = false;
  // The platform's rate, per destination; none: not paced.
  std::vector<PaceWindow> pace = {};
  // The room for the alert text in one message, for merging waiting texts;
  // null: one alert a message.
  size_t (*room)(const Settings& s) = nullptr;
  // False for the alert script, which the server watch never runs.
  bool serverWatchToo = true;
  Sender send = {};
};

using ChannelTable = std::vector<Channel>;

// The units, one per file of channels/.
const Channel& wecomAppChannel();
const Channel& wecomRobotChannel();
const Channel& dingtalkChannel();
const Channel& feishuChannel();
const Channel& mailChannel();
const Channel& alertScriptChannel();

// The real channels, in calling order.
const ChannelTable& channelTable();

// The unit called `name` in the real table, or null.
const Channel* channelNamed(std::string_view name);

// True when every switch of `channel` is set in `s`.
bool channelOn(const Channel& channel, const Settings& s);

enum class ScriptChannel { Include, Exclude };

// What one destination made of one alert.
struct ChannelResult {
  std::string_view name;  // the channel kind
  Delivery delivery;
  // False when the pacing held the destination back: it was not called,
  // and its delivery counts as failed for now.
  bool called = true;
  // The destination's name; empty for the kind's default destination.
  std::string destination = {};
};

// Lets the caller of a fan-out keep destinations to a rate: `begin` is
// asked before each destination is called (false holds it back for this
// alert), and `end` told once a call it allowed has ended. Empty members
// allow all.
struct ChannelPacing {
  std::function<bool(const Destination& to)> begin;
  std::function<void(const Destination& to)> end;
};

// Calls every destination of `table` that the settings `s` switch on and
// the alert's route reaches, in order, each to completion; an error
// inside one sender is logged and ends only that sender, as refused. The
// server watch excludes the alert script and routes as its outage text
// does. Returns one result per destination called or held back, in the
// same order.
std::vector<ChannelResult> fanOut(const Settings& s, const ResDataSlice& alert, HttpClient& client,
                                  const ChannelTable& table = channelTable(),
                                  ScriptChannel script = ScriptChannel::Include,
                                  const ChannelPacing& pacing = {});

// Calls one destination's sender with the alert as that destination takes
// it; an error inside it is logged and counts as refused. The outcome and
// the call's duration go to the metrics; a named destination's log lines
// start with its name in brackets.
Delivery sendGuarded(const Destination& to, const ResDataSlice& alert, HttpClient& client);
