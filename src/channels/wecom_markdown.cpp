// The WeCom rich formats, markdown. The group robot's: a heading of the
// message's first line, the level in the nearest of the robot's three
// colours, then the body; a message that mentions mobile numbers goes as
// today's text message, since markdown cannot mention them. The
// application's: the heading and the body (the plain WeChat client shows
// markdown as it is written).
#include <charconv>

#include <nlohmann/json.hpp>

#include "channels/chat_channels.h"
#include "channels/level_colours.h"
#include "channels/message_formats.h"
#include "channels/message_text.h"
#include "channels/text_fit.h"

namespace {

using nlohmann::ordered_json;

// "<font color=\"warning\">critical</font>\n", "resolved" for a resolved
// message; nothing without a level.
std::string levelLine(const MessageText& m) {
  const std::string shown = m.resolved ? "resolved" : m.level;
  if (shown.empty()) return {};
  return "<font color=\"" + wecomRobotColour(m.colour) + "\">" + shown + "</font>\n";
}

// The markdown content: `head`, then the body cut so that the whole takes
// at most `limit` bytes.
std::string content(std::string_view channel, const std::string& head, const std::string& body,
                    size_t limit) {
  return head + plainTextWithin(channel, body, roomLeft(limit, jsonStringSize(head)));
}

// The application's agent id as a number, as the text document has it; a
// value that is no number stays a string.
ordered_json agentId(const std::string& appID) {
  long long id = 0;
  const auto [end, ec] = std::from_chars(appID.data(), appID.data() + appID.size(), id);
  if (ec == std::errc() && end == appID.data() + appID.size() && !appID.empty()) return id;
  return appID;
}

}  // namespace

std::string wecomRobotMarkdownDocument(const Settings& s, const ResDataSlice& alert) {
  if (wecomRobotMentionsMobiles(s, alert.warnLevel))
    return wecomRobotTextDocument(s, textContent(s, alert), alert.warnLevel);
  const MessageText m = messageText(s, alert);
  const std::string head = "### " + m.title + "\n" + levelLine(m);
  const ordered_json doc = {
      {"msgtype", "markdown"},
      {"markdown", {{"content", content("wecom_robot", head, m.body, kWecomRobotMarkdownLimit)}}}};
  return documentText(doc);
}

std::string wecomAppMarkdownDocument(const Settings& s, const ResDataSlice& alert) {
  const MessageText m = messageText(s, alert);
  const std::string head = "### " + m.title + "\n";
  const ordered_json doc = {
      {"touser", plainText(alert.toUser.empty() ? s.userID : alert.toUser)},
      {"msgtype", "markdown"},
      {"agentid", agentId(s.appID)},
      {"markdown", {{"content", content("wecom_app", head, m.body, kWecomAppTextLimit)}}},
      {"safe", 0}};
  return documentText(doc);
}
