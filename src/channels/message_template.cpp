/*
 * Loads, checks and renders Mustache templates. readMessageTemplates must run first: it parses
 * each named file and keeps its text in the settings under its path. For an alert, templateTextFor
 * picks a stored text or a built-in one, and renderMessage fills it from a tree of variables built
 * out of the alert and, if there is one, its source message. Rendering opens no template file, so
 * an edited file has no effect until it is read into a settings object again.
 */
#include "channels/message_template.h"

#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <kainjow/mustache.hpp>

#include "channels/builtin_templates.h"
#include "channels/level_colours.h"
#include "channels/message_text.h"
#include "common/text.h"
#include "core/source_message.h"
#include "core/source_reader.h"

namespace {

namespace mu = kainjow::mustache;

// Mustache cannot walk the keys of an object, so each pair becomes an object of its own. A
// template writes {{#labels}}{{name}}={{value}} {{/labels}} to list them.
mu::list pairList(const LabelList& pairs) {
  mu::list out;
  for (const auto& [name, value] : pairs) {
    mu::object item{{"name", name}, {"value", value}};
    out.emplace_back(item);
  }
  return out;
}

// An empty text is absent, so that {{#x}} skips it.
void setIfAny(mu::data& data, const std::string& name, const std::string& value) {
  if (!value.empty()) data.set(name, value);
}

mu::data alertData(const SourceAlert& a) {
  mu::data data;
  data.set("status", a.status);
  data.set("labels", pairList(a.labels));
  data.set("annotations", pairList(a.annotations));
  data.set("alertname", std::string(labelValue(a.labels, "alertname")));
  setIfAny(data, "startsAt", localTimeText(a.startsAt));
  // A firing alert gets no endsAt even when the source gave one, so a template can use {{#endsAt}}
  // without testing the status.
  if (a.status != "firing") setIfAny(data, "endsAt", localTimeText(a.endsAt));
  setIfAny(data, "generatorURL", a.generatorURL);
  setIfAny(data, "fingerprint", a.fingerprint);
  setIfAny(data, "dashboardURL", a.dashboardURL);
  setIfAny(data, "panelURL", a.panelURL);
  setIfAny(data, "silenceURL", a.silenceURL);
  setIfAny(data, "valueString", a.valueString);
  return data;
}

mu::list alertList(const std::vector<SourceAlert>& alerts) {
  mu::list out;
  for (const SourceAlert& a : alerts) out.push_back(alertData(a));
  return out;
}

void addSource(mu::data& data, const SourceMessage& m) {
  data.set("source", m.source);
  data.set("title", sourceMessageTitle(m));
  data.set("status", m.status);
  data.set("firing", alertList(m.firing));
  // Not named "resolved", because variables() sets that name on the same object as a true or false
  // value, and one would overwrite the other.
  data.set("resolved_alerts", alertList(m.resolved));
  data.set("groupLabels", pairList(m.groupLabels));
  data.set("commonLabels", pairList(m.commonLabels));
  std::string_view name = labelValue(m.commonLabels, "alertname");
  // The alerts of a group may share no alertname; the name they were grouped by is then the next
  // choice.
  if (name.empty()) name = labelValue(m.groupLabels, "alertname");
  data.set("alertname", std::string(name));
  if (m.truncated > 0) data.set("truncated", std::to_string(m.truncated));
  setIfAny(data, "externalURL", m.externalURL);
}

std::string nowText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The reentrant form fills the caller's struct, so threads rendering at the same time do not
  // share a buffer.
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0: 125 and 0 print as 2025-01.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

mu::data variables(const Settings& s, const ResDataSlice& alert) {
  const bool resolved = resolvedOnly(alert);
  mu::data data;
  // Escape sequences are resolved before rendering, so a written \n in the content is a real line
  // break by the time the text is split into title and body.
  data.set("content", plainText(alert.content));
  data.set("toUser", alert.toUser);
  data.set("groups", alert.groups);
  data.set("level", alert.warnLevel);
  data.set("colour", levelColour(s, alert.warnLevel, resolved));
  data.set("resolved", resolved);
  data.set("time", nowText());
  if (alert.source) addSource(data, *alert.source);
  return data;
}

// The position at byte `offset` of `text`, as "line L, column C".
std::string positionText(const std::string& text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // UTF-8 continuation bytes (10xxxxxx) are skipped, so a two-byte "é" advances the column by
      // one.
      ++column;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

// The engine's message ends in " at OFFSET": the offset becomes a line and
// a column.
std::string parseError(const std::string& text, const std::string& message) {
  // Searched from the end, since the message may contain " at " earlier, for instance in a quoted
  // tag.
  const size_t at = message.rfind(" at ");
  size_t offset = 0;
  if (at != std::string::npos) {
    const char* first = message.data() + at + 4;
    const char* last = message.data() + message.size();
    // Anything left after the number means the tail was no offset; the message is then returned
    // whole.
    if (std::from_chars(first, last, offset).ptr == last)
      return positionText(text, offset) + ": " + message.substr(0, at);
  }
  return message;
}

bool readFile(const std::string& path, std::string* text, std::string* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = errnoText("open", errno);
    return false;
  }
  std::ostringstream all;
  // An empty file sets only the fail bit of `all`, so it is read as an empty text and not reported
  // as an error.
  all << in.rdbuf();
  if (in.bad()) {
    *err = "cannot be read";
    return false;
  }
  *text = all.str();
  return true;
}

bool readOne(const std::string& path, Settings* s, std::string* err) {
  // An empty path means no template is set. A path already stored is skipped, so destinations that
  // share a file read it once.
  if (path.empty() || s->messageTemplates.count(path)) return true;
  std::string text, why;
  if (!readFile(path, &text, &why) || !parseTemplate(text, &why)) {
    *err = fmt::format("message template {}: {}", path, why);
    return false;
  }
  // Stored only after it parsed, so a file that fails leaves no entry behind.
  s->messageTemplates[path] = std::move(text);
  return true;
}

}  // namespace

std::string templateTextFor(const Settings& s, const ResDataSlice& alert) {
  if (!s.messageTemplate.empty()) {
    auto it = s.messageTemplates.find(s.messageTemplate);
    // A path that was never read into the map falls through to the built-in template.
    if (it != s.messageTemplates.end()) return it->second;
  }
  return std::string(alert.source ? kSourceTemplate : kAlertTemplate);
}

std::string renderMessage(const Settings& s, const ResDataSlice& alert, const std::string& templateText) {
  mu::mustache engine(templateText);
  // The engine escapes for HTML by default and would turn "&" into "&amp;" in every format.
  engine.set_custom_escape([](const std::string& value) { return value; });
  if (!engine.is_valid()) return plainText(alert.content);
  std::string text = engine.render(variables(s, alert));
  // Rendering can raise an error of its own, so validity is tested again after it.
  if (!engine.is_valid()) return plainText(alert.content);
  // Removes one line feed only: "a\n\n" becomes "a\n".
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return validUtf8(text);
}

bool parseTemplate(const std::string& text, std::string* err) {
  mu::mustache engine(text);
  if (engine.is_valid()) return true;
  *err = parseError(text, engine.error_message());
  return false;
}

bool readMessageTemplates(Settings* s, std::string* err) {
  if (!readOne(s->messageTemplate, s, err)) return false;
  // readOne writes to messageTemplates, not to the map walked here, so the loop's iterators stay
  // valid. Files read before a failure stay stored.
  for (const auto& [key, value] : s->named) {
    std::string_view base, name;
    if (splitNamedKey(key, &base, &name) && base == "messageTemplate" && !readOne(value, s, err))
      return false;
  }
  return true;
}
