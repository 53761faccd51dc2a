// DingTalk's rich format: a markdown message, its title the message's first
// line, its text that line as a heading and then the body. Mentions as in
// the text message: the "at" object, and each mentioned number in the
// text too, without which DingTalk notifies nobody.
#include <nlohmann/json.hpp>

#include "channels/mentions.h"
#include "channels/message_formats.h"
#include "channels/message_text.h"
#include "channels/text_fit.h"

namespace {

using nlohmann::ordered_json;

struct Mentions {
  ordered_json at;
  std::string textTail;  // "\n\n@138… @139…", or empty
};

Mentions mentionsFor(const Settings& s, bool mention) {
  std::vector<std::string> mobiles;
  for (const std::string& item : mentionItems(s.ddAtMobiles)) mobiles.push_back(plainText(item));
  Mentions m;
  const bool all = mention && s.ddAtAll != "no" && mobiles.empty();
  if (mention && !mobiles.empty()) {
    m.at["atMobiles"] = mobiles;
    m.textTail = "\n\n";
    for (size_t i = 0; i < mobiles.size(); ++i) m.textTail += (i ? " @" : "@") + mobiles[i];
  }
  m.at["isAtAll"] = all;
  return m;
}

ordered_json document(const std::string& title, const std::string& text, const ordered_json& at) {
  return {{"msgtype", "markdown"}, {"markdown", {{"title", title}, {"text", text}}}, {"at", at}};
}

}  // namespace

std::string dingtalkMarkdownDocument(const Settings& s, const ResDataSlice& alert) {
  const MessageText m = messageText(s, alert);
  const Mentions mentions = mentionsFor(s, mentionsAt(s, alert.warnLevel));
  const std::string head = "### " + m.title + "\n\n";
  const size_t fixed = documentText(document(m.title, "", mentions.at)).size() + jsonStringSize(head) +
                       jsonStringSize(mentions.textTail);
  const std::string body = plainTextWithin("dingtalk", m.body, roomLeft(kRobotBodyLimit, fixed));
  return documentText(document(m.title, head + body + mentions.textTail, mentions.at));
}
