// The settings read again while the service runs: on SIGHUP (the service
// manager's reload) and on POST /-/reload of the admin port. When the file
// reads and the settings check finds no problem in it, its settings are
// installed and apply from the next alert on, and one line says "settings
// reloaded"; otherwise one line says "settings not reloaded: " with the
// first problem, and the settings in force stay. The keys of
// kNextStartKeys keep their value until the next start: a reload that
// changes one logs "KEY changes at the next start" and applies the rest.
// One reload runs at a time.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "transport/http_server.h"

class IoThreads;

// What the process opens or starts once, at its start: the ports, and the
// server check, which runs with a thread of its own. The retry settings
// apply at a reload while retries stay on; switching them on or off waits
// for the next start too, since the spool and its threads start once.
inline constexpr std::array<std::string_view, 6> kNextStartKeys = {
    "msgPort", "adminPort", "adminAddress", "serverCheckTask", "clusterDatabase", "clusterNode"};

struct ReloadOutcome {
  bool reloaded = false;
  std::vector<std::string> problems;  // every problem found, when not reloaded
};

// Reads the settings file at `path` and installs its settings as above.
ReloadOutcome reloadSettings(const std::string& path);

// Catches SIGHUP from now on, on a loop of `io`; each one reloads the
// settings file on a thread of its own once reloads are open (one before
// is logged and has no effect). Lives as long as the process.
void watchReloadSignal(IoThreads& io);

// Start-up is done: the settings in force are those of the start, and the
// retries follow their destinations from now on.
void openReloads();

// POST /-/reload: 200 {"reloaded":true}, or 400 {"reloaded":false,
// "problems":["…"]}.
HttpAnswer reloadAnswer();
