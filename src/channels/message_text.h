// What a message says, apart from any platform's document: the text an
// alert renders to (through its template), split into a title (the first
// line) and a body (the rest), with its level's colour.
#pragma once

#include <string>
#include <string_view>

#include "core/alert.h"
#include "core/settings.h"

struct MessageText {
  std::string title;   // the first line, at most kTitleLimit bytes
  std::string body;    // the rest; it repeats a first line too long for the title
  std::string level;   // the alert's warnLevel
  std::string colour;  // the Feishu colour of the level (level_colours.h)
  bool resolved = false;
};

// The longest title, in bytes; a longer first line is cut on a character
// boundary and ends in "…".
inline constexpr size_t kTitleLimit = 200;

// The alert's text as people read it: the escape sequences that the chat
// documents keep (a sender that writes \n means a line break) resolved,
// invalid UTF-8 repaired.
std::string plainText(std::string_view content);

// True for a source's message that holds only resolved alerts.
bool resolvedOnly(const ResDataSlice& alert);

// The message of `alert` under `s`.
MessageText messageText(const Settings& s, const ResDataSlice& alert);

// The text a text format sends: the alert's content as it is when no
// template is set, so that those documents stay as they have always been;
// otherwise the rendered template, written so that jsonText inserts it
// as it reads.
std::string textContent(const Settings& s, const ResDataSlice& alert);
