#include "channels/text_fit.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "channels/json_post.h"
#include "common/log.h"
#include "common/text.h"
#include "core/tolerant_json.h"

namespace {

// Length of the piece of `text` at `at` that jsonText writes as one: an
// escape sequence it keeps (a surrogate pair as a whole), one UTF-8
// character, or a single byte. A cut between two pieces never changes how
// the pieces before it are written.
size_t pieceLength(std::string_view text, size_t at) {
  if (text[at] == '\\') {
    const JsonEscape escape = jsonEscapeAt(text, at);
    const bool kept = escape.kind == JsonEscape::Plain || escape.kind == JsonEscape::SurrogatePair;
    return kept ? escape.length : 1;
  }
  const size_t length = utf8Sequence(text.substr(at));
  return length == 0 ? 1 : length;
}

// The longest beginning of `text`, ending between two pieces, whose JSON
// form takes at most `budget` bytes.
size_t longestFitting(std::string_view text, size_t budget) {
  size_t at = 0;
  size_t used = 0;
  while (at < text.size()) {
    const size_t length = pieceLength(text, at);
    const size_t size = jsonText(text.substr(at, length)).size();
    if (used + size > budget) break;
    used += size;
    at += length;
  }
  return at;
}

// The bytes one character takes in a JSON string: two for the quote, the
// backslash and the short escapes, six for other control characters.
size_t escapedSize(std::string_view character) {
  if (character.size() != 1) return character.size();
  const unsigned char c = static_cast<unsigned char>(character[0]);
  if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
  return c < 0x20 ? 6 : 1;
}

size_t characterLength(std::string_view text, size_t at) {
  const size_t length = utf8Sequence(text.substr(at));
  return length == 0 ? 1 : length;
}

void logCut(std::string_view channel, size_t kept, size_t whole) {
  logFormat("%v: alert text cut to the platform's size limit, %v of %v bytes kept", channel, kept, whole);
}

}  // namespace

FittedText fitJsonText(std::string_view text, size_t room) {
  std::string whole = jsonText(text);
  if (whole.size() <= room) return {std::move(whole), text.size(), false};
  const std::string marker = fmt::format("\\n…(truncated, {} bytes in all)", text.size());
  const size_t budget = roomLeft(room, marker.size());
  const size_t kept = longestFitting(text, budget);
  return {jsonText(text.substr(0, kept)) + marker, kept, true};
}

std::string jsonTextWithin(std::string_view channel, std::string_view text, size_t room) {
  FittedText fitted = fitJsonText(text, room);
  if (fitted.cut) logCut(channel, fitted.keptBytes, text.size());
  return std::move(fitted.json);
}

size_t jsonStringSize(std::string_view text) {
  size_t size = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t length = characterLength(text, at);
    size += escapedSize(text.substr(at, length));
    at += length;
  }
  return size;
}

std::string plainTextWithin(std::string_view channel, std::string_view text, size_t room) {
  if (jsonStringSize(text) <= room) return std::string(text);
  const std::string marker = fmt::format("\n…(truncated, {} bytes in all)", text.size());
  const size_t budget = roomLeft(room, jsonStringSize(marker));
  size_t at = 0, used = 0;
  while (at < text.size()) {
    const size_t length = characterLength(text, at);
    const size_t size = escapedSize(text.substr(at, length));
    if (used + size > budget) break;
    used += size;
    at += length;
  }
  logCut(channel, at, text.size());
  return std::string(text.substr(0, at)) + marker;
}
