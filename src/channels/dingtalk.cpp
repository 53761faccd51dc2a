// DingTalk robot: a text message that mentions everyone in the group, or
// the phone numbers of `ddAtMobiles`, or nobody.
#include "channels/channel_table.h"
#include "channels/chat_channels.h"
#include "channels/chat_outcome.h"
#include "channels/json_post.h"
#include "channels/mentions.h"
#include "channels/message_formats.h"
#include "channels/text_fit.h"
#include "core/settings.h"

namespace {

constexpr std::string_view kTail = "\"}}";

// The document around the alert text: its head, and what follows the text
// inside the content (the numbers, which DingTalk notifies only when they
// also stand in the text).
struct Frame {
  std::string head;
  std::string textTail;
};

// The head for everyone, nobody, or the numbers (JSON-escaped) of
// `mobiles`.
Frame frameFor(const Settings& s, bool mention) {
  const std::vector<std::string> mobiles = mentionItems(s.ddAtMobiles);
  Frame frame;
  std::string at = "\"isAtAll\":true";
  if (!mention || s.ddAtAll == "no" || !mobiles.empty()) at = "\"isAtAll\":false";
  if (mention && !mobiles.empty()) {
    at = "\"atMobiles\":[" + jsonStrings(mobiles) + "]," + at;
    frame.textTail = "\\n";
    for (size_t i = 0; i < mobiles.size(); ++i) frame.textTail += (i ? " @" : "@") + mobiles[i];
  }
  frame.head = "{\"msgtype\":\"text\",\"at\":{" + at + "},\"text\":{\"content\":\"";
  return frame;
}

size_t roomIn(const Frame& frame) {
  return roomLeft(kRobotBodyLimit, frame.head.size() + frame.textTail.size() + kTail.size());
}

}  // namespace

// The room of a message with its mentions, the larger document.
size_t dingtalkTextRoom(const Settings& s) { return roomIn(frameFor(s, true)); }

std::string dingtalkTextDocument(const Settings& s, const std::string& content, std::string_view warnLevel) {
  const Frame frame = frameFor(s, mentionsAt(s, warnLevel));
  return frame.head + jsonTextWithin("dingtalk", content, roomIn(frame)) + frame.textTail +
         std::string(kTail);
}

Delivery postDingtalk(const std::string& document, HttpClient& client, const ApiHosts& hosts,
                      EpochClock clock, const Settings& s) {
  std::string url = hosts.dingtalk + "/robot/send?access_token=" + s.ddAccessToken;
  // Signed afresh for every request: the robot takes a signature for an hour.
  if (!s.ddSecret.empty()) url += dingtalkSignedQuery(s.ddSecret, clock());
  return dingtalkOutcome(postJsonAndLog(client, url, document, {s.ddSecret}));
}

Delivery handlerDingding(const std::string& content, HttpClient& client, const ApiHosts& hosts,
                         EpochClock clock, const Settings& s, std::string_view warnLevel) {
  return postDingtalk(dingtalkTextDocument(s, content, warnLevel), client, hosts, clock, s);
}

const Channel& dingtalkChannel() {
  static const Channel channel{
      .name = "dingtalk",
      .keys = {.switches = {"ddAccessToken"},
               .shapes = {"ddSecret", "ddAtMobiles", "ddAtAll", "ddFormat"},
               .own = {"ddAccessToken", "ddSecret", "ddAtMobiles", "ddAtAll", "ddFormat"}},
      .retried = true,
      .pace = {{60 * 1000, 20}},
      .room = [](const Settings& s) { return dingtalkTextRoom(s); },
      .send =
          [](const Settings& s, const ResDataSlice& a, HttpClient& h) {
            return postDingtalk(messageDocument("dingtalk", s, a), h, configuredApiHosts(s), epochMillis, s);
          },
  };
  return channel;
}
