// Merging: the texts waiting for one robot go out together, as many as fit
// in one message of that robot.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/settings.h"

struct MergedText {
  std::string text;  // the message's text
  size_t count = 0;  // how many of the texts, from the first, it holds
};

// The first texts of `texts` (oldest first) that fit together within
// `room` bytes as the chat documents insert text (jsonText): a first line
// "[N alerts]", then the N texts whole, separated by a blank line. One text
// alone goes as it is, without the first line, even when it does not fit;
// the channel then cuts it to its limit. Empty `texts` give nothing.
MergedText mergeTexts(const std::vector<std::string>& texts, size_t room);

// Of the alerts merged into one message, the level that decides its
// mentions: the first that mentions people, else the first.
std::string mergedLevel(const Settings& s, const std::vector<std::string>& levels);
