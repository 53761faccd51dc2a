/*
 * Sends one alert through each configured channel, one after another on the calling thread. fanOut
 * checks a channel's settings, then calls its entry in the ChannelSenders table inside guarded. An
 * exception from one sender is therefore logged and the next sender still gets its turn; the
 * caller is not told which sends failed. productionSenders supplies the table that leads to the
 * real handlers.
 */
#include "core/fanout.h"

#include "channels/alert_script.h"
#include "channels/chat_channels.h"
#include "channels/mail.h"
#include "common/log.h"
#include "core/http_client.h"

namespace {

// Runs one sender; whatever goes wrong inside it ends only that sender.
template <typename Send>
void guarded(const Send& send) {
  try {
    send();
  } catch (const std::exception& e) {
    logLine(e.what());
  } catch (...) {
    logLine("channel failed with an unknown error");
  }
}

}  // namespace

const ChannelSenders& productionSenders() {
  // Built once, even when several threads make the first call; the returned reference stays valid
  // until the program exits.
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
  const std::string& text = alert.content;
  // A channel that needs several settings is skipped without a log line when one of them is empty.
  if (!s.cropID.empty() && !s.secret.empty() && !s.appID.empty())
    guarded([&] { senders.wecomApp(text, alert.toUser, client); });
  if (!s.qywxAccessToken.empty()) guarded([&] { senders.wecomRobot(text, client); });
  if (!s.ddAccessToken.empty()) guarded([&] { senders.dingtalk(text, client); });
  if (!s.fsWebhook.empty()) guarded([&] { senders.feishu(text, client); });
  if (!s.smtpHost.empty() && !s.smtpPort.empty() && !s.smtpUsername.empty() &&
      !s.smtpPassword.empty())
    guarded([&] { senders.mail(text, alert.toUser, s.httpProxyUrl); });
  if (script == ScriptChannel::Include && !s.warnScript.empty())
    guarded([&] { senders.script(text, alert.toUser, alert.groups, alert.warnLevel); });
}
