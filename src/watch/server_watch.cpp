#include "watch/server_watch.h"

#include <chrono>
#include <exception>

#include "common/log.h"
#include "common/metrics.h"
#include "core/alert.h"
#include "channels/channel_table.h"
#include "delivery/deliveries.h"
#include "delivery/silences.h"
#include "core/settings.h"
#include "watch/expiring_cache.h"

namespace {

constexpr std::chrono::seconds kMarkerExpiry(7200);
constexpr std::chrono::seconds kCleanupInterval(7200);
const std::string kMarker = "warnMsg";

// Sends the unreachable text once per marker lifetime. The look-up and the
// store are separate steps, so two checks running at once may both send.
void announceUnreachable(const WatchSeams& seams) {
  ExpiringCache& cache = seams.cache ? *seams.cache : cacheWarnMsg();
  if (cache.get(kMarker)) return;
  ResDataSlice alert;
  alert.content = kServerDownText;
  // A silenced outage sets no marker: once the silence ends, the next
  // check that finds the server down sends the text.
  if (heldBySilence(alert)) return;
  // Stored before any channel runs, so it holds even when every channel fails.
  cache.set(kMarker, kMarker);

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

void checkServerActive(const std::string& serverUrl, const WatchSeams& seams) {
  try {
    probeServer(serverUrl, seams);
  } catch (const std::exception& e) {
    logLine(e);
  } catch (...) {
    logLine("unknown error");
  }
}
