// The channel table: every channel an alert can reach, in the order they
// are called, with the rule that switches each on and its sender.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "channels/outcome.h"
#include "core/alert.h"
#include "core/settings.h"

class HttpClient;

// One channel. Plain data: tests build tables of recording stand-ins.
struct Channel {
  // The channel's name in log lines and metrics.
  std::string_view name;
  // True when the settings switch the channel on.
  bool (*enabled)(const Settings& s);
  // Delivers one alert, logs what happened and returns the outcome. Reads
  // the process-wide settings record.
  std::function<Delivery(const ResDataSlice& alert, HttpClient& client)> send;
  // False for the alert script, which the server watch never runs.
  bool serverWatchToo = true;
};

using ChannelTable = std::vector<Channel>;

// The real channels: WeCom application message, WeCom group robot,
// DingTalk robot, Feishu bot, e-mail, alert script.
const ChannelTable& channelTable();

enum class ScriptChannel { Include, Exclude };

// What one channel made of one alert.
struct ChannelResult {
  std::string_view name;
  Delivery delivery;
  // False when the pacing held the channel back: it was not called, and
  // its delivery counts as failed for now.
  bool called = true;
};

// Lets the caller of a fan-out keep channels to a rate: `begin` is asked
// before each channel is called (false holds it back for this alert), and
// `end` told once a call it allowed has ended. Empty members allow all.
struct ChannelPacing {
  std::function<bool(std::string_view channel)> begin;
  std::function<void(std::string_view channel)> end;
};

// Calls every channel of `table` that the settings record switches on, in
// table order, each to completion; an error inside one sender is logged and
// ends only that sender, as refused. The server watch excludes the alert
// script. Returns one result per channel that is switched on, in the same
// order.
std::vector<ChannelResult> fanOut(const ResDataSlice& alert, HttpClient& client,
                                  const ChannelTable& table = channelTable(),
                                  ScriptChannel script = ScriptChannel::Include,
                                  const ChannelPacing& pacing = {});

// Calls one channel's sender; an error inside it is logged and counts as
// refused. The outcome and the call's duration go to the metrics.
Delivery sendGuarded(const Channel& channel, const ResDataSlice& alert, HttpClient& client);
