/*
 * Checks, cuts, escapes and converts byte strings whose content may be malformed. utf8Sequence is
 * the base of the UTF-8 functions: validUtf8, utf8Prefix and loggableText call it at each position
 * and step one byte where it returns 0, so they always move forward. The hexadecimal helpers
 * likewise serve percent-encoding in both directions and the control-character escapes.
 */
#include "common/text.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>

size_t utf8Sequence(std::string_view text, char32_t* codePoint) {
  if (text.empty()) return 0;
  auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    if (codePoint) *codePoint = lead;
    return 1;
  }
  // The second byte's range rules out overlong forms, surrogates and values
  // past U+10FFFF.
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  // The leads 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to the
  // rejection.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would be a
    // surrogate.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would pass
    // U+10FFFF.
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length test comes first, so the second byte is read only when it exists.
  if (text.size() < len || byte(1) < lo || byte(1) > hi) return 0;
  // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes. For
  // E2 82 AC the value grows from 0x2 to 0x82 to 0x20AC, the euro sign.
  char32_t cp = lead & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (codePoint) *codePoint = cp;
  return len;
}

std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t len = utf8Sequence(text);
    // NUL is a valid sequence of length 1, so it needs its own test. A cut-off E2 82 gives two
    // replacement characters, one per byte.
    if (len == 0 || text[0] == '\0')
      out += "\xEF\xBF\xBD";
    else
      out.append(text.substr(0, len));
    text.remove_prefix(std::max<size_t>(len, 1));
  }
  return out;
}

std::string_view utf8Prefix(std::string_view text, size_t maxBytes) {
  size_t end = 0;
  while (end < text.size()) {
    const size_t len = std::max<size_t>(1, utf8Sequence(text.substr(end)));
    // A sequence that would cross the limit is left out whole: "a€" cut to 3 bytes gives "a",
    // since the euro sign needs three more.
    if (end + len > maxBytes) break;
    end += len;
  }
  return text.substr(0, end);
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

long hexNumberAt(std::string_view text, size_t at, size_t count) {
  // Testing `at` first keeps the subtraction from wrapping around.
  if (at > text.size() || text.size() - at < count) return -1;
  long value = 0;
  for (size_t i = at; i < at + count; ++i) {
    const int digit = hexDigitValue(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void appendHexByte(std::string& out, unsigned char byte, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[byte >> 4];
  out += digits[byte & 0x0f];
}

void appendPercentEncoded(std::string& out, unsigned char byte) {
  out += '%';
  appendHexByte(out, byte, true);
}

std::string percentEncoded(std::string_view value) {
  std::string out;
  // Taken as unsigned, so bytes from 0x80 up yield the right digits: "é" in UTF-8 becomes
  // "%C3%A9".
  for (unsigned char c : value) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      appendPercentEncoded(out, c);
    }
  }
  return out;
}

namespace {

// Appends `c` as HTML text.
void appendHtml(std::string& out, char c) {
  switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&#39;"; break;
    default: out += c;
  }
}

}  // namespace

std::string htmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input byte is handled once, so the "&" of an inserted reference is not escaped again.
  for (char c : text) appendHtml(out, c);
  return out;
}

std::string htmlLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n')
      out += "<br>\n";
    else if (c != '\r')
      appendHtml(out, c);
  }
  return out;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  // The size test keeps strncasecmp within both views, which need not end in NUL.
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string errnoText(int err) { return std::strerror(err); }

std::string errnoText(std::string_view what, int err) {
  std::string out(what);
  return out.append(": ").append(std::strerror(err));
}

bool failWithErrno(std::string* out, std::string_view what, int err) {
  *out = errnoText(what, err);
  return false;
}

bool sameSecret(std::string_view given, std::string_view expected) {
  // Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both sides.
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

bool listed(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const long byte = text[i] == '%' ? hexNumberAt(text, i + 1, 2) : -1;
    if (byte >= 0) {
      out += static_cast<char>(byte);
      // Together with the loop's own step this passes the whole escape. Decoded bytes are not
      // looked at again, so "%2541" becomes "%41", not "A".
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

std::string rfc3339Local(std::time_t when) {
  struct tm tm;
  localtime_r(&when, &tm);
  const long east = tm.tm_gmtoff / 60;  // minutes east of UTC
  // The sign is written separately, so hours and minutes come from the absolute value: -12600
  // seconds are -210 minutes, written "-03:30".
  const long offset = east < 0 ? -east : east;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, east < 0 ? '-' : '+', offset / 60,
                     offset % 60);
}

std::string loggableText(std::string_view text, size_t maxChars) {
  std::string out;
  for (size_t chars = 0; !text.empty(); ++chars) {
    // Tested only while text remains, so a text of exactly `maxChars` characters gets no ellipsis.
    // An escape such as "\n" counts as one character.
    if (chars == maxChars) return out + "…";
    const size_t len = std::max<size_t>(utf8Sequence(text), 1);
    const unsigned char c = static_cast<unsigned char>(text[0]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      appendHexByte(out, c, false);
    } else {
      out.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  return out;
}
