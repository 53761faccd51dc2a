// The server watch: probes the monitoring server's login page and, when no
// answer comes, sends a fixed text through the chat and mail channels at
// most once in 7200 seconds.
#pragma once

#include <string>

#include "transport/http_client.h"

#include "channels/channel_table.h"

class ExpiringCache;
class MarkerStore;

// The process-wide alert-suppression cache: entries expire after 7200 s and
// are cleaned up every 7200 s. Created (and its clean-up thread started) by
// the first call, which process initialisation makes before start-up.
ExpiringCache& cacheWarnMsg();

// The process-wide markers of the outage alert, 7200 s each: those of the
// cluster's database when clusterLink() is set at the first call, falling
// back to cacheWarnMsg() while the database is away; else cacheWarnMsg()
// alone. The scheduled jobs make the first call, once the link is up.
MarkerStore& outageMarkers();

// The text sent when the monitoring server cannot be reached.
inline constexpr const char* kServerDownText = "检测到kestrix-server服务无法访问，请检查";

// What a check uses besides `serverUrl`. Every null member means the
// process-wide value; tests hand in their own.
struct WatchSeams {
  const ChannelTable* channels = nullptr;  // channelTable()
  const Settings* settings = nullptr;      // the settings in force, taken once per check
  MarkerStore* markers = nullptr;          // outageMarkers()
  HttpClientOptions probeOptions;          // the probe's client
  HttpClientOptions alertOptions;          // the alert's client
};

// Requests serverUrl + "/login/toLogin" once, directly and within 10 s,
// reading no further than the answer's head. Any answer counts as
// reachable; no answer sends kServerDownText through channels 1 to 5
// unless a marker says it was sent within the last 7200 s, or another
// relay takes the marker first.
// Catches and logs every error of its own and of the senders it calls.
void checkServerActive(const std::string& serverUrl, const WatchSeams& seams = {});
