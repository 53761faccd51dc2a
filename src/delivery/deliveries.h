// The road of an alert from the fan-out on, for the intake and the server
// watch alike: every channel is tried once; with `retryMinutes` on, the
// robots are paced and every delivery that failed for now is kept in
// "./spool/" and tried again until it is delivered, refused or given up.
// With it off, this is the fan-out alone, and nothing is created on disk.
#pragma once

#include <cstddef>
#include <vector>

#include "channels/channel_table.h"
#include "core/settings.h"

// Reads the retry settings once, at start-up, before any alert arrives.
// Each one that is not a whole number is logged and taken as absent. With
// retries on, reads "./spool/" and starts the retries.
void startRetries(const Settings& s);

// The fan-out of `alert` through the channels; with retries on, paced, and
// each delivery that failed for now on disk before it returns.
std::vector<ChannelResult> deliverAlert(const ResDataSlice& alert, HttpClient& client,
                                        const ChannelTable& table = channelTable(),
                                        ScriptChannel script = ScriptChannel::Include);

// Deliveries waiting for another attempt; 0 with retries off.
size_t pendingDeliveries();
