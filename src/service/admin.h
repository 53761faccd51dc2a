// The admin port: liveness, readiness and metrics for the operator's
// monitoring, on a listener of its own beside the intake.
#pragma once

#include <string>
#include <string_view>

#include "core/settings.h"
#include "transport/http_server.h"

// The address of the admin port when adminAddress is empty.
inline constexpr const char* kDefaultAdminAddress = "127.0.0.1";

// Called once the intake listens; /-/ready answers 200 from then on, as
// long as the day's log file is open.
void markIntakeListening();

// The answer to one request: GET (or HEAD) /-/healthy, /-/ready and
// /metrics; 404 for everything else.
HttpAnswer adminAnswer(std::string_view method, std::string_view path);

// When adminPort is set, opens the admin listener on adminAddress and
// serves it on the I/O threads `io`. Logs the outcome; the intake serves
// whether or not the admin port could be opened.
void startAdminPort(const Settings& s, IoThreads& io);
