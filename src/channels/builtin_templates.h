// The built-in message templates, the files templates/alert.mustache (a
// monitoring server's alert: its text unchanged) and
// templates/source.mustache (an Alertmanager or Grafana notification),
// built into the program.
#pragma once

#include <string_view>

extern const std::string_view kAlertTemplate;
extern const std::string_view kSourceTemplate;
