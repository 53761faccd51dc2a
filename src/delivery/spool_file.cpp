/*
 * Turns a SpoolRecord into one JSON object and back, and makes the file names and ids that go with
 * it. Decoding runs in stages: a size limit, a parse that keeps one level, a typed read of the
 * members into a local record, then checks of their values; the caller's record is assigned after
 * the last one. A source message travels as JSON text inside a string member, so it passes the
 * one-level parse and is unpacked by a second one. Exceptions of the JSON library are caught here
 * and become false with a reason.
 */
#include "delivery/spool_file.h"

#include <openssl/rand.h>

#include <cctype>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/settings.h"

namespace {

using nlohmann::json;

// Also the upper limit when the version is read, so a file of version 2 is refused as out of range
// before the comparison with this constant.
constexpr int kVersion = 1;
// Bounds that no record the service writes comes near.
constexpr size_t kChannelNameLimit = 32;
// Small enough for an int, which the decoder relies on when it narrows the count.
constexpr uint64_t kAttemptsLimit = 1'000'000;
constexpr uint64_t kTimeLimit = 253'402'300'800'000;  // the year 10000, in ms
constexpr size_t kHistoryIdLimit = 64;

// A channel name is part of the file name: lower-case letters and "_" only.
bool isChannelName(const std::string& name) {
  // The allowed set leaves out "/", "." and "-", so a channel read from a file can neither name
  // another folder nor blur the parts of a spool file name.
  if (name.empty() || name.size() > kChannelNameLimit) return false;
  for (char c : name)
    if (!(c >= 'a' && c <= 'z') && c != '_') return false;
  return true;
}

// On success `*out` points into `doc`, so it is valid only while `doc` lives unchanged. The type
// must match exactly: 1.0 or -1 does not pass where an unsigned number is asked for.
bool member(const json& doc, const char* key, json::value_t type, const json** out, std::string* err) {
  auto it = doc.find(key);
  if (it == doc.end()) {
    *err = fmt::format("\"{}\" is missing", key);
    return false;
  }
  if (it->type() != type) {
    *err = fmt::format("\"{}\" has the wrong type", key);
    return false;
  }
  *out = &*it;
  return true;
}

// A text member that records written before it existed lack: absent, it
// reads as empty.
bool optionalTextMember(const json& doc, const char* key, std::string* out, std::string* err) {
  // Absent, `*out` is not touched; it reads as empty because the callers pass a string that is
  // still empty.
  if (doc.find(key) == doc.end()) return true;
  const json* value;
  if (!member(doc, key, json::value_t::string, &value, err)) return false;
  *out = value->get<std::string>();
  return true;
}

bool textMember(const json& doc, const char* key, std::string* out, std::string* err) {
  const json* value;
  if (!member(doc, key, json::value_t::string, &value, err)) return false;
  *out = value->get<std::string>();
  return true;
}

// A whole number from 0 to `limit`: the parser makes every non-negative
// integer an unsigned one, and a negative or fractional one is refused.
bool numberMember(const json& doc, const char* key, uint64_t limit, uint64_t* out, std::string* err) {
  const json* value;
  if (!member(doc, key, json::value_t::number_unsigned, &value, err)) return false;
  *out = value->get<uint64_t>();
  if (*out > limit) {
    *err = fmt::format("\"{}\" is out of range", key);
    return false;
  }
  return true;
}

// Parses `text` as one object of plain values; nested values are dropped
// while parsing, so a file of deep nesting costs no memory.
bool parseObject(std::string_view text, json* doc, std::string* err) {
  // The outer object has depth 0 and its members depth 1, so whatever lies inside a member's own
  // object or array is dropped. The last argument of the parse turns exceptions off: malformed
  // text comes back as a discarded value, tested next.
  auto flat = [](int depth, json::parse_event_t, json&) { return depth <= 1; };
  *doc = json::parse(text.begin(), text.end(), flat, false);
  if (doc->is_discarded()) {
    *err = "not a JSON document";
    return false;
  }
  if (!doc->is_object()) {
    *err = "not a JSON object";
    return false;
  }
  return true;
}

// The recent alerts' ids are digits and "-".
// Letters, digits and - . _ : (a relay's name may be part of it).
bool isHistoryId(const std::string& id) {
  if (id.empty() || id.size() > kHistoryIdLimit) return false;
  // The cast is needed because isalnum is undefined for a negative char, which a byte above 0x7F
  // is where char is signed.
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' && c != ':')
      return false;
  return true;
}

// Matches what newDeliveryId makes, 16 bytes at two digits each, but takes upper-case digits as
// well.
bool isDeliveryId(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Writes a list of two-element arrays, such as [["a","1"],["a","2"]], which keeps the order and
// repeated names that an object would lose. Starting from an array makes an empty list "[]" rather
// than null, which pairsOf would refuse.
json pairsJson(const LabelList& pairs) {
  json out = json::array();
  for (const auto& [name, value] : pairs) out.push_back({name, value});
  return out;
}

// The keys must agree with alertsOf and kAlertTexts, which demand each of them: a key renamed or
// dropped on one side alone makes stored alerts unreadable.
json alertJson(const SourceAlert& a) {
  return {{"status", a.status},           {"labels", pairsJson(a.labels)},
          {"annotations", pairsJson(a.annotations)}, {"startsAt", a.startsAt},
          {"endsAt", a.endsAt},           {"generatorURL", a.generatorURL},
          {"fingerprint", a.fingerprint}, {"dashboardURL", a.dashboardURL},
          {"panelURL", a.panelURL},       {"silenceURL", a.silenceURL},
          {"valueString", a.valueString}};
}

json alertsJson(const std::vector<SourceAlert>& alerts) {
  json out = json::array();
  for (const SourceAlert& a : alerts) out.push_back(alertJson(a));
  return out;
}

std::string sourceText(const SourceMessage& m) {
  const json doc = {{"source", m.source},           {"status", m.status},
                    {"groupKey", m.groupKey},       {"groupLabels", pairsJson(m.groupLabels)},
                    {"commonLabels", pairsJson(m.commonLabels)}, {"firing", alertsJson(m.firing)},
                    {"resolved", alertsJson(m.resolved)},        {"truncated", m.truncated},
                    {"externalURL", m.externalURL}};
  // dump() throws when a string is not UTF-8; both callers run this inside a try block.
  return doc.dump();
}

// The readers of a stored source message: every member of its type, else
// the nlohmann exception that the caller turns into the reason.
LabelList pairsOf(const json& doc) {
  LabelList out;
  // Needed because a loop over a JSON object would quietly visit its values. A pair that is no
  // array, or is too short, makes at() throw instead.
  if (!doc.is_array()) throw std::runtime_error("a list is no array");
  for (const json& pair : doc)
    out.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  return out;
}

// The text members of a stored alert.
constexpr std::pair<const char*, std::string SourceAlert::*> kAlertTexts[] = {
    {"startsAt", &SourceAlert::startsAt},         {"endsAt", &SourceAlert::endsAt},
    {"generatorURL", &SourceAlert::generatorURL}, {"fingerprint", &SourceAlert::fingerprint},
    {"dashboardURL", &SourceAlert::dashboardURL}, {"panelURL", &SourceAlert::panelURL},
    {"silenceURL", &SourceAlert::silenceURL},     {"valueString", &SourceAlert::valueString}};

std::vector<SourceAlert> alertsOf(const json& doc) {
  std::vector<SourceAlert> out;
  if (!doc.is_array()) throw std::runtime_error("alerts are no array");
  for (const json& a : doc) {
    SourceAlert alert;
    alert.status = a.at("status").get<std::string>();
    alert.labels = pairsOf(a.at("labels"));
    alert.annotations = pairsOf(a.at("annotations"));
    for (auto [key, field] : kAlertTexts) alert.*field = a.at(key).get<std::string>();
    out.push_back(std::move(alert));
  }
  return out;
}

bool decodeSource(const std::string& text, std::shared_ptr<const SourceMessage>* out, std::string* err) {
  // Parsed in full, since alerts and labels are nested. Malformed text yields a discarded value,
  // which is no object and so leaves through the same catch as a missing member.
  const json doc = json::parse(text, nullptr, false);
  try {
    if (!doc.is_object()) throw std::runtime_error("not an object");
    auto m = std::make_shared<SourceMessage>();
    m->source = doc.at("source").get<std::string>();
    m->status = doc.at("status").get<std::string>();
    m->groupKey = doc.at("groupKey").get<std::string>();
    m->groupLabels = pairsOf(doc.at("groupLabels"));
    m->commonLabels = pairsOf(doc.at("commonLabels"));
    m->firing = alertsOf(doc.at("firing"));
    m->resolved = alertsOf(doc.at("resolved"));
    m->truncated = doc.at("truncated").get<long long>();
    m->externalURL = doc.at("externalURL").get<std::string>();
    *out = std::move(m);
    return true;
  } catch (const std::exception& e) {
    *err = std::string("\"source\" is no source message: ") + e.what();
    return false;
  }
}

}  // namespace

std::string spoolFileName(const SpoolRecord& record) {
  // With firstAttempt 5000, sequence 7, channel "feishu" and destination "ops" the name is
  // "0000000005000-000007-feishu.ops.json". The zero padding lets sorted names follow time, then
  // sequence, as long as the numbers fit their widths.
  const std::string name = record.destination.empty() ? "" : "." + record.destination;
  return fmt::format("{:013}-{:06}-{}{}.json", record.firstAttempt, record.sequence, record.channel, name);
}

std::string newDeliveryId() {
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) return {};
  std::string id;
  // Two digits per byte, so 0x0a gives "0a" and the id keeps its full length of 32.
  for (unsigned char byte : random) id += fmt::format("{:02x}", byte);
  return id;
}

