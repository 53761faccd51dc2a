// kestrix-msg --check-config: reads the settings file as start-up does and
// tells which channels and destinations are on and why, with their routes
// and mentions, then every problem it finds. Opens no port and sends
// nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"

struct ConfigReport {
  // What the settings switch on: one line per channel, then the intake,
  // the server check, the proxy and the admin port. Names keys, never
  // their secret values.
  std::vector<std::string> status;
  std::vector<std::string> problems;
  // The clusterDatabase that --check-config connects to: set when it
  // reads.
  std::string database;
};

// Judges a settings table as start-up reads it.
ConfigReport checkSettings(const SettingsTable& table);

// Whether the console of `s` is on and listens on an address that is not
// loopback.
bool consoleOnOtherHosts(const Settings& s);
// The warning that the console of `s` answers other hosts without a
// token; empty when it does not.
std::string openConsoleWarning(const Settings& s);

// Reads `path` as start-up does and judges it; a file that cannot be
// opened or read is a problem of its own.
ConfigReport checkConfigFile(const std::string& path);

// One status line on the cluster database of `uri`: reachable with the
// schema version it holds (0 before the first relay started) and this
// build's, or unreachable and why; never the password. A database that
// holds a later version than this build knows is a problem.
void probeClusterDatabase(const std::string& uri, ConfigReport& report);

// The command: connects to the cluster database when there is one, then
// prints the report to standard output and returns 0 when there is no
// problem, 1 when there is.
int runCheckConfig(const std::string& path);
