// Feishu's rich format: an interactive card, its header the message's first
// line in the level's colour, the body one markdown element that ends with
// the mentions of `fsAtUserIds` as <at id=…></at>.
#include <nlohmann/json.hpp>

#include "channels/chat_channels.h"
#include "channels/mentions.h"
#include "channels/message_formats.h"
#include "channels/message_text.h"
#include "channels/text_fit.h"

namespace {

using nlohmann::ordered_json;

std::string mentionTail(const Settings& s, bool mention) {
  if (!mention) return {};
  std::string tail;
  for (const std::string& item : mentionItems(s.fsAtUserIds))
    tail += (tail.empty() ? "\n" : " ") + std::string("<at id=") + plainText(item) + "></at>";
  return tail;
}

ordered_json card(const MessageText& m, const std::string& content) {
  return {{"msg_type", "interactive"},
          {"card",
           {{"header", {{"title", {{"tag", "plain_text"}, {"content", m.title}}}, {"template", m.colour}}},
            {"elements", ordered_json::array({{{"tag", "markdown"}, {"content", content}}})}}}};
}

}  // namespace

std::string feishuCardDocument(const Settings& s, const ResDataSlice& alert) {
  const MessageText m = messageText(s, alert);
  const std::string tail = mentionTail(s, mentionsAt(s, alert.warnLevel));
  // A card needs some text in its element: the title, when there is no body.
  const std::string& body = m.body.empty() && tail.empty() ? m.title : m.body;
  const size_t fixed = feishuSignatureSize(s) + documentText(card(m, "")).size() + jsonStringSize(tail);
  return documentText(card(m, plainTextWithin("feishu", body, roomLeft(kRobotBodyLimit, fixed)) + tail));
}
