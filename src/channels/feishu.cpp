// Feishu custom bot: a post with one title and one text element, followed
// by one at element per open id of `fsAtUserIds`, sent to the configured
// webhook URL as it stands.
#include "channels/channel_table.h"
#include "channels/chat_channels.h"
#include "channels/chat_outcome.h"
#include "channels/json_post.h"
#include "channels/mentions.h"
#include "channels/message_formats.h"
#include "channels/text_fit.h"
#include "core/settings.h"

namespace {

constexpr const char* kDefaultTitle = "KESTRIX监测告警";

// The members "timestamp" (seconds, as a string) and "sign" that open the
// document of a bot with a signing secret; nothing without one.
std::string signatureMembers(const Settings& s, EpochClock clock) {
  if (s.fsSecret.empty()) return "";
  const int64_t seconds = clock() / 1000;
  return "\"timestamp\":\"" + std::to_string(seconds) + "\",\"sign\":\"" + feishuSign(s.fsSecret, seconds) +
         "\",";
}

// The signature that `head` carries, or nothing.
std::string signatureIn(const std::string& head) {
  constexpr std::string_view kSign = "\"sign\":\"";
  const size_t at = head.find(kSign);
  if (at == std::string::npos) return "";
  const size_t from = at + kSign.size();
  return head.substr(from, head.find('"', from) - from);
}

// The document up to the alert text, without its signature.
std::string documentHead(const Settings& s) {
  const std::string& title = s.fsTitle.empty() ? std::string(kDefaultTitle) : s.fsTitle;
  return "{\"msg_type\":\"post\",\"content\":{\"post\":{\"zh_cn\":{\"title\":\"" + jsonText(title) +
         "\",\"content\":[[{\"tag\":\"text\",\"text\":\"";
}

// What follows the alert text: the at elements of `fsAtUserIds` when the
// message mentions people, then the end of the line and the document.
std::string documentTail(const Settings& s, bool mention) {
  std::string tail = "\"}";
  if (mention)
    for (const std::string& id : mentionItems(s.fsAtUserIds))
      tail += ",{\"tag\":\"at\",\"user_id\":\"" + id + "\"}";
  return tail + "]]}}}}";
}

}  // namespace

// The signature's members have the same length at every time until 2286.
size_t feishuSignatureSize(const Settings& s) { return signatureMembers(s, epochMillis).size(); }

size_t feishuTextRoom(const Settings& s) {
  return roomLeft(kRobotBodyLimit,
                  feishuSignatureSize(s) + documentHead(s).size() + documentTail(s, true).size());
}

std::string feishuPostDocument(const Settings& s, const std::string& content, std::string_view warnLevel) {
  const std::string head = documentHead(s);
  const std::string tail = documentTail(s, mentionsAt(s, warnLevel));
  const size_t room = roomLeft(kRobotBodyLimit, feishuSignatureSize(s) + head.size() + tail.size());
  return head + jsonTextWithin("feishu", content, room) + tail;
}

// The signature's members open the document.
Delivery postFeishu(const std::string& document, HttpClient& client, EpochClock clock, const Settings& s) {
  const std::string signature = signatureMembers(s, clock);
  const std::string signedDocument = "{" + signature + document.substr(1);
  return feishuOutcome(
      postJsonAndLog(client, s.fsWebhook, signedDocument, {s.fsSecret, signatureIn(signature)}));
}

Delivery handlerFeishu(const std::string& content, HttpClient& client, EpochClock clock, const Settings& s,
                       std::string_view warnLevel) {
  return postFeishu(feishuPostDocument(s, content, warnLevel), client, clock, s);
}

const Channel& feishuChannel() {
  static const Channel channel{
      .name = "feishu",
      .keys = {.switches = {"fsWebhook"},
               .shapes = {"fsTitle", "fsSecret", "fsAtUserIds", "fsFormat"},
               .own = {"fsWebhook", "fsSecret", "fsTitle", "fsAtUserIds", "fsFormat"}},
      .retried = true,
      .pace = {{1000, 5}, {60 * 1000, 100}},
      .room = [](const Settings& s) { return feishuTextRoom(s); },
      .send = [](const Settings& s, const ResDataSlice& a,
                 HttpClient& h) { return postFeishu(messageDocument("feishu", s, a), h, epochMillis, s); },
  };
  return channel;
}
