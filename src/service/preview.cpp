/*
 * Turns one document into messages and renders, for each message, what the destinations on its
 * route would get, without sending it. Both entry points take the same path: `previewMessages`
 * tells the kinds of document apart and decodes them, then `previewDeliveries` routes and formats
 * one message at a time. `answerPreview` works with the settings in force, while `runPreview`
 * loads its own from a file and installs nothing. Settings are passed down as arguments, so the
 * two cannot disturb each other.
 */
#include "service/preview.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "channels/channel_table.h"
#include "channels/destination.h"
#include "channels/message_formats.h"
#include "channels/message_template.h"
#include "channels/route.h"
#include "service/console.h"
#include "service/source_intake.h"

namespace {

using nlohmann::json;

// A chat document is shown as JSON, the others as their text.
json shownDocument(const PreviewDelivery& d) {
  // With exceptions off, text that is not JSON gives a discarded value instead of a throw.
  json parsed = json::parse(d.document, nullptr, false);
  // The mail and the script stay text even when they happen to parse: a mail reading "42" must not
  // turn into a number.
  if (d.channel == "mail" || d.channel == "alert_script" || parsed.is_discarded()) return d.document;
  return parsed;
}

bool readInput(const std::string& file, std::string* body, std::string* err) {
  if (file.empty() || file == "-") {
    body->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *err = fmt::format("cannot open {}", file);
    return false;
  }
  body->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The templates come last because they are read into the settings that the table has just
// produced.
bool settingsForPreview(const std::string& path, Settings* s, std::string* err) {
  SettingsTable table;
  if (!readConfig(path, &table, err)) return false;
  *s = settingsFromTable(table);
  return readMessageTemplates(s, err);
}

// `routeAlert` returns pointers to destinations, so `all` has to live until the loop is done.
std::vector<PreviewDelivery> deliveriesUnder(const Settings& s, const ResDataSlice& alert) {
  const std::vector<Destination> all = destinationsOf(s, channelTable());
  std::vector<PreviewDelivery> out;
  for (const Destination* to : routeAlert(alert, all, s.defaultRoute, Origin::Intake))
    out.push_back({std::string(to->channel->name), to->name,
                   messageDocument(to->channel->name, *to->settings, alertFor(*to, alert))});
  return out;
}

}  // namespace

// The kinds are tried from the most specific on. A body that is not JSON matches neither test and
// reaches `decodeAlert`, whose error then tells the caller what is wrong.
bool previewMessages(const Settings& s, std::string_view body, std::vector<ResDataSlice>* messages,
                     std::string* err) {
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_object() && doc.contains("alerts")) {
    const auto version = doc.find("version");
    // Only the text "1" counts: a version that is absent, "4" or the number 1 is read as
    // Alertmanager's.
    const bool grafana = version != doc.end() && version->is_string() && *version == "1";
    SourceNotificationInfo info;
    return readSourceNotification(body, sourceOptionsFor(s, grafana ? "grafana" : "alertmanager", ""),
                                  messages, &info, err);
  }
  // "content" wins over "text": a document with both is decoded as an alert.
  if (doc.is_object() && doc.contains("text") && !doc.contains("content")) {
    if (!doc["text"].is_string()) {
      *err = "\"text\" must be a text";
      return false;
    }
    ResDataSlice alert;
    alert.content = doc["text"].get<std::string>();
    messages->push_back(std::move(alert));
    return true;
  }
  ResDataSlice alert;
  if (!decodeAlert(body, &alert, err)) return false;
  messages->push_back(std::move(alert));
  return true;
}

// Makes the same choice of settings as the intake's `messagesOf`, so that the preview shows
// mentions just where a sent message has them.
std::vector<PreviewDelivery> previewDeliveries(const Settings& s, const ResDataSlice& alert) {
  // A source's message of resolved alerts alone is sent mentioning nobody.
  if (mentionsNobody(alert)) return deliveriesUnder(mentioningNobody(s), alert);
  return deliveriesUnder(s, alert);
}

HttpAnswer answerPreview(const HttpRequest& request, std::string_view) {
  std::vector<ResDataSlice> messages;
  std::string err;
  // One snapshot serves the whole answer, so a reload in between cannot mix old and new settings.
  const SettingsSnapshot s = currentSettings();
  if (!previewMessages(*s, request.body, &messages, &err)) return jsonAnswer(400, json{{"error", err}});
  json deliveries = json::array();
  for (const ResDataSlice& message : messages)
    for (const PreviewDelivery& d : previewDeliveries(*s, message))
      deliveries.push_back(
          {{"channel", d.channel}, {"destination", d.destination}, {"document", shownDocument(d)}});
  return jsonAnswer(200, json{{"deliveries", std::move(deliveries)}});
}

int runPreview(const std::string& file, const std::string& path) {
  std::string body, err;
  Settings s;
  std::vector<ResDataSlice> messages;
  // The steps stop at the first failure, whose reason is the one left in `err`.
  if (!readInput(file, &body, &err) || !settingsForPreview(path, &s, &err) ||
      !previewMessages(s, body, &messages, &err)) {
    fmt::print(stderr, "kestrix-msg: {}\n", err);
    return 1;
  }
  // A message whose route reaches no destination prints nothing, and the exit status is still 0.
  for (const ResDataSlice& message : messages)
    for (const PreviewDelivery& d : previewDeliveries(s, message))
      fmt::print("--- {}\n{}\n", destinationLabel(d.channel, d.destination), d.document);
  return 0;
}
