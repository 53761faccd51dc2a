// The console's endpoints for what the relay did and does: the recent
// alerts with each destination's outcome, the service's status, and a
// test send through the running settings. Times are RFC 3339 with the
// local offset ("2026-12-16T20:00:00+08:00").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "service/console.h"

// GET /api/alerts?limit=N: the newest N alerts of the history (100 when N
// is absent or empty, at most 1000), {"alerts":[…]}; 400 for any other N.
// In a cluster they are the alerts of every relay, each with "takenBy" and
// each delivery with "sentBy"; while the database is away, this relay's.
HttpAnswer answerRecentAlerts(const HttpRequest& request, std::string_view id);

// GET /api/status: the version, the start, when the settings in force were
// read, the pending deliveries, the active silences and, per destination,
// whether it is on, its pending deliveries and its latest outcome. A
// destination that the settings no longer switch on but that had an
// outcome is listed as off. In a cluster also this relay's "node" and
// whether it reaches the database ("databaseUp"), and the latest outcomes
// are those of every relay.
HttpAnswer answerStatus(const HttpRequest& request, std::string_view id);

// POST /api/test-send {"text":"…"}: the text once to every destination the
// running settings switch on, as --test-send does, or with "kind" (and
// "name" for a named one) to that one alone (404 when it is not on), and
// {"results":[{"kind","name","outcome","reason"}]}. Waits for the network.
HttpAnswer answerTestSend(const HttpRequest& request, std::string_view id);

// When the settings in force were read, ms since the epoch; the start of
// the process until it is set. A reload sets it.
void setSettingsLoaded(int64_t epochMillis);

// What the status reports as the active silences; 0 until it is set.
void setActiveSilences(std::function<size_t()> count);

// `epochMillis` as RFC 3339 in the local time zone, to the second.
std::string localTimeText(int64_t epochMillis);
