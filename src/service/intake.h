// The alert intake: decodes each posted alert, logs it and hands it to the
// configured channels.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/alert.h"
#include "core/settings.h"
#include "transport/http_server.h"

// Fan-outs that run at once at most; more alerts wait in the queue.
inline constexpr size_t kFanOutWorkers = 1024;

// Console requests (test sends) that run on the fan-out workers at once at
// most; one more is refused, never queued.
inline constexpr size_t kConsoleFanOuts = 4;

class IoThreads;

// Makes the fan-out workers ready; a worker start the system refuses is
// tried again on a timer of `io`. Called once by start-up, before the
// intake listens.
void openIntake(IoThreads& io);

// For the stop: fan-outs queued or running now, those that have ended
// since start-up, and those of them that the stop cut short.
size_t fanOutsInFlight();
size_t fanOutsEnded();
size_t fanOutsCutShort();

// Waits until no fan-out is queued or running, or `deadline` has come;
// returns whether none is.
bool awaitFanOuts(std::chrono::steady_clock::time_point deadline);

// The request handler registered for every path; it reads only the body.
// Decoding and the received-alert line happen on the calling (I/O) thread;
// when any channel is on, the channels run on a fan-out worker and the
// empty answer follows once every one of them has returned. Otherwise the
// answer is sent at once. While the service stops, an alert that is
// neither delivered nor kept, and every request after the fan-outs are cut
// short, get 503 instead.
void handler(HttpRequest request, Reply reply);

// One message of a source's notification on its way to the channels, with
// the settings it is sent with.
struct SourceFanOut {
  ResDataSlice alert;
  SettingsSnapshot settings;
};

// Runs the fan-out of each of `messages` on the workers, as the intake runs
// one alert's; `done` is called once every one has ended.
void fanOutMessages(std::vector<SourceFanOut> messages, std::function<void()> done);

// The intake's limits: the server's defaults, with the sources' paths
// judged from their heads (a missing token is refused before the body).
ServerLimits intakeLimits();

// Runs `answer` (which catches its own errors) on a fan-out worker that is free now, beside the alerts'
// fan-outs, and replies with what it returns. False, with the reason, and
// neither run nor replied, when kConsoleFanOuts such requests run already,
// no worker is free, or the workers are not made yet. The request's place
// is given back before the reply goes, so that the next request of a
// client that waits for each answer finds it free.
bool answerOnFreeWorker(std::function<HttpAnswer()> answer, Reply reply, std::string* why);

// Called for a request whose body is over the size limit, which is never
// decoded: logs it and counts it as a received alert in error.
void refuseLargeBody();
