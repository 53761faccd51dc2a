// The alert script runner.
#pragma once

#include <string>

void goWarnScript(const std::string& content, const std::string& toUser, const std::string& groups,
                  const std::string& warnLevel);
