#include "core/tolerant_json.h"

#include "common/text.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace {

// Replaces every byte that does not start a valid UTF-8 sequence with
// U+FFFD, so that no document is refused for its encoding. Returns false
// (and leaves `out` empty) when the body is valid as it is.
bool replaceInvalidUtf8(std::string_view body, std::string& out) {
  size_t pos = 0;
  while (pos < body.size()) {
    size_t len = utf8Sequence(body.substr(pos));
    if (len == 0) break;
    pos += len;
  }
  if (pos == body.size()) return false;
  out.reserve(body.size() + 16);
  out.append(body.substr(0, pos));
  while (pos < body.size()) {
    size_t len = utf8Sequence(body.substr(pos));
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++pos;
    } else {
      out.append(body.substr(pos, len));
      pos += len;
    }
  }
  return true;
}

// The UTF-16 unit of the four hex digits at `at`, or -1.
int hexUnit(std::string_view s, size_t at) { return static_cast<int>(hexNumberAt(s, at, 4)); }

bool isNumberByte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Rewrites two kinds of valid JSON that the parser refuses, so that neither
// costs a document: an escaped UTF-16 surrogate without its partner becomes
// \ufffd, as invalid UTF-8 does; a number too large for a double becomes 0,
// which the readers take alike (a number is a fault for a field they read
// and ignored elsewhere). Returns false (and leaves `out` empty) when
// nothing changes.
bool repairForParser(std::string_view body, std::string& out) {
  size_t copied = 0;
  auto replace = [&](size_t from, size_t to, std::string_view with) {
    out.append(body.substr(copied, from - copied)).append(with);
    copied = to;
  };
  bool inString = false;
  size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (inString && c == '\\') {
      const JsonEscape escape = jsonEscapeAt(body, i);
      if (escape.kind == JsonEscape::LoneSurrogate) replace(i, i + escape.length, "\\ufffd");
      i += escape.length;
    } else if (c == '"') {
      inString = !inString;
      ++i;
    } else if (!inString && (c == '-' || (c >= '0' && c <= '9'))) {
      size_t end = i;
      while (end < body.size() && isNumberByte(body[end])) ++end;
      std::string number(body.substr(i, end - i));
      char* stop = nullptr;
      double value = std::strtod(number.c_str(), &stop);
      if (stop == number.c_str() + number.size() && std::isinf(value)) replace(i, end, "0");
      i = end;
    } else {
      ++i;
    }
  }
  if (copied == 0) return false;
  out.append(body.substr(copied));
  return true;
}

}  // namespace

std::string_view tolerantJsonText(std::string_view body, std::string& storage) {
  std::string utf8;
  if (replaceInvalidUtf8(body, utf8)) body = utf8;
  std::string rewritten;
  if (repairForParser(body, rewritten)) {
    storage = std::move(rewritten);
    return storage;
  }
  if (utf8.empty()) return body;
  storage = std::move(utf8);
  return storage;
}

JsonEscape jsonEscapeAt(std::string_view text, size_t at) {
  if (at + 1 >= text.size()) return {JsonEscape::Invalid, 1};
  const char c = text[at + 1];
  if (c != 'u') {
    const bool plain = std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos;
    return plain ? JsonEscape{JsonEscape::Plain, 2} : JsonEscape{JsonEscape::Invalid, 1};
  }
  const int unit = hexUnit(text, at + 2);
  if (unit < 0) return {JsonEscape::Invalid, 1};
  if (unit < 0xD800 || unit > 0xDFFF) return {JsonEscape::Plain, 6};
  const bool high = unit <= 0xDBFF;
  const int next = high && text.substr(at + 6, 2) == "\\u" ? hexUnit(text, at + 8) : -1;
  if (next >= 0xDC00 && next <= 0xDFFF) return {JsonEscape::SurrogatePair, 12};
  return {JsonEscape::LoneSurrogate, 6};
}

bool foldEquals(std::string_view key, std::string_view name) {
  size_t k = 0;
  for (char want : name) {
    if (k >= key.size()) return false;
    char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(want)));
    unsigned char c = static_cast<unsigned char>(key[k]);
    if (c < 0x80) {
      if (std::tolower(c) != lower) return false;
      ++k;
    } else if (key.substr(k, 2) == "\xC5\xBF" && lower == 's') {
      k += 2;
    } else if (key.substr(k, 3) == "\xE2\x84\xAA" && lower == 'k') {
      k += 3;
    } else {
      return false;
    }
  }
  return k == key.size();
}
