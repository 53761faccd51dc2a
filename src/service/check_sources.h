// What --check-config says of the alert sources' paths: the labels they read
// and whether a token and a signing secret are set (never the secrets).
#pragma once

#include <string>
#include <vector>

#include "core/settings.h"

// With any of the source settings set: one status line, and a problem for each label name that is no
// Prometheus label name.
void judgeSources(const Settings& s, std::vector<std::string>& status, std::vector<std::string>& problems);
