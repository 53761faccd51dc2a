// The preview: what the relay would send for one document, to each
// destination its route reaches, sending nothing. `kestrix-msg --preview
// [FILE]` prints it, and POST /api/preview of the console answers it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/alert.h"
#include "core/settings.h"
#include "transport/http_server.h"

// What one destination would be sent.
struct PreviewDelivery {
  std::string channel;      // the channel kind
  std::string destination;  // the destination's name; empty for the default one
  std::string document;     // as sent, signatures left out
};

// The messages a document makes under the settings `s`: an Alertmanager or
// Grafana notification (a document with "alerts"; Grafana's is version
// "1"), the console's test-send form ({"text": ...}), or the intake's
// alert. False, with why in `*err`, when it makes none.
bool previewMessages(const Settings& s, std::string_view body, std::vector<ResDataSlice>* messages,
                     std::string* err);

// What each destination of `s` that the route of `alert` reaches would be
// sent, in calling order.
std::vector<PreviewDelivery> previewDeliveries(const Settings& s, const ResDataSlice& alert);

// POST /api/preview: 200 {"deliveries":[{"channel","destination","document"}]}
// (the document as JSON for the chat kinds, as text for the mail and the
// alert script), or 400 with the reason.
HttpAnswer answerPreview(const HttpRequest& request, std::string_view);

// The command: reads the document from `file` (empty: standard input) and
// the settings file at `path` as start-up does, and prints for each
// delivery a line "--- DESTINATION" ("dingtalk", "db dingtalk") and the
// document. Exit status 0, or 1 with one line on standard error.
int runPreview(const std::string& file, const std::string& path);
