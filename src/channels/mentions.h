// Who a robot's message mentions. Every setting here may also carry a
// destination's name; absent, each robot's document stays as it has always
// been (DingTalk mentions everyone, the WeCom robot sends markdown, Feishu
// mentions nobody).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"

// True when an alert of `warnLevel` is sent with mentions: `mentionLevels`
// is empty or lists the level.
bool mentionsAt(const Settings& s, std::string_view warnLevel);

// The items of a mention setting: split at ",", trimmed, empty ones
// dropped, each as jsonText inserts it between quotes.
std::vector<std::string> mentionItems(std::string_view setting);

// `items` as JSON strings separated by ",": "\"a\",\"b\"".
std::string jsonStrings(const std::vector<std::string>& items);
