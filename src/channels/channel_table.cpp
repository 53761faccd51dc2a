#include "channels/channel_table.h"

#include <algorithm>
#include <chrono>

#include "channels/alert_script.h"
#include "channels/chat_channels.h"
#include "channels/mail.h"
#include "common/log.h"
#include "common/metrics.h"
#include "transport/http_client.h"

namespace {

bool wecomAppEnabled(const Settings& s) {
  return !s.cropID.empty() && !s.secret.empty() && !s.appID.empty();
}
bool wecomRobotEnabled(const Settings& s) { return !s.qywxAccessToken.empty(); }
bool dingtalkEnabled(const Settings& s) { return !s.ddAccessToken.empty(); }
bool feishuEnabled(const Settings& s) { return !s.fsWebhook.empty(); }
bool mailEnabled(const Settings& s) {
  return !s.smtpHost.empty() && !s.smtpPort.empty() && !s.smtpUsername.empty() &&
         !s.smtpPassword.empty();
}
bool alertScriptEnabled(const Settings& s) { return !s.warnScript.empty(); }

// Runs one sender; whatever goes wrong inside it ends only that sender.
Delivery guarded(const Channel& channel, const ResDataSlice& alert, HttpClient& client) {
  try {
    return channel.send(alert, client);
  } catch (const std::exception& e) {
    logLine(e.what());
    return {Outcome::Refused, e.what()};
  } catch (...) {
    logLine("channel failed with an unknown error");
    return {Outcome::Refused, "unknown error"};
  }
}

}  // namespace

const ChannelTable& channelTable() {
  static const ChannelTable table{
      {"wecom_app", wecomAppEnabled,
       [](const ResDataSlice& a, HttpClient& h) { return handlerQywxyy(a.content, a.toUser, h); }},
      {"wecom_robot", wecomRobotEnabled,
       [](const ResDataSlice& a, HttpClient& h) { return handlerWxjqr(a.content, h); }},
      {"dingtalk", dingtalkEnabled,
       [](const ResDataSlice& a, HttpClient& h) { return handlerDingding(a.content, h); }},
      {"feishu", feishuEnabled,
       [](const ResDataSlice& a, HttpClient& h) { return handlerFeishu(a.content, h); }},
      {"mail", mailEnabled,
       [](const ResDataSlice& a, HttpClient&) { return handlerMail(a.content, a.toUser, settings.httpProxyUrl); }},
      {"alert_script", alertScriptEnabled,
       [](const ResDataSlice& a, HttpClient&) { return goWarnScript(a.content, a.toUser, a.groups, a.warnLevel); },
       false},
  };
  return table;
}

// Every caller counts in the metrics: the fan-out and the retries alike.
Delivery sendGuarded(const Channel& channel, const ResDataSlice& alert, HttpClient& client) {
  // Every attempt, first or retried, counts in the metrics with its duration.
  const auto start = std::chrono::steady_clock::now();
  Delivery delivery = guarded(channel, alert, client);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::string outcome(outcomeName(delivery.outcome));
  std::replace(outcome.begin(), outcome.end(), ' ', '_');
  recordDelivery(channel.name, outcome, took.count());
  return delivery;
}

std::vector<ChannelResult> fanOut(const ResDataSlice& alert, HttpClient& client, const ChannelTable& table,
                                  ScriptChannel script, const ChannelPacing& pacing) {
  std::vector<ChannelResult> results;
  for (const Channel& channel : table) {
    if (script == ScriptChannel::Exclude && !channel.serverWatchToo) continue;
    if (!channel.enabled(settings)) continue;
    if (pacing.begin && !pacing.begin(channel.name)) {
      results.push_back(
          {channel.name, {Outcome::FailedForNow, "held back to keep the platform's rate"}, false});
      continue;
    }
    results.push_back({channel.name, sendGuarded(channel, alert, client)});
    if (pacing.end) pacing.end(channel.name);
  }
  return results;
}
