/*
 * Answers the console's requests to add, list and end silences, and keeps none itself: the
 * `Silences` store passed in holds them. A new silence is read field by field from the JSON body,
 * and the first problem found becomes the 400 answer, so the store is touched only with a complete
 * silence. Changes that the store cannot keep are logged and answered as server errors, with a
 * status that depends on whether the store is shared. Listing turns active and recently ended
 * silences into JSON with the same function.
 */
#include "service/silences_api.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "channels/route.h"
#include "common/log.h"
#include "common/text.h"
#include "core/source_reader.h"
#include "service/console.h"

namespace {

using nlohmann::json;

constexpr long kLongestMinutes = 10080;  // a week
constexpr size_t kLongestMaker = 256;    // bytes of "createdBy"
// The longest comment and the longest matcher: every alert is matched
// against every silence, and the file of silences stays small.
constexpr size_t kLongestText = 1024;
// The active silences at most.
constexpr size_t kMostSilences = 1000;

// The text `key` of `body`, empty when absent.
bool readText(const json& body, const char* key, std::string* out, std::string* err) {
  // An absent key is no error and leaves `*out` as it was; a key set to null is not a text and is
  // refused.
  const auto it = body.find(key);
  if (it == body.end()) return true;
  if (!it->is_string()) {
    *err = fmt::format("\"{}\" must be a text", key);
    return false;
  }
  *out = it->get<std::string>();
  // The length is counted in bytes, so a comment in Chinese reaches the limit after about 340
  // characters.
  if (out->size() <= kLongestText) return true;
  *err = fmt::format("\"{}\" is longer than 1 KiB", key);
  return false;
}

// Reads the required "minutes". 30 and 30.0 both give 30; 1.5, "30", 0 and 10081 are refused with
// the same text.
bool readMinutes(const json& body, long* minutes, std::string* err) {
  const std::string wrong = fmt::format("\"minutes\" must be a whole number from 1 to {}", kLongestMinutes);
  const auto it = body.find("minutes");
  if (it == body.end()) {
    *err = wrong;
    return false;
  }
  const bool whole = it->is_number_integer() ||
                     (it->is_number_float() && std::trunc(it->get<double>()) == it->get<double>());
  // The range is judged on the double, before the cast: a number such as 1e300 is whole, and
  // casting it to long would be undefined.
  const double value = it->is_number() ? it->get<double>() : 0;
  if (!whole || value < 1 || value > kLongestMinutes) {
    *err = wrong;
    return false;
  }
  *minutes = static_cast<long>(value);
  return true;
}

// A list that is set must name something: "," lists nothing.
bool namesSomething(std::string_view text, const char* key, std::string* err) {
  // An empty or blank text passes as not set; whether any matcher is set at all is judged later,
  // in `readSilence`.
  if (trimWhiteSpace(text).empty() || !silenceList(text).empty()) return true;
  *err = fmt::format("\"{}\" names nothing", key);
  return false;
}

// The optional "labels": an object of label names to texts.
bool readLabels(const json& body, LabelList* out, std::string* err) {
  const auto it = body.find("labels");
  if (it == body.end()) return true;
  if (!it->is_object()) {
    *err = "\"labels\" must be an object of label names to texts";
    return false;
  }
  // Labels read before a bad one stay in `*out`; the caller gives up the whole silence then, so
  // they are not used.
  for (const auto& [name, value] : it->items()) {
    if (!validLabelName(name) || !value.is_string()) {
      *err = "\"labels\" must be an object of label names to texts";
      return false;
    }
    out->emplace_back(name, value.get<std::string>());
  }
  return true;
}

// Fills `*s` and `*minutes` from the request. On false both may be half filled and must not be
// used; `*err` names the first problem, in the order of the checks below.
bool readSilence(const HttpRequest& request, Silence* s, long* minutes, std::string* err) {
  json body;
  if (!readJsonObject(request, {"groups", "levels", "contains", "labels", "minutes", "comment", "createdBy"},
                      &body, err))
    return false;
  if (!readText(body, "groups", &s->groups, err) || !readText(body, "levels", &s->levels, err) ||
      !readText(body, "contains", &s->contains, err) || !readText(body, "comment", &s->comment, err) ||
      !readText(body, "createdBy", &s->createdBy, err) || !readLabels(body, &s->labels, err) ||
      !readMinutes(body, minutes, err))
    return false;
  // `readText` has let through up to 1024 bytes; the maker's name has this tighter limit on top.
  if (s->createdBy.size() > kLongestMaker) {
    *err = fmt::format("\"createdBy\" is longer than {} bytes", kLongestMaker);
    return false;
  }
  // Runs before the matcher test, so that groups set to "," get an error naming "groups" rather
  // than the general one.
  if (!namesSomething(s->groups, "groups", err) || !namesSomething(s->levels, "levels", err)) return false;
  // A comment and a duration alone make no silence: something must say which alerts it holds.
  if (setsAnyMatcher(*s)) return true;
  *err =
      "one of \"groups\", \"levels\" and \"contains\" is required and must not be empty, unless \"labels\" "
      "names a label";
  return false;
}

// Who made it and when appear when known: a silence added without a
// name, or read from an older file, has none.
json silenceJson(const Silence& s) {
  json out{{"id", s.id},
           {"groups", s.groups},
           {"levels", s.levels},
           {"contains", s.contains},
           {"until", rfc3339Local(std::chrono::system_clock::to_time_t(s.until))},
           {"comment", s.comment}};
  if (!s.createdBy.empty()) out["createdBy"] = s.createdBy;
  // A time of zero since the epoch stands for "not known"; without this test it would be shown as
  // a date in 1970.
  if (s.created.time_since_epoch().count() != 0)
    out["created"] = rfc3339Local(std::chrono::system_clock::to_time_t(s.created));
  if (!s.labels.empty()) {
    json labels = json::object();
    for (const auto& [name, value] : s.labels) labels[name] = value;
    out["labels"] = std::move(labels);
  }
  return out;
}

json silencesJson(const std::vector<Silence>& silences) {
  // Made as an array from the start, so that no silences give [] and not null.
  json list = json::array();
  for (const Silence& s : silences) list.push_back(silenceJson(s));
  return list;
}

// A file that cannot be written is the relay's own fault; a shared
// database that is away makes the service unavailable for now.
unsigned failedChangeStatus(const Silences& store) { return store.shared() ? 503 : 500; }

}  // namespace

