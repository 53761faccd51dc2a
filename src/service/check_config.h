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
};

// Judges a settings table as start-up reads it.
ConfigReport checkSettings(const SettingsTable& table);

// Reads `path` as start-up does and judges it; a file that cannot be
// opened or read is a problem of its own.
ConfigReport checkConfigFile(const std::string& path);

// The command: prints the report to standard output and returns 0 when
// there is no problem, 1 when there is.
int runCheckConfig(const std::string& path);
