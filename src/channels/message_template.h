// Message templates: Mustache files (logic-less: a template runs no code)
// that turn an alert into the text of a message. Its first line is the
// message's title, the rest its body; the formats build each platform's
// document from them. Values are inserted as they are: `{{x}}` and
// `{{{x}}}` are the same, since every document escapes for its platform
// itself. A value that is absent renders as nothing.
#pragma once

#include <string>

#include "core/alert.h"
#include "core/settings.h"

// The template text the alert `alert` is rendered with under `s`: the file
// `messageTemplate` names (as read with the settings), else the built-in
// one for a source's message or for an alert.
std::string templateTextFor(const Settings& s, const ResDataSlice& alert);

// `templateText` rendered for `alert` under `s`, without the template
// file's final line feed. A template that does not parse renders as the
// alert's text.
std::string renderMessage(const Settings& s, const ResDataSlice& alert, const std::string& templateText);

// True when `text` parses as a template; otherwise false with "line L,
// column C: what" in `*err`.
bool parseTemplate(const std::string& text, std::string* err);

// Reads every file that `messageTemplate` and `messageTemplate.NAME` name
// into `s->messageTemplates`. False, with "message template FILE: why" in
// `*err`, for the first that cannot be read or does not parse.
bool readMessageTemplates(Settings* s, std::string* err);
