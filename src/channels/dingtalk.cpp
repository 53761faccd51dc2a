// DingTalk robot: a text message that mentions everyone in the group.
#include "channels/chat_channels.h"
#include "channels/json_post.h"
#include "core/settings.h"

void handlerDingding(const std::string& content, HttpClient& client, const ApiHosts& hosts, EpochClock clock) {
  std::string url = hosts.dingtalk + "/robot/send?access_token=" + settings.ddAccessToken;
  // Signed afresh for every request: the robot takes a signature for an hour.
  if (!settings.ddSecret.empty()) url += dingtalkSignedQuery(settings.ddSecret, clock());
  const std::string document =
      "{\"msgtype\":\"text\",\"at\":{\"isAtAll\":true},\"text\":{\"content\":\"" + jsonText(content) +
      "\"}}";
  postJsonAndLog(client, url, document);
}
