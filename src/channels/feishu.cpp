// Feishu custom bot: a post with one title and one text element, sent to
// the configured webhook URL as it stands.
#include "channels/chat_channels.h"
#include "channels/chat_outcome.h"
#include "channels/json_post.h"
#include "channels/text_fit.h"
#include "core/settings.h"

namespace {

constexpr const char* kDefaultTitle = "KESTRIX监测告警";
constexpr std::string_view kTail = "\"}]]}}}}";

// The members "timestamp" (seconds, as a string) and "sign" that open the
// document of a bot with a signing secret; nothing without one.
std::string signatureMembers(EpochClock clock) {
  if (settings.fsSecret.empty()) return "";
  const int64_t seconds = clock() / 1000;
  return "\"timestamp\":\"" + std::to_string(seconds) + "\",\"sign\":\"" + feishuSign(settings.fsSecret, seconds) +
         "\",";
}

// The document up to the alert text.
std::string documentHead(EpochClock clock) {
  const std::string& title = settings.fsTitle.empty() ? std::string(kDefaultTitle) : settings.fsTitle;
  return "{" + signatureMembers(clock) + "\"msg_type\":\"post\",\"content\":{\"post\":{\"zh_cn\":{\"title\":\"" +
         jsonText(title) + "\",\"content\":[[{\"tag\":\"text\",\"text\":\"";
}

}  // namespace

// The signature's members have the same length at every time until 2286.
size_t feishuTextRoom() { return roomLeft(kRobotBodyLimit, documentHead(epochMillis).size() + kTail.size()); }

Delivery handlerFeishu(const std::string& content, HttpClient& client, EpochClock clock) {
  const std::string head = documentHead(clock);
  const size_t room = roomLeft(kRobotBodyLimit, head.size() + kTail.size());
  const std::string document = head + jsonTextWithin("feishu", content, room) + std::string(kTail);
  return feishuOutcome(postJsonAndLog(client, settings.fsWebhook, document));
}
