// The JSON text escaper over any bytes. Its output between quotes always
// parses as one JSON string under nlohmann's strict reading, and that
// string is the input's repaired text: the text the input stands for when
// read as the escaper's contract reads it, namely
//  - a backslash with one of " \ / b f n r t, or with u and four hex
//    digits naming no surrogate, stands for the character it names;
//  - \u high surrogate directly followed by \u low surrogate stands for the
//    one character of the pair;
//  - any other backslash (a lone surrogate escape among them) stands for
//    itself, and so does every other byte of a valid UTF-8 sequence;
//  - a byte that starts no valid UTF-8 sequence stands for U+FFFD.
// The output is also its own escaping: escaping it again changes nothing.
// And the text fitted into a platform's room: whole when its escaping
// fits, else a beginning that ends between two escaped pieces followed by
// the truncation marker, within the room unless the marker alone is
// larger, and a valid JSON string either way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "channels/json_post.h"
#include "channels/text_fit.h"
#include "fuzz_check.h"

namespace {

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The UTF-16 unit of "\uXXXX" at `at`, or -1.
long unitAt(std::string_view text, size_t at) {
  if (text.substr(at, 2) != "\\u") return -1;
  return hexNumberAt(text, at + 2, 4);
}

// Reads the escape at `at` (a backslash) into `out`; returns the bytes it
// covers, or 0 when the backslash stands for itself.
size_t readEscape(std::string_view text, size_t at, std::string& out) {
  if (at + 1 >= text.size()) return 0;
  static constexpr std::string_view kNames = "\"\\/bfnrt";
  static constexpr std::string_view kChars = "\"\\/\b\f\n\r\t";
  const size_t named = kNames.find(text[at + 1]);
  if (named != std::string_view::npos) {
    out += kChars[named];
    return 2;
  }
  const long unit = unitAt(text, at);
  if (unit < 0) return 0;
  if (unit < 0xD800 || unit > 0xDFFF) {
    appendUtf8(out, static_cast<char32_t>(unit));
    return 6;
  }
  const long low = unit <= 0xDBFF ? unitAt(text, at + 6) : -1;
  if (low < 0xDC00 || low > 0xDFFF) return 0;
  appendUtf8(out, static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
  return 12;
}

std::string repairedText(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\\') {
      const size_t len = readEscape(text, i, out);
      if (len != 0) {
        i += len;
        continue;
      }
    }
    const size_t len = utf8Sequence(text.substr(i));
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

void checkFitted(std::string_view text, const std::string& escaped, size_t room) {
  const FittedText fitted = fitJsonText(text, room);
  const nlohmann::json parsed = nlohmann::json::parse("\"" + fitted.json + "\"", nullptr, false);
  FUZZ_CHECK(parsed.is_string());
  if (!fitted.cut) {
    FUZZ_CHECK(escaped.size() <= room);
    FUZZ_CHECK(fitted.json == escaped && fitted.keptBytes == text.size());
    return;
  }
  FUZZ_CHECK(escaped.size() > room && fitted.keptBytes < text.size());
  const std::string kept = jsonText(text.substr(0, fitted.keptBytes));
  FUZZ_CHECK(fitted.json.compare(0, kept.size(), kept) == 0);
  const std::string marker = "\n…(truncated, " + std::to_string(text.size()) + " bytes in all)";
  FUZZ_CHECK(parsed.get<std::string>() == repairedText(text.substr(0, fitted.keptBytes)) + marker);
  FUZZ_CHECK(fitted.json.size() <= room || fitted.keptBytes == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string escaped = jsonText(text);
  const std::string quoted = "\"" + escaped + "\"";
  const nlohmann::json parsed = nlohmann::json::parse(quoted, nullptr, false);
  FUZZ_CHECK(!parsed.is_discarded());
  FUZZ_CHECK(parsed.is_string());
  FUZZ_CHECK(parsed.get<std::string>() == repairedText(text));
  FUZZ_CHECK(jsonText(escaped) == escaped);
  if (size > 0) checkFitted(text, escaped, (data[0] * 37u) % (2 * size + 64));
  return 0;
}
