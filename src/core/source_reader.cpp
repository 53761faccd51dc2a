/*
 * Reads a posted alert notification and turns it into one alert record per combination of groups
 * and level. readSourceNotification() runs the whole path: parseSourceNotification() fills a
 * SourceNotification, groupSourceAlerts() splits its alerts, and sourceMessageSlice() renders each
 * group and attaches its message. The read functions share one convention, false with a reason in
 * `err`, and their && chains stop at the first fault. Label lists are sorted as they are read,
 * which isCommon() relies on. notificationIdentity() works on the same parsed notification but
 * stands outside this path.
 */
#include "core/source_reader.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

using json = nlohmann::json;

namespace {

// `value` as an object of strings into `*out`, sorted by name; null counts
// as absent.
bool readLabels(const json& parent, const char* member, bool required, LabelList* out, std::string* err,
                const std::string& where) {
  auto it = parent.find(member);
  if (it == parent.end() || it->is_null()) {
    if (!required) return true;
    *err = fmt::format("{}{}: missing", where, member);
    return false;
  }
  if (!it->is_object()) {
    *err = fmt::format("{}{}: not an object of strings", where, member);
    return false;
  }
  for (const auto& [name, value] : it->items()) {
    if (!value.is_string()) {
      *err = fmt::format("{}{}: not an object of strings", where, member);
      return false;
    }
    out->emplace_back(name, value.get<std::string>());
  }
  // Whole pairs are ordered, name first and then value, the order the binary search in isCommon()
  // needs.
  std::sort(out->begin(), out->end());
  return true;
}

// An optional string member; null counts as absent.
bool readString(const json& parent, const char* member, std::string* out, std::string* err,
                const std::string& where) {
  auto it = parent.find(member);
  if (it == parent.end() || it->is_null()) return true;
  if (!it->is_string()) {
    *err = fmt::format("{}{}: not a string", where, member);
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

// A required status that is absent is caught by the last check: readString() lets it pass with
// `*out` still empty, which is neither of the two words. When the status is optional only an
// absent member passes; a null one ends in the same refusal.
bool readStatus(const json& parent, bool required, std::string* out, std::string* err,
                const std::string& where) {
  if (!required && !parent.contains("status")) return true;
  if (!readString(parent, "status", out, err, where)) return false;
  if (*out == "firing" || *out == "resolved") return true;
  *err = fmt::format("{}status: neither \"firing\" nor \"resolved\"", where);
  return false;
}

// Faults are named by position, counted from 0: a third alert without labels gives
// "alerts[2].labels: missing".
bool readAlert(const json& value, size_t index, SourceAlert* alert, std::string* err) {
  const std::string where = fmt::format("alerts[{}].", index);
  if (!value.is_object()) {
    *err = fmt::format("alerts[{}]: not an object", index);
    return false;
  }
  return readStatus(value, true, &alert->status, err, where) &&
         readLabels(value, "labels", true, &alert->labels, err, where) &&
         readLabels(value, "annotations", false, &alert->annotations, err, where) &&
         readString(value, "startsAt", &alert->startsAt, err, where) &&
         readString(value, "endsAt", &alert->endsAt, err, where) &&
         readString(value, "generatorURL", &alert->generatorURL, err, where) &&
         readString(value, "fingerprint", &alert->fingerprint, err, where) &&
         readString(value, "dashboardURL", &alert->dashboardURL, err, where) &&
         readString(value, "panelURL", &alert->panelURL, err, where) &&
         readString(value, "silenceURL", &alert->silenceURL, err, where) &&
         readString(value, "valueString", &alert->valueString, err, where);
}

bool readTruncated(const json& doc, long long* out, std::string* err) {
  auto it = doc.find("truncatedAlerts");
  if (it == doc.end() || it->is_null()) return true;
  // Only numbers written as integers pass, so 3.0 is refused like a string is.
  if (!it->is_number_integer() || it->get<long long>() < 0) {
    *err = "truncatedAlerts: not a whole number";
    return false;
  }
  *out = it->get<long long>();
  return true;
}

bool readAlerts(const json& doc, std::vector<SourceAlert>* alerts, std::string* err) {
  auto it = doc.find("alerts");
  if (it == doc.end() || !it->is_array()) {
    *err = "alerts: missing or not an array";
    return false;
  }
  // Sized up front so that readAlert() fills each element in place. After a fault the list still
  // has its full length with some alerts unread, so the result is of use only when true is
  // returned. An empty array is accepted and leads to no messages.
  alerts->resize(it->size());
  for (size_t i = 0; i < it->size(); ++i)
    if (!readAlert((*it)[i], i, &(*alerts)[i], err)) return false;
  return true;
}

// Name and value must both match, so a label whose value differs from the common one still shows
// on the alert's own line.
bool isCommon(const LabelList& common, const std::pair<std::string, std::string>& label) {
  return std::binary_search(common.begin(), common.end(), label);
}

// "summary", else "description", else the alert's name.
std::string_view alertTitle(const SourceAlert& alert) {
  for (const char* name : {"summary", "description"}) {
    std::string_view value = labelValue(alert.annotations, name);
    if (!value.empty()) return value;
  }
  return labelValue(alert.labels, "alertname");
}

// One alert: "- TITLE name=value … since TIME", then its link.
void appendAlert(std::string& out, const SourceAlert& alert, const LabelList& common) {
  out.append("- ").append(alertTitle(alert));
  for (const auto& label : alert.labels) {
    if (isCommon(common, label)) continue;
    out.append(" ").append(label.first).append("=").append(label.second);
  }
  const bool firing = alert.status == "firing";
  // A firing alert shows its start, a resolved one its end. A missing or zero time comes back
  // empty, and the words "since" or "ended" are then left out with it.
  const std::string when = localTimeText(firing ? alert.startsAt : alert.endsAt);
  if (!when.empty()) out.append(firing ? " since " : " ended ").append(when);
  out.append("\n");
  if (!alert.generatorURL.empty()) out.append("  ").append(alert.generatorURL).append("\n");
}

// Group labels add their values without the names, in name order: two firing alerts grouped by
// alertname=HighCPU and severity=page give "[FIRING:2] HighCPU page".
std::string headLine(std::string_view status, size_t count, const LabelList& groupLabels) {
  std::string line = fmt::format("[{}:{}]", status, count);
  for (const auto& label : groupLabels) line.append(" ").append(label.second);
  return line;
}

std::string hexOf(const unsigned char* bytes, unsigned size) {
  std::string out;
  // Two digits per byte with the leading zero kept: 10 becomes "0a", so the length is always twice
  // `size`.
  for (unsigned i = 0; i < size; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

}  // namespace

bool parseSourceNotification(std::string_view body, SourceNotification* out, std::string* err) {
  // The last argument turns exceptions off: malformed text comes back as a discarded value, which
  // the next check turns into an error.
  const json doc = json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    *err = "body: not a JSON object";
    return false;
  }
  const std::string top;
  // Of the top-level members only "alerts" has to be present; the others may be absent and keep
  // their defaults.
  return readString(doc, "version", &out->version, err, top) &&
         readString(doc, "groupKey", &out->groupKey, err, top) &&
         readStatus(doc, false, &out->status, err, top) &&
         readString(doc, "receiver", &out->receiver, err, top) &&
         readString(doc, "externalURL", &out->externalURL, err, top) &&
         readLabels(doc, "groupLabels", false, &out->groupLabels, err, top) &&
         readLabels(doc, "commonLabels", false, &out->commonLabels, err, top) &&
         readLabels(doc, "commonAnnotations", false, &out->commonAnnotations, err, top) &&
         readTruncated(doc, &out->truncated, err) && readAlerts(doc, &out->alerts, err);
}

// Alerts with the same groups and the levels critical, warning, critical give two messages:
// critical with two alerts, then warning with one. New groups go to the end and are searched from
// the front, which keeps the order of first appearance.
std::vector<SourceGroup> groupSourceAlerts(const SourceNotification& n, const SourceOptions& options) {
  std::vector<SourceGroup> groups;
  for (const SourceAlert& alert : n.alerts) {
    // Groups from the path apply to every alert, so that only the level can split the
    // notification. Without them each alert's own label decides, and alerts lacking it share the
    // empty groups.
    const std::string groupsOf = options.pathGroups.empty()
                                     ? std::string(labelValue(alert.labels, options.groupsLabel))
                                     : options.pathGroups;
    const std::string level(labelValue(alert.labels, options.levelLabel));
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const SourceGroup& g) { return g.groups == groupsOf && g.level == level; });
    if (it == groups.end()) {
      SourceGroup g{groupsOf, level, {}};
      g.message.source = options.source;
      g.message.groupKey = n.groupKey;
      g.message.groupLabels = n.groupLabels;
      g.message.commonLabels = n.commonLabels;
      g.message.externalURL = n.externalURL;
      // The count is for the whole notification, so only the first message carries it; repeated in
      // each, the same left-out alerts would be reported several times.
      g.message.truncated = groups.empty() ? n.truncated : 0;
      groups.push_back(std::move(g));
      // The search ended at end() and push_back() may have moved the elements, so the iterator is
      // taken anew before the alert is stored through it.
      it = groups.end() - 1;
    }
    (alert.status == "firing" ? it->message.firing : it->message.resolved).push_back(alert);
  }
  // Derived from the message's own alerts and not from n.status, since a split can leave one
  // message with resolved alerts only while another still fires.
  for (SourceGroup& g : groups) g.message.status = g.message.firing.empty() ? "resolved" : "firing";
  return groups;
}

// With alerts of both kinds the title counts the firing ones only.
std::string sourceMessageTitle(const SourceMessage& m) {
  return m.firing.empty() ? headLine("RESOLVED", m.resolved.size(), m.groupLabels)
                          : headLine("FIRING", m.firing.size(), m.groupLabels);
}

std::string sourceMessageText(const SourceMessage& m) {
  std::string out;
  if (!m.firing.empty()) {
    out.append(sourceMessageTitle(m)).append("\n");
    for (const SourceAlert& alert : m.firing) appendAlert(out, alert, m.commonLabels);
  }
  if (!m.resolved.empty()) {
    // After a firing part the group labels already stand in the first line, so this heading
    // carries only the count.
    out.append(m.firing.empty() ? sourceMessageTitle(m) : fmt::format("[RESOLVED:{}]", m.resolved.size()))
        .append("\n");
    for (const SourceAlert& alert : m.resolved) appendAlert(out, alert, m.commonLabels);
  }
  if (m.truncated != 0) out.append(fmt::format("and {} more\n", m.truncated));
  // Drops the final newline. The test matters because a message with no alerts and nothing
  // truncated leaves `out` empty, where pop_back() is undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

ResDataSlice sourceMessageSlice(const SourceGroup& group) {
  ResDataSlice slice;
  slice.content = sourceMessageText(group.message);
  slice.groups = group.groups;
  slice.warnLevel = group.level;
  // The slice gets its own copy of the message, so it does not depend on `group` staying alive.
  slice.source = std::make_shared<const SourceMessage>(group.message);
  return slice;
}

std::string notificationIdentity(const SourceNotification& n) {
  // Each alert is serialised as a JSON array, whose quoting keeps neighbouring fields apart:
  // "ab","c" and "a","bc" give different texts.
  std::vector<std::string> alerts;
  for (const SourceAlert& a : n.alerts)
    alerts.push_back(json::array({a.fingerprint, a.status, a.startsAt, a.endsAt}).dump());
  // Sorting makes the digest independent of the order in which the alerts were sent.
  std::sort(alerts.begin(), alerts.end());
  const std::string text = json::array({n.groupKey, n.status, alerts}).dump();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return hexOf(digest, size);
}

bool readSourceNotification(std::string_view body, const SourceOptions& options,
                            std::vector<ResDataSlice>* messages, SourceNotificationInfo* info,
                            std::string* err) {
  SourceNotification n;
  // `info` and `messages` are touched only once the document has been read in full. After that the
  // counts are added to and the messages appended, so a caller that reuses either one keeps the
  // earlier contents.
  if (!parseSourceNotification(body, &n, err)) return false;
  info->groupKey = n.groupKey;
  for (const SourceAlert& a : n.alerts) ++(a.status == "firing" ? info->firing : info->resolved);
  for (const SourceGroup& g : groupSourceAlerts(n, options)) messages->push_back(sourceMessageSlice(g));
  return true;
}

bool validLabelName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    // A digit is accepted anywhere but in first place: "cpu0" passes and "0cpu" does not.
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}
