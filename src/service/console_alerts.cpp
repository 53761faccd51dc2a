#include "service/console_alerts.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "channels/destination.h"
#include "channels/robot_signing.h"
#include "common/text.h"
#include "common/version.h"
#include "core/settings.h"
#include "delivery/alert_history.h"
#include "delivery/cluster_link.h"
#include "delivery/deliveries.h"
#include "delivery/shared_history.h"
#include "service/test_send.h"

namespace {

using nlohmann::json;

constexpr size_t kDefaultLimit = 100;

// The process's start: the static data of the program is set up before
// main() runs.
const int64_t startedAt = epochMillis();

std::atomic<int64_t> settingsLoadedAt{startedAt};

// Guards the count of the active silences.
std::mutex silencesMutex;
std::function<size_t()> activeSilences;

size_t silenceCount() {
  std::lock_guard<std::mutex> lock(silencesMutex);
  return activeSilences ? activeSilences() : 0;
}

// The limit of a listing: absent or empty, the default; otherwise a whole
// number from 1 to the history's capacity.
bool readLimit(const std::string& text, size_t* limit) {
  if (text.empty()) {
    *limit = kDefaultLimit;
    return true;
  }
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, *limit);
  return ec == std::errc() && at == end && *limit >= 1 && *limit <= AlertHistory::kCapacity;
}

// In a cluster each alert names the relay that took it and each delivery
// the relay that sent it; a relay alone names none.
json deliveryJson(const HistoryDelivery& d, bool cluster) {
  json out = {{"kind", d.kind},
              {"name", d.name},
              {"outcome", historyOutcomeName(d.outcome)},
              {"attempts", d.attempts},
              {"reason", d.reason}};
  if (cluster) out["sentBy"] = d.sentBy;
  return out;
}

json entryJson(const HistoryEntry& e, bool cluster) {
  json deliveries = json::array();
  for (const HistoryDelivery& d : e.deliveries) deliveries.push_back(deliveryJson(d, cluster));
  json out = {{"id", e.id},
              {"received", localTimeText(e.received)},
              {"content", e.content},
              {"toUser", e.toUser},
              {"groups", e.groups},
              {"warnLevel", e.warnLevel},
              {"truncated", e.truncated},
              {"silencedBy", e.silencedBy.empty() ? json(nullptr) : json(e.silencedBy)},
              {"deliveries", std::move(deliveries)}};
  if (cluster) out["takenBy"] = e.takenBy;
  if (!e.source.empty()) {
    out["source"] = e.source;
    json labels = json::array();
    for (const LabelList& one : e.labels) {
      json object = json::object();
      for (const auto& [name, value] : one) object[name] = value;
      labels.push_back(std::move(object));
    }
    out["labels"] = std::move(labels);
  }
  return out;
}

void appendEntry(std::string& body, const HistoryEntry& entry, bool cluster) {
  if (body.back() != '[') body += ',';
  body += entryJson(entry, cluster).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The cluster's newest alerts; while its database is away, this relay's
// own, which it took and sent itself.
void appendClusterAlerts(std::string& body, ClusterLink& link, size_t limit) {
  std::vector<HistoryEntry> shared;
  std::string err;
  if (readSharedAlerts(link, limit, &shared, &err)) {
    for (const HistoryEntry& entry : shared) appendEntry(body, entry, true);
    return;
  }
  alertHistory().visitNewest(limit, [&body, &link](const HistoryEntry& entry) {
    HistoryEntry own = entry;
    own.takenBy = link.node();
    for (HistoryDelivery& d : own.deliveries) d.sentBy = link.node();
    appendEntry(body, own, true);
  });
}

using DestinationKey = std::pair<std::string, std::string>;

json destinationJson(const DestinationKey& key, bool on, const std::map<DestinationKey, LastOutcome>& last) {
  json d = {{"kind", key.first},
            {"name", key.second},
            {"on", on},
            {"pending", pendingDeliveriesOf(key.first, key.second)},
            {"lastOutcome", nullptr},
            {"lastAt", nullptr}};
  if (auto it = last.find(key); it != last.end()) {
    d["lastOutcome"] = historyOutcomeName(it->second.outcome);
    d["lastAt"] = localTimeText(it->second.at);
  }
  return d;
}

// The latest outcome of each destination: this relay's own, and in a
// cluster the others' too when the database answers.
std::map<DestinationKey, LastOutcome> lastOutcomes() {
  std::map<DestinationKey, LastOutcome> last = alertHistory().lastOutcomes();
  ClusterLink* link = clusterLink();
  std::map<DestinationKey, LastOutcome> shared;
  std::string err;
  if (!link || !readSharedLastOutcomes(*link, &shared, &err)) return last;
  for (const auto& [key, outcome] : shared) {
    auto it = last.find(key);
    if (it == last.end() || it->second.at < outcome.at) last[key] = outcome;
  }
  return last;
}

// The destinations the settings switch on, in calling order, then those
// that had an outcome but are on no more.
json destinationsJson() {
  const std::map<DestinationKey, LastOutcome> last = lastOutcomes();
  json out = json::array();
  std::set<DestinationKey> listed;
  for (const Destination& to : destinationsOf(*currentSettings(), channelTable())) {
    DestinationKey key{std::string(to.channel->name), to.name};
    out.push_back(destinationJson(key, true, last));
    listed.insert(std::move(key));
  }
  for (const auto& [key, outcome] : last)
    if (!listed.count(key)) out.push_back(destinationJson(key, false, last));
  return out;
}

// The destination a test send names with "kind" and "name" (both texts);
// none when it names none.
bool readTestChoice(const json& body, std::optional<DestinationChoice>* only, HttpAnswer* refusal) {
  const auto kind = body.find("kind");
  const auto name = body.find("name");
  if (kind == body.end() && name == body.end()) return true;
  if (kind == body.end() || !kind->is_string() || (name != body.end() && !name->is_string())) {
    *refusal = errorAnswer(400, "\"kind\" and \"name\" must be texts, \"kind\" given whenever \"name\" is");
    return false;
  }
  *only = DestinationChoice{kind->get<std::string>(), name == body.end() ? "" : name->get<std::string>()};
  return true;
}

// The text of a test send's body and the destination it names; false with
// the answer when it has no text.
bool readTestText(const HttpRequest& request, std::string* text, std::optional<DestinationChoice>* only,
                  HttpAnswer* refusal) {
  json body;
  std::string err;
  if (!readJsonObject(request, {"text", "kind", "name"}, &body, &err)) {
    *refusal = errorAnswer(400, err);
    return false;
  }
  const auto it = body.find("text");
  if (it == body.end() || !it->is_string()) {
    *refusal = errorAnswer(400, it == body.end() ? "\"text\" is missing" : "\"text\" must be a string");
    return false;
  }
  *text = it->get<std::string>();
  if (text->empty()) {
    *refusal = errorAnswer(400, "\"text\" is empty");
    return false;
  }
  return readTestChoice(body, only, refusal);
}

}  // namespace

