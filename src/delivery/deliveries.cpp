#include "delivery/deliveries.h"

#include <string>

#include "common/log.h"
#include "delivery/retry_spool.h"

namespace {

constexpr const char* kSpoolDirectory = "./spool";

// The retries of the process, when they are on. Set once by start-up before
// any alert arrives; lives as long as the process, since its threads do.
RetrySpool* retries = nullptr;

}  // namespace

void startRetries(const Settings& s) {
  std::vector<std::string> problems;
  const RetryPolicy policy = retryPolicyFromSettings(s, &problems);
  for (const std::string& problem : problems) logLine(problem);
  if (!policy.on()) return;
  retries = new RetrySpool(SpoolDirectory(kSpoolDirectory), policy, channelTable());
  retries->start();
}

std::vector<ChannelResult> deliverAlert(const ResDataSlice& alert, HttpClient& client,
                                        const ChannelTable& table, ScriptChannel script) {
  if (retries == nullptr) return fanOut(alert, client, table, script);
  std::vector<ChannelResult> results = fanOut(alert, client, table, script, retries->pacing());
  retries->keep(alert, results);
  return results;
}

size_t pendingDeliveries() { return retries ? retries->pending() : 0; }
