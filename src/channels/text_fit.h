// The platforms' size limits, and alert texts cut to fit them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The limits, in bytes of UTF-8 as the text stands in the document.
inline constexpr size_t kWecomAppTextLimit = 2048;        // the text content
inline constexpr size_t kWecomRobotMarkdownLimit = 4096;  // the markdown content
inline constexpr size_t kRobotBodyLimit = 20000;          // the whole DingTalk or Feishu document

struct FittedText {
  std::string json;  // the text as it stands between the quotes of the document
  size_t keptBytes;  // how many bytes of the original text it keeps
  bool cut;
};

// `text` as jsonText inserts it, when that takes at most `room` bytes.
// Otherwise the longest beginning of it that ends on a character boundary
// and outside every escape sequence jsonText keeps, followed by the marker
// "\n…(truncated, N bytes in all)" in its JSON form, N being the length of
// `text`; together within `room`, unless the marker alone does not fit.
FittedText fitJsonText(std::string_view text, size_t room);

// fitJsonText's text, with one log line naming `channel` when it was cut.
std::string jsonTextWithin(std::string_view channel, std::string_view text, size_t room);

// The room the text has under `limit` beside `fixed` other bytes.
inline size_t roomLeft(size_t limit, size_t fixed) { return limit > fixed ? limit - fixed : 0; }

// The bytes `text` (valid UTF-8) takes inside a JSON string as the JSON
// library writes it.
size_t jsonStringSize(std::string_view text);

// For documents the JSON library writes: `text` (valid UTF-8) when
// jsonStringSize gives at most `room`; otherwise its longest beginning that
// ends on a character boundary, followed by "\n…(truncated, N bytes in
// all)", together within `room` unless the marker alone does not fit. A
// cut is logged with the line jsonTextWithin logs.
std::string plainTextWithin(std::string_view channel, std::string_view text, size_t room);
