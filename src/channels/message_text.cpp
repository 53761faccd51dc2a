/*
 * Gives the formats an alert's words in two shapes. messageText renders the template and splits
 * the result into title and body, with level and colour beside them. textContent gives one string,
 * and renders only when a template is set.
 */
#include "channels/message_text.h"

#include <nlohmann/json.hpp>

#include "channels/json_post.h"
#include "channels/level_colours.h"
#include "channels/message_template.h"
#include "common/text.h"
#include "core/source_message.h"

// The JSON parser does the unescaping: the four bytes a\nb, with a written backslash, come back as
// "a", a line feed and "b".
std::string plainText(std::string_view content) {
  // jsonText always gives a valid JSON string's inside.
  return nlohmann::json::parse("\"" + jsonText(content) + "\"").get<std::string>();
}

bool resolvedOnly(const ResDataSlice& alert) {
  // A source message with both lists empty does not count as resolved.
  return alert.source && alert.source->firing.empty() && !alert.source->resolved.empty();
}

MessageText messageText(const Settings& s, const ResDataSlice& alert) {
  const std::string text = renderMessage(s, alert, templateTextFor(s, alert));
  MessageText m;
  const size_t lineEnd = text.find('\n');
  // Without a line feed, lineEnd is npos and the whole text is the first line.
  std::string first = text.substr(0, lineEnd);
  if (!first.empty() && first.back() == '\r') first.pop_back();
  std::string rest = lineEnd == std::string::npos ? std::string() : text.substr(lineEnd + 1);
  // Each format sets its title apart itself: blank lines under it go.
  const size_t bodyStart = rest.find_first_not_of("\r\n");
  rest.erase(0, bodyStart == std::string::npos ? rest.size() : bodyStart);
  if (first.size() > kTitleLimit) {
    // "…" takes three bytes in UTF-8, so at most 197 bytes of the line plus 3 keep to the limit of
    // 200.
    m.title = std::string(utf8Prefix(first, kTitleLimit - 3)) + "…";
    m.body = text;
  } else {
    m.title = std::move(first);
    m.body = std::move(rest);
  }
  m.level = alert.warnLevel;
  m.resolved = resolvedOnly(alert);
  m.colour = levelColour(s, alert.warnLevel, m.resolved);
  return m;
}

std::string textContent(const Settings& s, const ResDataSlice& alert) {
  if (s.messageTemplate.empty()) return alert.content;
  const std::string text = renderMessage(s, alert, templateTextFor(s, alert));
  // A backslash stands for itself: jsonText keeps "\\" as one.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}
