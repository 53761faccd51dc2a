// The alert script runner: the configured `warnScript` line run through
// bash with the alert's four values as separate arguments.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "channels/outcome.h"
#include "core/settings.h"

// How long a call waits for the script's outcome before it kills the child.
inline constexpr std::chrono::milliseconds warnScriptTimeout{std::chrono::seconds(120)};

// The most of each captured output stream that is kept in memory.
inline constexpr size_t warnScriptCaptureLimit = size_t{1} << 20;

// Runs `settings.warnScript` for one alert, logs the outcome and returns
// once it is known or warnScriptTimeout has passed: delivered when the
// script ended with status 0, refused otherwise (a script never runs twice
// for one alert).
Delivery goWarnScript(const std::string& content, const std::string& toUser, const std::string& groups,
                      const std::string& warnLevel, const Settings& s = *currentSettings());

// goWarnScript with its wait bounded by `timeout`.
Delivery goWarnScriptWithin(std::chrono::milliseconds timeout, const std::string& content,
                            const std::string& toUser, const std::string& groups,
                            const std::string& warnLevel, const Settings& s = *currentSettings());