bool encodeSpoolRecord(const SpoolRecord& record, std::string* out, std::string* err) {
  json doc = {
      {"version", kVersion},         {"channel", record.channel},   {"content", record.content},
      {"toUser", record.toUser},     {"attempts", record.attempts}, {"firstAttempt", record.firstAttempt},
      {"sequence", record.sequence},
  };
  // These members are left out when empty, not written as "": the decoder judges a member that is
  // present, and an empty historyId or id would make it refuse the whole file.
  if (!record.destination.empty()) doc["destination"] = record.destination;
  if (!record.warnLevel.empty()) doc["warnLevel"] = record.warnLevel;
  if (!record.historyId.empty()) doc["historyId"] = record.historyId;
  if (!record.id.empty()) doc["id"] = record.id;
  try {
    // Stored as a string, because the decoder's parse would drop the contents of a nested object.
    if (record.source) doc["source"] = sourceText(*record.source);
    *out = doc.dump();
  } catch (const json::exception& e) {
    *err = e.what();
    return false;
  }
  return true;
}

bool encodeSourceMessage(const SourceMessage& message, std::string* text, std::string* err) {
  try {
    *text = sourceText(message);
  } catch (const json::exception& e) {
    *err = e.what();
    return false;
  }
  return true;
}

bool decodeSourceMessage(const std::string& text, std::shared_ptr<const SourceMessage>* message,
                         std::string* err) {
  return decodeSource(text, message, err);
}

