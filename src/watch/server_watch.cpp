#include "watch/server_watch.h"

#include <chrono>
#include <exception>
#include <memory>

#include "channels/channel_table.h"
#include "common/log.h"
#include "common/metrics.h"
#include "core/alert.h"
#include "core/settings.h"
#include "delivery/cluster_link.h"
#include "delivery/deliveries.h"
#include "delivery/silences.h"
#include "watch/expiring_cache.h"
#include "watch/outage_markers.h"

namespace {

constexpr std::chrono::seconds kMarkerExpiry(7200);
constexpr std::chrono::seconds kCleanupInterval(7200);
const std::string kMarker = "warnMsg";

// Sends the unreachable text once per marker lifetime: whoever takes the
// marker sends.
void announceUnreachable(const WatchSeams& seams) {
  MarkerStore& markers = seams.markers ? *seams.markers : outageMarkers();
  if (markers.held(kMarker)) return;
  ResDataSlice alert;
  alert.content = kServerDownText;
  // A silenced outage sets no marker: once the silence ends, the next
  // check that finds the server down sends the text.
  if (heldBySilence(alert)) return;
  // Taken before any channel runs, so it holds even when every channel
  // fails.
  if (!markers.take(kMarker)) return;

  const ChannelTable& channels = seams.channels ? *seams.channels : channelTable();
  const SettingsSnapshot current = seams.settings ? nullptr : currentSettings();
  const Settings& s = seams.settings ? *seams.settings : *current;
  HttpClient client = HttpClient::forAlert(s.httpProxyUrl, seams.alertOptions);
  deliverAlert(s, alert, client, channels, ScriptChannel::Exclude);
}

void probeServer(const std::string& serverUrl, const WatchSeams& seams) {
  logLine("-----------检查server服务是否正在运行---------");
  HttpClient client = HttpClient::direct(seams.probeOptions);
  HttpResult answer = client.probe(serverUrl + "/login/toLogin");
  recordServerReachable(answer.answered);
  if (!answer.answered) {
    logLine("访问server服务错误: ", answer.error);
    announceUnreachable(seams);
    return;
  }
  // Any status counts as reachable; the client hung up after the answer's
  // head, so its body is never read.
  logLine("-----------检查完成---------");
}

}  // namespace

ExpiringCache& cacheWarnMsg() {
  static ExpiringCache cache(kMarkerExpiry, kCleanupInterval);
  return cache;
}

MarkerStore& outageMarkers() {
  static const std::unique_ptr<MarkerStore> markers =
      clusterLink()
          ? std::unique_ptr<MarkerStore>(new DatabaseMarkers(*clusterLink(), cacheWarnMsg(), kMarkerExpiry,
                                                             [] { return clusterLink()->databaseNow(); }))
          : std::unique_ptr<MarkerStore>(new CachedMarkers(cacheWarnMsg()));
  return *markers;
}

void checkServerActive(const std::string& serverUrl, const WatchSeams& seams) {
  try {
    probeServer(serverUrl, seams);
  } catch (const std::exception& e) {
    logLine(e);
  } catch (...) {
    logLine("unknown error");
  }
}
