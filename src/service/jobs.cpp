#include "service/jobs.h"

#include <string>

#include "channels/channel_table.h"
#include "channels/destination.h"
#include "common/log.h"
#include "core/scheduler.h"
#include "delivery/cluster_link.h"
#include "watch/server_watch.h"
#include "watch/watch_leader.h"

namespace {

// On a relay of a cluster: which relay runs the server check. Null while
// the relay stands alone or runs no check; made once, at start-up.
WatchLeader* watchLeader = nullptr;

// A relay of a cluster that runs the check takes turns with the others:
// the one holding the lease checks.
void startWatchLeader(const Settings& s) {
  if (!clusterLink() || s.serverCheckTask == "no") return;
  watchLeader = new WatchLeader(clusterLink()->uri(), clusterLink()->node());
  std::string err;
  if (!watchLeader->start(&err))
    logLine("server watch: cannot start the thread that takes turns, this relay runs the server check:", err);
}

// One server check with the settings in force, taken once: its URL and the
// settings its outage alert goes out with. In a cluster, only on the relay
// whose turn it is, as the database confirms right now.
void checkWithSettingsInForce() {
  if (watchLeader && !watchLeader->confirm()) return;
  const SettingsSnapshot s = currentSettings();
  WatchSeams seams;
  seams.settings = s.get();
  checkServerActive(s->serverUrl, seams);
}

}  // namespace

void registerScheduledJobs(Scheduler& scheduler, const Settings& s) {
  // Both schedules are fixed and always parse; the results are not needed.
  std::string err;
  // serverCheckTask takes effect at the next start; each check reads the
  // rest of the settings in force.
  if (s.serverCheckTask != "no") scheduler.addFunc("@every 300s", checkWithSettingsInForce, &err);
  scheduler.addFunc(
      "@daily",
      [] {
        InitLog("./log/");
        DelHisLogFiles("./log/", "30");
      },
      &err);
}

void startScheduledJobs(const Settings& s) {
  // One scheduler for the life of the process.
  static Scheduler scheduler;
  // The markers are chosen now that the cluster's link, if any, is up.
  outageMarkers();
  startWatchLeader(s);
  registerScheduledJobs(scheduler, s);
  std::string err;
  if (!scheduler.start(&err)) logLine("scheduler: cannot start its thread, no scheduled job will run:", err);
}

std::string serverCheckProblem(const Settings& s) {
  if (s.serverCheckTask == "no" || !s.serverUrl.empty()) return {};
  const std::vector<Destination> all = destinationsOf(s, channelTable());
  if (!routeAlert(ResDataSlice{}, all, s.defaultRoute, Origin::ServerWatch).empty())
    return "serverUrl is missing while the server check runs: every check fails and sends the unreachable "
           "alert; set serverUrl, or serverCheckTask=no";
  return {};
}
