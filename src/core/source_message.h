// A message made from one notification of an alert source (Alertmanager,
// Grafana): the alerts of one notification that share groups and level.
// The source's reader makes it; the channels' formats and templates read
// it; the spool keeps it beside the message's text so that a retry renders
// the same document.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

using LabelList = std::vector<std::pair<std::string, std::string>>;  // sorted by name

// The value of the label `name`; empty when it is absent or `name` is.
std::string_view labelValue(const LabelList& labels, std::string_view name);

struct SourceAlert {
  std::string status;  // "firing" or "resolved"
  LabelList labels;
  LabelList annotations;
  std::string startsAt;  // as sent (RFC 3339); localTimeText() shows it
  std::string endsAt;    // as sent; a firing alert's is never shown
  std::string generatorURL;
  std::string fingerprint;
  // Grafana's, empty when absent.
  std::string dashboardURL;
  std::string panelURL;
  std::string silenceURL;
  std::string valueString;
};

struct SourceMessage {
  std::string source;    // "alertmanager" or "grafana"
  std::string status;    // "firing" while one alert of the message fires, else "resolved"
  std::string groupKey;  // the notification's group
  LabelList groupLabels;
  LabelList commonLabels;
  std::vector<SourceAlert> firing;
  std::vector<SourceAlert> resolved;
  long long truncated = 0;  // alerts the source left out
  std::string externalURL;
};

// "2026-12-18 10:00:00" in the process's time zone for an RFC 3339 time
// (fractions of a second, nanoseconds included, are dropped); empty for the
// zero time "0001-01-01T00:00:00Z" and for a text that is no such time.
std::string localTimeText(std::string_view rfc3339);
