// The message formats: for each channel kind, the documents it can send an
// alert as, and the key that picks one per destination ("ddFormat",
// "ddFormat.db"): "text" (also when the key is absent) sends today's
// documents, "rich" the platform's richer one. A format is one line of the
// table in message_formats.cpp and one builder: an alert in, the platform's
// document out (unsigned; for the mail the HTML part, for the alert script
// its text).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/alert.h"
#include "core/settings.h"

using DocumentBuilder = std::string (*)(const Settings& s, const ResDataSlice& alert);

struct MessageFormat {
  std::string_view channel;  // the channel kind's name
  std::string_view format;   // "text" or "rich"
  DocumentBuilder build;
};

// Every format of every kind.
const std::vector<MessageFormat>& messageFormats();

// The key that picks the format of `channel`'s destinations, or empty for
// a kind with one format only.
std::string_view formatKey(std::string_view channel);

// The format that `s` picks for `channel`: its key's value, "text" when
// absent or when the kind has no such format.
std::string_view formatOf(const Settings& s, std::string_view channel);

// The document `channel` sends `alert` as under `s`.
std::string messageDocument(std::string_view channel, const Settings& s, const ResDataSlice& alert);

// The problems of the format keys of `s`: a value other than text or rich.
std::vector<std::string> formatProblems(const Settings& s);

// The rich builders, one file each.
std::string dingtalkMarkdownDocument(const Settings& s, const ResDataSlice& alert);
std::string feishuCardDocument(const Settings& s, const ResDataSlice& alert);
std::string wecomRobotMarkdownDocument(const Settings& s, const ResDataSlice& alert);
std::string wecomAppMarkdownDocument(const Settings& s, const ResDataSlice& alert);
std::string mailHtmlDocument(const Settings& s, const ResDataSlice& alert);
// The mail's text: the body today's mail carries (the content, the time
// and the signature).
std::string mailTextDocument(const Settings& s, const ResDataSlice& alert);

// A document written by the JSON library as the platforms take it: compact,
// UTF-8 as it is, member order kept.
std::string documentText(const nlohmann::ordered_json& document);

// True when an alert's level shapes what `channel` sends under `s`:
// mentions at some levels only, a rich format (its colour) or a template.
// A delivery kept for later keeps the level then.
bool levelShapes(const Settings& s, std::string_view channel);
