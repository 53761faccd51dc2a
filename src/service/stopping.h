// The service's run from the moment its intake listens, and its stop on
// SIGTERM (the service manager's stop, restart or package upgrade) or
// SIGINT:
//
// - the intake takes no new connection; connections already open are
//   still served, and every answer closes its connection;
// - no retry attempt starts any more; what waits stays in the spool;
// - the fan-outs in flight go on, for kStopCutShortAfter at most; then, or
//   at once on a second signal, each calls no further channel, and the
//   channels it has not reached are kept in the spool for the next start
//   when retries are on (the alert script, which cannot be kept, still
//   runs then); an alert that the cut leaves neither delivered nor kept,
//   and every request that comes after the cut, is answered 503;
// - once the fan-outs have ended and their answers are written, the retry
//   sends under way are waited for and settled, and what memory holds is
//   written to the spool once more;
// - then, and kStopEndAfter after the signal at the latest, one line tells
//   how many fan-outs finished, how many were cut short and how many were
//   still running, and the process ends with status 0.
//
// Both bounds stay below the unit's TimeoutStopSec (30 s). The I/O threads
// run until the end, so every answer given is written.
#pragma once

#include <chrono>

class HttpServer;
class IoThreads;

inline constexpr std::chrono::seconds kStopCutShortAfter{20};
inline constexpr std::chrono::seconds kStopEndAfter{25};

struct StopSignals;

// Catches SIGTERM and SIGINT from now on, on a loop of `io`. A signal that
// comes before serving begins stops the service as soon as it does. Lives
// as long as the process.
StopSignals& watchStopSignals(IoThreads& io);

// Serves `intake` until accepting fails lastingly (logs the failure and
// returns 1) or a stop signal comes (stops as above and returns 0).
int serveUntilStopped(HttpServer& intake, StopSignals& signals);