HttpAnswer answerRecentAlerts(const HttpRequest& request, std::string_view) {
  size_t limit = 0;
  if (!readLimit(queryValue(request, "limit"), &limit))
    return errorAnswer(400,
                       fmt::format("limit must be a whole number from 1 to {}", AlertHistory::kCapacity));
  // Copied under the history's lock, written out after it: every alert
  // needs that lock. Written entry by entry: a listing holds its text once,
  // not as a document and its text besides.
  std::string body = "{\"alerts\":[";
  if (ClusterLink* link = clusterLink()) {
    appendClusterAlerts(body, *link, limit);
  } else {
    for (const HistoryEntry& entry : alertHistory().newest(limit)) appendEntry(body, entry, false);
  }
  body += "]}";
  return HttpAnswer{200, "application/json", std::move(body)};
}

HttpAnswer answerStatus(const HttpRequest&, std::string_view) {
  json status = {{"version", kestrixVersion()},
                 {"started", localTimeText(startedAt)},
                 {"settingsLoaded", localTimeText(settingsLoadedAt.load())},
                 {"pending", pendingDeliveries()},
                 {"silences", silenceCount()},
                 {"destinations", destinationsJson()}};
  // After the destinations, whose outcomes were just asked of the database.
  if (const ClusterLink* link = clusterLink()) {
    status["node"] = link->node();
    status["databaseUp"] = link->up();
  }
  return jsonAnswer(200, status);
}

HttpAnswer answerTestSend(const HttpRequest& request, std::string_view) {
  std::string text;
  std::optional<DestinationChoice> only;
  HttpAnswer refusal;
  if (!readTestText(request, &text, &only, &refusal)) return refusal;
  if (deliveriesCutShort()) return errorAnswer(503, "the service is stopping");
  const std::vector<TestSendResult> sent = testSendResults(text, channelTable(), only);
  if (only && sent.empty()) return errorAnswer(404, "no destination that is on has this kind and name");
  json results = json::array();
  for (const TestSendResult& r : sent) {
    const HistoryOutcome outcome = r.called ? historyOutcomeOf(r.delivery.outcome) : HistoryOutcome::HeldBack;
    results.push_back({{"kind", r.kind},
                       {"name", r.name},
                       {"outcome", historyOutcomeName(outcome)},
                       {"reason", r.delivery.reason}});
  }
  return jsonAnswer(200, json{{"results", std::move(results)}});
}

void setSettingsLoaded(int64_t epochMillis) { settingsLoadedAt.store(epochMillis); }

void setActiveSilences(std::function<size_t()> count) {
  std::lock_guard<std::mutex> lock(silencesMutex);
  activeSilences = std::move(count);
}

std::string localTimeText(int64_t epochMillis) {
  return rfc3339Local(static_cast<time_t>(epochMillis / 1000));
}
