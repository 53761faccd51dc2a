// WeCom group robot: a markdown message to the robot's webhook, or a text
// message when it mentions the phone numbers of `qywxMentionedMobiles`
// (WeCom mentions by phone only in text messages).
#include "channels/channel_table.h"
#include "channels/chat_channels.h"
#include "channels/chat_outcome.h"
#include "channels/json_post.h"
#include "channels/mentions.h"
#include "channels/message_formats.h"
#include "channels/text_fit.h"
#include "core/settings.h"

namespace {

// The markdown message, which mentions everyone unless the alert's level
// is one that mentions no one.
std::string markdownDocument(const std::string& content, bool mention) {
  return "{\"msgtype\": \"markdown\",\"markdown\": {\"content\": \"" +
         jsonTextWithin("wecom_robot", content, kWecomRobotMarkdownLimit) +
         (mention ? "\",\"mentioned_list\":\"@all\"}}" : "\"}}");
}

std::string textDocument(const std::string& content, const std::vector<std::string>& mobiles) {
  return "{\"msgtype\":\"text\",\"text\":{\"content\":\"" +
         jsonTextWithin("wecom_robot", content, kWecomAppTextLimit) + "\",\"mentioned_mobile_list\":[" +
         jsonStrings(mobiles) + "]}}";
}

}  // namespace

// The limit holds for the content alone: the markdown's, or the text
// message's when mentions make one.
size_t wecomRobotTextRoom(const Settings& s) {
  return mentionItems(s.qywxMentionedMobiles).empty() ? kWecomRobotMarkdownLimit : kWecomAppTextLimit;
}

bool wecomRobotMentionsMobiles(const Settings& s, std::string_view warnLevel) {
  return !mentionItems(s.qywxMentionedMobiles).empty() && mentionsAt(s, warnLevel);
}

std::string wecomRobotTextDocument(const Settings& s, const std::string& content,
                                   std::string_view warnLevel) {
  return wecomRobotMentionsMobiles(s, warnLevel) ? textDocument(content, mentionItems(s.qywxMentionedMobiles))
                                                 : markdownDocument(content, mentionsAt(s, warnLevel));
}

Delivery postWecomRobot(const std::string& document, HttpClient& client, const ApiHosts& hosts,
                        const Settings& s) {
  const std::string url = hosts.wecom + "/cgi-bin/webhook/send?key=" + s.qywxAccessToken;
  return wecomOutcome(postJsonAndLog(client, url, document));
}

Delivery handlerWxjqr(const std::string& content, HttpClient& client, const ApiHosts& hosts,
                      const Settings& s, std::string_view warnLevel) {
  return postWecomRobot(wecomRobotTextDocument(s, content, warnLevel), client, hosts, s);
}

const Channel& wecomRobotChannel() {
  static const Channel channel{
      .name = "wecom_robot",
      .keys = {.switches = {"qywxAccessToken"},
               .shapes = {"qywxMentionedMobiles", "qywxFormat"},
               .own = {"qywxAccessToken", "qywxMentionedMobiles", "qywxFormat"}},
      .retried = true,
      .pace = {{60 * 1000, 20}},
      .room = [](const Settings& s) { return wecomRobotTextRoom(s); },
      .send =
          [](const Settings& s, const ResDataSlice& a, HttpClient& h) {
            return postWecomRobot(messageDocument("wecom_robot", s, a), h, configuredApiHosts(s), s);
          },
  };
  return channel;
}
