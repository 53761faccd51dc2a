#include "delivery/deliveries.h"

#include <atomic>
#include <string>

#include "channels/destination.h"
#include "common/log.h"
#include "delivery/alert_history.h"
#include "delivery/cluster_link.h"
#include "delivery/database_spool.h"
#include "delivery/retry_spool.h"

namespace {

constexpr const char* kSpoolDirectory = "./spool";

// The retries of the process, when they are on. Set once by start-up before
// any alert arrives; lives as long as the process, since its threads do.
PendingStore* retries = nullptr;

// The store of the pending deliveries: the cluster's database when the
// relay has one, else the spool directory.
PendingStore* makePendingStore(const RetryPolicy& policy) {
  if (ClusterLink* link = clusterLink())
    return new DatabaseSpool(*link, SpoolDirectory(kSpoolDirectory), policy, channelTable());
  return new RetrySpool(SpoolDirectory(kSpoolDirectory), policy, channelTable());
}

// Set once the service is stopping and its fan-outs are cut short.
std::atomic<bool> cuttingShort{false};

// `pacing` with the stop in front: once fan-outs are cut short, no channel
// is called (with retries on, none that is retried: the others cannot be
// kept for later), and each one passed over is noted in `notReached`.
ChannelPacing withStop(ChannelPacing pacing, std::vector<std::string>* notReached) {
  auto begin = [pacing, notReached](const Destination& to) {
    if (cuttingShort.load() && (retries == nullptr || to.channel->retried)) {
      notReached->push_back(destinationLabel(to.channel->name, to.name));
      return false;
    }
    return !pacing.begin || pacing.begin(to);
  };
  return {begin, pacing.end};
}

// The destinations the stop passed over get its reason; one line names
// them.
void markNotReached(std::vector<ChannelResult>& results, const std::vector<std::string>& notReached) {
  if (notReached.empty()) return;
  for (ChannelResult& result : results)
    for (const std::string& label : notReached)
      if (!result.called && destinationLabel(result.name, result.destination) == label)
        result.delivery.reason = std::string(kStoppingReason);
  logLine(fmt::format("stopping: not called for this alert: {}", fmt::join(notReached, ", ")));
}

}  // namespace

void startRetries(const Settings& s) {
  std::vector<std::string> problems;
  const RetryPolicy policy = retryPolicyFromSettings(s, &problems);
  for (const std::string& problem : problems) logLine(problem);
  if (!policy.on()) {
    // Nothing reads the spool: its deliveries wait untouched for retries.
    if (const size_t left = SpoolDirectory(kSpoolDirectory).count(); left > 0)
      logFormat(
          "spool: %v pending deliveries left in %v/ are not sent: retries are off (retryMinutes is not set)",
          left, kSpoolDirectory);
    return;
  }
  retries = makePendingStore(policy);
  retries->start();
}

void followDestinations(const Settings& s) {
  if (!retries) return;
  retries->follow(s);
  std::vector<std::string> problems;
  const RetryPolicy policy = retryPolicyFromSettings(s, &problems);
  if (policy.on()) retries->setPolicy(policy);
}

namespace {

// deliverAlert, and whether every delivery not made is kept where the
// next start finds it, or the service is not stopping.
std::vector<ChannelResult> deliverAndKeep(const Settings& s, const ResDataSlice& alert, HttpClient& client,
                                          const ChannelTable& table, ScriptChannel script, bool* kept) {
  const std::string historyId = alertHistory().add(alert);
  std::vector<std::string> notReached;
  const ChannelPacing pacing = withStop(retries ? retries->pacing() : ChannelPacing{}, &notReached);
  std::vector<ChannelResult> results = fanOut(s, alert, client, table, script, pacing);
  markNotReached(results, notReached);
  alertHistory().recordFanOut(historyId, results);
  *kept = retries ? retries->keep(alert, results, historyId) : !wasCutShort(results);
  return results;
}

}  // namespace

std::vector<ChannelResult> deliverAlert(const Settings& s, const ResDataSlice& alert, HttpClient& client,
                                        const ChannelTable& table, ScriptChannel script) {
  bool kept = true;
  return deliverAndKeep(s, alert, client, table, script, &kept);
}

IntakeDelivery deliverIntakeAlert(const Settings& s, const ResDataSlice& alert, HttpClient& client) {
  bool kept = true;
  const std::vector<ChannelResult> results =
      deliverAndKeep(s, alert, client, channelTable(), ScriptChannel::Include, &kept);
  return {wasCutShort(results), !kept};
}

ChannelResult deliverOnce(const Destination& to, const ResDataSlice& alert, HttpClient& client) {
  const ChannelPacing pacing = retries ? retries->pacing() : ChannelPacing{};
  if (pacing.begin && !pacing.begin(to))
    return {
        to.channel->name, {Outcome::FailedForNow, "held back to keep the platform's rate"}, false, to.name};
  ChannelResult result{to.channel->name, sendGuarded(to, alert, client), true, to.name};
  if (pacing.end) pacing.end(to);
  return result;
}

bool wasCutShort(const std::vector<ChannelResult>& results) {
  for (const ChannelResult& result : results)
    if (!result.called && result.delivery.reason == kStoppingReason) return true;
  return false;
}

void stopRetries() {
  if (retries) retries->stop();
}

void cutShortDeliveries() { cuttingShort.store(true); }

bool deliveriesCutShort() { return cuttingShort.load(); }

void finishRetries(std::chrono::steady_clock::time_point deadline) {
  if (retries) retries->finishStop(deadline);
}

size_t pendingDeliveries() { return retries ? retries->pending() : 0; }

size_t pendingDeliveriesOf(std::string_view channel, std::string_view destination) {
  return retries ? retries->pendingOf(channel, destination) : 0;
}
