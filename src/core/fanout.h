// The channel table: which senders an alert reaches, in which order.
#pragma once

#include <functional>
#include <string>

#include "core/alert.h"
#include "core/settings.h"

class HttpClient;

// The senders, one per channel, called through this table so the order and
// the conditions can be exercised with recording stand-ins.
struct ChannelSenders {
  std::function<void(const std::string& content, const std::string& toUser, HttpClient&)> wecomApp;
  std::function<void(const std::string& content, HttpClient&)> wecomRobot;
  std::function<void(const std::string& content, HttpClient&)> dingtalk;
  std::function<void(const std::string& content, HttpClient&)> feishu;
  std::function<void(const std::string& content, const std::string& toUser,
                     const std::string& httpProxyUrl)>
      mail;
  std::function<void(const std::string& content, const std::string& toUser,
                     const std::string& groups, const std::string& warnLevel)>
      script;
};

// The real senders of every channel.
const ChannelSenders& productionSenders();

enum class ScriptChannel { Include, Exclude };

// Calls every channel whose settings are present, in table order, each to
// completion. The server watch excludes the alert script.
void fanOut(const ResDataSlice& alert, HttpClient& client, const Settings& s,
            const ChannelSenders& senders, ScriptChannel script = ScriptChannel::Include);