bool decodeSpoolRecord(std::string_view text, SpoolRecord* record, std::string* err) {
  if (text.size() > kSpoolFileLimit) {
    *err = "larger than any record";
    return false;
  }
  json doc;
  if (!parseObject(text, &doc, err)) return false;
  // Filled by the chain below, which stops at the first member that fails; nothing reads them
  // unless the whole chain has passed.
  uint64_t version, attempts, first, sequence;
  SpoolRecord r;
  if (!numberMember(doc, "version", kVersion, &version, err) ||
      !textMember(doc, "channel", &r.channel, err) || !textMember(doc, "content", &r.content, err) ||
      !textMember(doc, "toUser", &r.toUser, err) ||
      !numberMember(doc, "attempts", kAttemptsLimit, &attempts, err) ||
      !numberMember(doc, "firstAttempt", kTimeLimit, &first, err) ||
      !numberMember(doc, "sequence", UINT64_MAX, &sequence, err) ||
      !optionalTextMember(doc, "destination", &r.destination, err) ||
      !optionalTextMember(doc, "warnLevel", &r.warnLevel, err) ||
      !optionalTextMember(doc, "historyId", &r.historyId, err) || !optionalTextMember(doc, "id", &r.id, err))
    return false;
  // The range check let 0 and 1 through, so this refuses 0.
  if (version != kVersion) {
    *err = "unknown version";
    return false;
  }
  if (!isChannelName(r.channel)) {
    *err = "not a channel name";
    return false;
  }
  // The destination's name is part of the file name too.
  if (doc.contains("destination") && !validDestinationName(r.destination)) {
    *err = "not a destination's name";
    return false;
  }
  if (doc.contains("historyId") && !isHistoryId(r.historyId)) {
    *err = "not an alert's id";
    return false;
  }
  // The text is decoded only when the member is there: an absent one leaves `source` empty, which
  // is no JSON object, and the record's pointer must then stay null.
  std::string source;
  if (!optionalTextMember(doc, "source", &source, err) ||
      (doc.contains("source") && !decodeSource(source, &r.source, err)))
    return false;
  if (doc.contains("id") && !isDeliveryId(r.id)) {
    *err = "not a delivery's id";
    return false;
  }
  // Neither cast can lose anything, as both values were held to their limits when read.
  r.attempts = static_cast<int>(attempts);
  r.firstAttempt = static_cast<int64_t>(first);
  r.sequence = sequence;
  *record = std::move(r);
  return true;
}
