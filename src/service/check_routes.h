// The settings check of named destinations, routes and mentions: one line
// per named destination with its route and mentions (never a secret), and
// the problems of keys with names. A settings file without any of them
// adds nothing to the report.
#pragma once

#include <string>
#include <vector>

#include "core/settings.h"

struct ConfigReport;

void judgeRoutes(const SettingsTable& table, const Settings& s, ConfigReport& report);
