// The reader of the alert sources' webhooks: Alertmanager's notification
// (version "4") and Grafana's (version "1", the same document with more
// members). Pure: a posted document in, the messages it makes out.
//
// The alerts of one notification that share groups and level become one
// message; a notification whose alerts differ there becomes one message per
// combination, in the order each first appears.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/alert.h"
#include "core/source_message.h"

// What the relay was told about how to read a source's alerts.
struct SourceOptions {
  std::string source = "alertmanager";  // "alertmanager" or "grafana"
  std::string pathGroups;               // the path's last segment; empty when none
  std::string groupsLabel;              // sourceGroupsLabel; empty: none
  std::string levelLabel = "severity";  // sourceLevelLabel
};

// One notification as read, before grouping.
struct SourceNotification {
  std::string version;
  std::string groupKey;
  std::string status;
  std::string receiver;
  std::string externalURL;
  LabelList groupLabels;
  LabelList commonLabels;
  LabelList commonAnnotations;
  long long truncated = 0;
  std::vector<SourceAlert> alerts;
};

// What a notification held, for its log line.
struct SourceNotificationInfo {
  std::string groupKey;
  size_t firing = 0;
  size_t resolved = 0;
};

// One message of a notification: its groups, its level and its alerts.
struct SourceGroup {
  std::string groups;
  std::string level;
  SourceMessage message;
};

// Reads `body`; false with a short reason naming the faulty member.
bool parseSourceNotification(std::string_view body, SourceNotification* out, std::string* err);

// The messages of `n`, grouped by groups and level.
std::vector<SourceGroup> groupSourceAlerts(const SourceNotification& n, const SourceOptions& options);

// The message's plain text (see README, "Alertmanager and Grafana").
std::string sourceMessageText(const SourceMessage& message);
// Its first line: "[FIRING:2] HighCPU", "[RESOLVED:1] HighCPU".
std::string sourceMessageTitle(const SourceMessage& message);

// The alert record of one message: its text, no recipient, its groups, its
// level and the message itself.
ResDataSlice sourceMessageSlice(const SourceGroup& group);

// The notification's identity for the duplicate check of a pair of
// Alertmanagers: its group, its status and each alert's fingerprint,
// status, start and end, as a hex SHA-256.
std::string notificationIdentity(const SourceNotification& n);

// The whole road from a posted document to its messages.
bool readSourceNotification(std::string_view body, const SourceOptions& options,
                            std::vector<ResDataSlice>* messages, SourceNotificationInfo* info,
                            std::string* err);

// True for a Prometheus label name: [a-zA-Z_][a-zA-Z0-9_]*.
bool validLabelName(std::string_view name);
