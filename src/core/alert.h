// The alert record the monitoring server posts, and its decoder.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct SourceMessage;  // core/source_message.h

struct ResDataSlice {
  std::string content;    // the alert text
  std::string toUser;     // recipient for WeCom application message and e-mail
  std::string groups;     // handed only to the alert script
  std::string warnLevel;  // handed only to the alert script
  // The alerts behind a message made from a source's notification
  // (Alertmanager, Grafana); null for the monitoring server's alerts.
  std::shared_ptr<const SourceMessage> source;
};

// Decodes one JSON alert document into `*alert`. Returns false with the
// description of the fault in `*err`.
bool decodeAlert(std::string_view body, ResDataSlice* alert, std::string* err);
