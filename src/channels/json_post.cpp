#include "channels/json_post.h"

#include "common/log.h"
#include "transport/http_client.h"

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of the valid escape sequence that starts at `at` (a backslash),
// or 0 when the backslash starts none.
size_t escapeLength(std::string_view text, size_t at) {
  if (at + 1 >= text.size()) return 0;
  switch (text[at + 1]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return 2;
    case 'u':
      if (at + 6 > text.size()) return 0;
      for (size_t i = at + 2; i < at + 6; ++i)
        if (!isHex(text[i])) return 0;
      return 6;
    default:
      return 0;
  }
}

void appendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: break;
  }
  static const char hex[] = "0123456789abcdef";
  out += "\\u00";
  out += hex[c >> 4];
  out += hex[c & 0x0f];
}

}  // namespace

std::string jsonText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      size_t kept = escapeLength(text, i);
      if (kept == 0) {
        out += "\\\\";
        continue;
      }
      out.append(text.substr(i, kept));
      i += kept - 1;
    } else if (c == '"') {
      out += "\\\"";
    } else if (c < 0x20) {
      appendControl(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

HttpResult postJsonAndLog(HttpClient& client, const std::string& url, const std::string& document) {
  HttpResult result = client.post(url, "application/json", document);
  if (!result.answered) {
    logLine("message send error:", result.error);
    return result;
  }
  logLine("message send result:", result.body);
  return result;
}
