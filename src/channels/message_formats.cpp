/*
 * Picks the document a channel sends by means of two tables: one ties a channel to the settings
 * member that holds its format, the other ties a channel and a format to a builder.
 * messageDocument first settles the format name through formatOf, which falls back to "text", and
 * then looks up the builder. The small adapters give the text builders the signature the table
 * needs. formatProblems reports the values that the fallback would otherwise pass over silently.
 */
#include "channels/message_formats.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "channels/chat_channels.h"
#include "channels/message_text.h"

namespace {

std::string dingtalkText(const Settings& s, const ResDataSlice& a) {
  return dingtalkTextDocument(s, textContent(s, a), a.warnLevel);
}
std::string feishuPost(const Settings& s, const ResDataSlice& a) {
  return feishuPostDocument(s, textContent(s, a), a.warnLevel);
}
std::string wecomRobotText(const Settings& s, const ResDataSlice& a) {
  return wecomRobotTextDocument(s, textContent(s, a), a.warnLevel);
}
std::string wecomAppText(const Settings& s, const ResDataSlice& a) {
  return wecomAppTextDocument(s, textContent(s, a), a.toUser);
}
// The script's text is the raw content: neither the settings nor a template changes it.
std::string scriptText(const Settings&, const ResDataSlice& a) { return a.content; }

struct FormatKey {
  std::string_view channel;
  std::string_view key;
  // A pointer to member, so that one constant row can read the field from whichever Settings
  // object is passed in.
  std::string Settings::*field;
};

// A kind without a row, such as alert_script, has no key: formatKey returns an empty view for it
// and formatOf returns "text".
constexpr FormatKey kFormatKeys[] = {
    {"wecom_app", "appFormat", &Settings::appFormat}, {"wecom_robot", "qywxFormat", &Settings::qywxFormat},
    {"dingtalk", "ddFormat", &Settings::ddFormat},    {"feishu", "fsFormat", &Settings::fsFormat},
    {"mail", "mailFormat", &Settings::mailFormat},
};

const FormatKey* formatKeyOf(std::string_view channel) {
  for (const FormatKey& key : kFormatKeys)
    if (key.channel == channel) return &key;
  return nullptr;
}

const MessageFormat* find(std::string_view channel, std::string_view format) {
  // The pointer returned stays valid after the call because the vector is a function-local static
  // that is never changed.
  for (const MessageFormat& f : messageFormats())
    if (f.channel == channel && f.format == format) return &f;
  return nullptr;
}

}  // namespace

const std::vector<MessageFormat>& messageFormats() {
  static const std::vector<MessageFormat> formats = {
      {"wecom_app", "text", wecomAppText},     {"wecom_app", "rich", wecomAppMarkdownDocument},
      {"wecom_robot", "text", wecomRobotText}, {"wecom_robot", "rich", wecomRobotMarkdownDocument},
      {"dingtalk", "text", dingtalkText},      {"dingtalk", "rich", dingtalkMarkdownDocument},
      {"feishu", "text", feishuPost},          {"feishu", "rich", feishuCardDocument},
      {"mail", "text", mailTextDocument},      {"mail", "rich", mailHtmlDocument},
      {"alert_script", "text", scriptText},
  };
  return formats;
}

std::string_view formatKey(std::string_view channel) {
  const FormatKey* key = formatKeyOf(channel);
  return key ? key->key : std::string_view();
}

std::string_view formatOf(const Settings& s, std::string_view channel) {
  const FormatKey* key = formatKeyOf(channel);
  if (key == nullptr) return "text";
  const std::string& value = s.*(key->field);
  const MessageFormat* format = find(channel, value);
  // Returns the table's own view, not one of `value`, so the result does not depend on how long
  // `s` lives.
  return format ? format->format : "text";
}

std::string messageDocument(std::string_view channel, const Settings& s, const ResDataSlice& alert) {
  const MessageFormat* format = find(channel, formatOf(s, channel));
  // A channel without any row in the table still sends something: the content as it came.
  return format ? format->build(s, alert) : alert.content;
}

std::vector<std::string> formatProblems(const Settings& s) {
  std::vector<std::string> problems;
  auto judge = [&problems](std::string_view channel, const std::string& key, const std::string& value) {
    if (!value.empty() && !find(channel, value))
      problems.push_back(fmt::format("{} \"{}\" is not a format: text or rich", key, value));
  };
  for (const FormatKey& key : kFormatKeys) {
    judge(key.channel, std::string(key.key), s.*(key.field));
    // The dot is part of the prefix: "ddFormat.db" is judged under "ddFormat", but a key such as
    // "ddFormatX" is not.
    for (const auto& [named, value] : s.named)
      if (named.rfind(std::string(key.key) + ".", 0) == 0) judge(key.channel, named, value);
  }
  return problems;
}

std::string documentText(const nlohmann::ordered_json& document) {
  // The indent of -1 writes one line, and `false` leaves non-ASCII characters unescaped. With
  // `replace`, invalid UTF-8 becomes U+FFFD; the library's default handler would throw.
  return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool levelShapes(const Settings& s, std::string_view channel) {
  return !s.mentionLevels.empty() || !s.messageTemplate.empty() || formatOf(s, channel) == "rich";
}
