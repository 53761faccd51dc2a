#include "core/fanout.h"

#include "channels/alert_script.h"
#include "channels/chat_channels.h"
#include "channels/mail.h"
#include "core/http_client.h"

const ChannelSenders& productionSenders() {
  static const ChannelSenders senders{
      [](const std::string& c, const std::string& u, HttpClient& h) { handlerQywxyy(c, u, h); },
      [](const std::string& c, HttpClient& h) { handlerWxjqr(c, h); },
      [](const std::string& c, HttpClient& h) { handlerDingding(c, h); },
      [](const std::string& c, HttpClient& h) { handlerFeishu(c, h); },
      handlerMail,
      goWarnScript,
  };
  return senders;
}

void fanOut(const ResDataSlice& alert, HttpClient& client, const Settings& s,
            const ChannelSenders& senders, ScriptChannel script) {
  if (!s.cropID.empty() && !s.secret.empty() && !s.appID.empty())
    senders.wecomApp(alert.content, alert.toUser, client);
  if (!s.qywxAccessToken.empty()) senders.wecomRobot(alert.content, client);
  if (!s.ddAccessToken.empty()) senders.dingtalk(alert.content, client);
  if (!s.fsWebhook.empty()) senders.feishu(alert.content, client);
  if (!s.smtpHost.empty() && !s.smtpPort.empty() && !s.smtpUsername.empty() &&
      !s.smtpPassword.empty())
    senders.mail(alert.content, alert.toUser, s.httpProxyUrl);
  if (script == ScriptChannel::Include && !s.warnScript.empty())
    senders.script(alert.content, alert.toUser, alert.groups, alert.warnLevel);
}
