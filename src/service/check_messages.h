// The settings check of message formats, colours and templates: a format
// other than text or rich, a colour the platform does not know, a template
// file that cannot be read or does not parse (its file and position), and
// one note when the WeCom robot's rich format meets mobile numbers to
// mention. Settings without any of them add nothing to the report.
#pragma once

#include "core/settings.h"

struct ConfigReport;

void judgeMessages(const Settings& s, ConfigReport& report);
