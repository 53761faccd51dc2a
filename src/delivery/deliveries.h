// The road of an alert from the fan-out on, for the intake and the server
// watch alike: every channel is tried once; with `retryMinutes` on, the
// robots are paced and every delivery that failed for now is kept in
// "./spool/" and tried again until it is delivered, refused or given up.
// With it off, this is the fan-out alone, and nothing is created on disk.
#pragma once

#include <chrono>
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

// One destination's delivery of `alert` beside the alerts' road (a test
// send): a robot is paced as in the fan-out and, without allowance, is not
// called (the result says it was held back); nothing is kept for later or
// listed among the recent alerts.
ChannelResult deliverOnce(const Destination& to, const ResDataSlice& alert, HttpClient& client);

// How the intake's fan-out of one alert ended: whether the stop cut it
// short, and whether the stop left a delivery of it neither made nor kept
// where the next start finds it (its caller is then told to send it
// again).
struct IntakeDelivery {
  bool cutShort = false;
  bool lost = false;
};

// deliverAlert for the intake, with every channel of the table.
IntakeDelivery deliverIntakeAlert(const Settings& s, const ResDataSlice& alert, HttpClient& client);

// The reason of a channel that a fan-out cut short by the stop has not
// called.
inline constexpr std::string_view kStoppingReason = "not called: the service is stopping";

// True when the stop cut the fan-out of `results` short.
bool wasCutShort(const std::vector<ChannelResult>& results);

// The service's stop. stopRetries: no retry attempt starts any more; what
// waits stays in the spool for the next start. cutShortDeliveries: from the
// call on, a fan-out calls no further retried channel; the ones it has not
// reached are failed for now, not called, and with retries on kept in the
// spool for the next start. With retries on the alert script, which is
// never kept, is still run; with them off no channel is called. One line
// per fan-out names those passed over. finishRetries: after the
// fan-outs, waits until `deadline` at most for the retry sends under way
// to end and settle, then writes what memory holds to the spool once more
// (PendingStore::finishStop).
void stopRetries();
void cutShortDeliveries();
bool deliveriesCutShort();
void finishRetries(std::chrono::steady_clock::time_point deadline);

// Deliveries waiting for another attempt; 0 with retries off.
size_t pendingDeliveries();
// Those of the destination `destination` (empty: the default one) of
// `channel`.
size_t pendingDeliveriesOf(std::string_view channel, std::string_view destination);
