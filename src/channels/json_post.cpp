/*
 * Makes text fit for the inside of a JSON string, and posts finished documents with a log line for
 * each exchange. The escaper walks the text once and leaves control bytes and non-ASCII bytes to
 * two helpers that append to the same output. Posting escapes nothing itself, so callers run their
 * texts through the escaper while building the document.
 */
#include "channels/json_post.h"

#include "common/log.h"
#include "common/redact.h"
#include "common/text.h"
#include "core/tolerant_json.h"
#include "transport/http_client.h"

namespace {

void appendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: break;
  }
  out += "\\u00";
  appendHexByte(out, c, false);
}

// Copies the UTF-8 sequence that starts `text`, or U+FFFD in place of its
// first byte when none does. Returns the bytes of `text` it took.
size_t appendUtf8OrReplacement(std::string& out, std::string_view text) {
  const size_t len = utf8Sequence(text);
  if (len == 0) {
    out += "\xEF\xBF\xBD";
    return 1;
  }
  out.append(text.substr(0, len));
  return len;
}

}  // namespace

std::string jsonText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      const JsonEscape escape = jsonEscapeAt(text, i);
      if (escape.kind == JsonEscape::Invalid || escape.kind == JsonEscape::LoneSurrogate) {
        // Only this backslash is doubled; what follows goes through the loop by itself, so \q
        // becomes \\q.
        out += "\\\\";
        continue;
      }
      out.append(text.substr(i, escape.length));
      i += escape.length - 1;
    } else if (c == '"') {
      out += "\\\"";
    } else if (c < 0x20) {
      appendControl(out, c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      i += appendUtf8OrReplacement(out, text.substr(i)) - 1;
    }
  }
  return out;
}

HttpResult postJsonAndLog(HttpClient& client, const std::string& url, const std::string& document,
                          const std::vector<std::string>& secrets) {
  HttpResult result = client.post(url, "application/json", document);
  if (!result.answered) {
    logLine("message send error:", result.error);
    return result;
  }
  logLine("message send result:", withoutSecrets(result.body, url, secrets));
  return result;
}
