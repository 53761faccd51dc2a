// WeCom group robot: a markdown message to the robot's webhook.
#include "channels/chat_channels.h"
#include "channels/chat_outcome.h"
#include "channels/json_post.h"
#include "channels/text_fit.h"
#include "core/settings.h"

// The limit holds for the markdown content alone.
size_t wecomRobotTextRoom() { return kWecomRobotMarkdownLimit; }

Delivery handlerWxjqr(const std::string& content, HttpClient& client, const ApiHosts& hosts) {
  const std::string url = hosts.wecom + "/cgi-bin/webhook/send?key=" + settings.qywxAccessToken;
  const std::string document = "{\"msgtype\": \"markdown\",\"markdown\": {\"content\": \"" +
                               jsonTextWithin("wecom_robot", content, wecomRobotTextRoom()) +
                               "\",\"mentioned_list\":\"@all\"}}";
  return wecomOutcome(postJsonAndLog(client, url, document));
}
