// The road of an alert from the fan-out on, for the intake and the server
// watch alike: every channel is tried once; with `retryMinutes` on, the
// robots are paced and every delivery that failed for now is kept in
// "./spool/" and tried again until it is delivered, refused or given up.
// With it off, this is the fan-out alone, and nothing is created on disk.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "channels/channel_table.h"
#include "core/settings.h"

// Reads the retry settings once, at start-up, before any alert arrives.
// Each one that is not a whole number is logged and taken as absent. With
// retries on, reads "./spool/" and starts the retries; with them off, one
// line counts the deliveries left in "./spool/", if any. The retry settings
// change only at the next start.
void startRetries(const Settings& s);

// After a reload, before `s` is installed: the retries follow the
// destinations of `s` (see RetrySpool::follow) and its retry settings.
void followDestinations(const Settings& s);

// The fan-out of `alert` through the channels with the settings `s`; with
// retries on, paced, and each delivery that failed for now on disk before
// it returns. The alert and its outcomes go to the recent alerts
// (alertHistory()).
std::vector<ChannelResult> deliverAlert(const Settings& s, const ResDataSlice& alert, HttpClient& client,
                                        const ChannelTable& table = channelTable(),
                                        ScriptChannel script = ScriptChannel::Include);

// The reason of a channel that a fan-out cut short by the stop has not
// called.
inline constexpr std::string_view kStoppingReason = "not called: the service is stopping";

// True when the stop cut the fan-out of `results` short.
bool wasCutShort(const std::vector<ChannelResult>& results);

// The service's stop. stopRetries: no retry attempt starts any more; what
// waits stays in the spool for the next start. cutShortDeliveries: from the
// call on, a fan-out calls no further channel; the ones it has not reached
// are failed for now, not called, and with retries on kept in the spool
// for the next start (the alert script never is). One line per fan-out
// names them.
void stopRetries();
void cutShortDeliveries();

// Deliveries waiting for another attempt; 0 with retries off.
size_t pendingDeliveries();
// Those of the destination `destination` (empty: the default one) of
// `channel`.
size_t pendingDeliveriesOf(std::string_view channel, std::string_view destination);
