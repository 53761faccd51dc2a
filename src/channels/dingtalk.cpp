// DingTalk robot: a text message that mentions everyone in the group.
#include "channels/chat_channels.h"
#include "channels/chat_outcome.h"
#include "channels/json_post.h"
#include "channels/text_fit.h"
#include "core/settings.h"

namespace {

// The document around the alert text.
constexpr std::string_view kHead = "{\"msgtype\":\"text\",\"at\":{\"isAtAll\":true},\"text\":{\"content\":\"";
constexpr std::string_view kTail = "\"}}";

}  // namespace

size_t dingtalkTextRoom() { return roomLeft(kRobotBodyLimit, kHead.size() + kTail.size()); }

Delivery handlerDingding(const std::string& content, HttpClient& client, const ApiHosts& hosts, EpochClock clock) {
  std::string url = hosts.dingtalk + "/robot/send?access_token=" + settings.ddAccessToken;
  // Signed afresh for every request: the robot takes a signature for an hour.
  if (!settings.ddSecret.empty()) url += dingtalkSignedQuery(settings.ddSecret, clock());
  const std::string document =
      std::string(kHead) + jsonTextWithin("dingtalk", content, dingtalkTextRoom()) + std::string(kTail);
  return dingtalkOutcome(postJsonAndLog(client, url, document));
}
