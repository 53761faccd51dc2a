// The colour of a message by its level: the Feishu card header's colour,
// and the nearest of the WeCom robot's three markdown colours.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"

// The colour of a message of level `level` (compared without regard to
// letter case) under `levelColours`: its entries first, then the defaults
// (critical, error, 1 red; warning, 2 orange; info, 3 blue); green for a
// message holding only resolved alerts; grey for any other level.
std::string levelColour(const Settings& s, std::string_view level, bool resolved);

// The WeCom robot's colour for `colour`: red and carmine "warning", green
// "info", any other "comment".
std::string wecomRobotColour(std::string_view colour);

// The problems of `levelColours`: an entry that is not LEVEL:COLOUR, and a
// colour the Feishu card header does not know.
std::vector<std::string> levelColourProblems(std::string_view setting);