HttpAnswer addSilence(const HttpRequest& request, Silences& store) {
  Silence silence;
  long minutes = 0;
  std::string err;
  if (!readSilence(request, &silence, &minutes, &err)) return errorAnswer(400, err);
  // Only active silences count towards the limit: with 999 active one more is taken, with 1000 the
  // answer is 409 until one ends or runs out.
  if (store.active().size() >= kMostSilences)
    return errorAnswer(
        409, fmt::format("{} silences are active, the most there may be: end one first", kMostSilences));
  // The silence goes in by pointer since the store completes it: the ID and the end time used
  // below are not set by `readSilence`.
  if (!store.add(&silence, std::chrono::minutes(minutes), &err)) {
    logLine("silence not kept:", err);
    return errorAnswer(failedChangeStatus(store), "silence not kept: " + err);
  }
  // The comment is free text from the request, so it passes through `loggableText` before it
  // reaches the log.
  logLine(fmt::format("silence {} added until {}: {}", silence.id,
                      rfc3339Local(std::chrono::system_clock::to_time_t(silence.until)),
                      loggableText(silence.comment)));
  return jsonAnswer(201, json{{"id", silence.id}});
}

// The two lists come from two separate calls to the store, so a silence that ends between them can
// appear in both.
HttpAnswer listSilences(const Silences& store) {
  return jsonAnswer(
      200, json{{"silences", silencesJson(store.active())}, {"ended", silencesJson(store.recentlyEnded())}});
}

HttpAnswer endSilence(std::string_view id, Silences& store) {
  std::string err;
  // The first two cases return; only `NotWritten` leaves the switch, for the log line and the
  // error answer below it.
  switch (store.end(std::string(id), &err)) {
    case Silences::End::Ended: logLine("silence ended:", id); return HttpAnswer{204, "", ""};
    case Silences::End::Unknown: return errorAnswer(404, "no active silence has this ID");
    case Silences::End::NotWritten: break;
  }
  logLine("silence not ended:", err);
  return errorAnswer(failedChangeStatus(store), "silence not ended: " + err);
}
