// Placeholder until the script runner lands.
#include "channels/alert_script.h"
void goWarnScript(const std::string&, const std::string&, const std::string&, const std::string&) {}
