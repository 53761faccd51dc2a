/*
 * Takes one alert to its destinations, one after another on the calling thread. fanOut asks
 * destinationsOf for what the settings switch on, lets routeAlert pick among them and hands each
 * pick to sendGuarded. That sets the log prefix, times the call and records the metric, while
 * guarded, inside it, turns a sender's exception into a refused delivery.
 */
#include "channels/channel_table.h"

#include <algorithm>
#include <chrono>

#include "channels/destination.h"
#include "common/log.h"
#include "common/metrics.h"
#include "transport/http_client.h"

namespace {

// Runs one sender; whatever goes wrong inside it ends only that sender.
Delivery guarded(const Destination& to, const ResDataSlice& alert, HttpClient& client) {
  try {
    return to.channel->send(*to.settings, alert, client);
  } catch (const std::exception& e) {
    logLine(e.what());
    return {Outcome::Refused, e.what()};
  } catch (...) {
    logLine("channel failed with an unknown error");
    return {Outcome::Refused, "unknown error"};
  }
}

}  // namespace

// Adding a channel kind: its unit in a file of its own, and one line here.
const ChannelTable& channelTable() {
  // Built on the first call and kept for the rest of the process. The vector holds copies of the
  // units, so a pointer from channelNamed differs from the address of dingtalkChannel(): compare
  // kinds by name.
  static const ChannelTable table{
      wecomAppChannel(), wecomRobotChannel(), dingtalkChannel(),
      feishuChannel(),   mailChannel(),       alertScriptChannel(),
  };
  return table;
}

const Channel* channelNamed(std::string_view name) {
  for (const Channel& channel : channelTable())
    if (channel.name == name) return &channel;
  return nullptr;
}

bool channelOn(const Channel& channel, const Settings& s) {
  // A key that settingKey does not know counts as unset; an empty switch list counts as on, since
  // all_of holds for an empty range.
  return std::all_of(channel.keys.switches.begin(), channel.keys.switches.end(), [&s](std::string_view key) {
    const SettingKey* entry = settingKey(key);
    return entry && entry->field && !(s.*(entry->field)).empty();
  });
}

// Every attempt, first or retried, counts in the metrics with its duration.
Delivery sendGuarded(const Destination& to, const ResDataSlice& alert, HttpClient& client) {
  // Lives until the return, so what the sender and guarded log carries the destination's name too.
  ScopedLogPrefix prefix(destinationPrefix(to));
  const auto start = std::chrono::steady_clock::now();
  Delivery delivery = guarded(to, alertFor(to, alert), client);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::string outcome(outcomeName(delivery.outcome));
  std::replace(outcome.begin(), outcome.end(), ' ', '_');
  recordDelivery(to.channel->name, outcome, took.count(), to.name);
  return delivery;
}

std::vector<ChannelResult> fanOut(const Settings& s, const ResDataSlice& alert, HttpClient& client,
                                  const ChannelTable& table, ScriptChannel script,
                                  const ChannelPacing& pacing) {
  const std::vector<Destination> all = destinationsOf(s, table);
  const Origin origin = script == ScriptChannel::Exclude ? Origin::ServerWatch : Origin::Intake;
  std::vector<ChannelResult> results;
  for (const Destination* to : routeAlert(alert, all, s.defaultRoute, origin)) {
    // When begin returns false, end is not called for that destination, so a refusing begin must
    // leave nothing for end to release.
    if (pacing.begin && !pacing.begin(*to)) {
      results.push_back({to->channel->name,
                         {Outcome::FailedForNow, "held back to keep the platform's rate"},
                         false,
                         to->name});
      continue;
    }
    results.push_back({to->channel->name, sendGuarded(*to, alert, client), true, to->name});
    if (pacing.end) pacing.end(*to);
  }
  return results;
}
