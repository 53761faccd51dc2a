/*
 * Masks URLs and secrets in texts in two ways, both searching for the parts that urlSecretParts
 * cuts from a URL. withoutUrls edits its copy step by step: known parts first, then whatever still
 * looks like a URL. withoutSecrets marks matches on the unchanged input and builds the output in
 * one pass.
 */
#include "common/redact.h"

#include <algorithm>

#include "common/text.h"

namespace {

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool endsUrl(char c) { return c == ' ' || c == '\'' || c == '"' || c == '\t' || c == '\n' || c == '\r'; }

// The last segment of the URL's path, where a webhook keeps its key; empty
// when it is too short to be one.
std::string lastPathSegment(const std::string& url) {
  constexpr size_t kShortestKey = 8;
  const size_t hostStart = url.find("://");
  // Skipping the three bytes of "://" keeps its slashes from being taken for the start of the
  // path.
  const size_t pathStart = url.find('/', hostStart == std::string::npos ? 0 : hostStart + 3);
  if (pathStart == std::string::npos) return "";
  const size_t end = url.find_first_of("?#", pathStart);
  const std::string path =
      url.substr(pathStart, end == std::string::npos ? std::string::npos : end - pathStart);
  const std::string last = path.substr(path.rfind('/') + 1);
  return last.size() >= kShortestKey ? last : "";
}

}  // namespace

void hideAll(std::string& text, const std::vector<std::string>& secrets, std::string_view mask) {
  // The order of the list matters: a whole URL listed before its parts is replaced as one piece.
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    // The search resumes behind the inserted mask, so a secret that also occurs in the mask cannot
    // make the loop run forever.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mask.size()))
      text.replace(at, secret.size(), mask);
  }
}

void hideUrls(std::string& text) {
  for (size_t mark = text.find("://"); mark != std::string::npos; mark = text.find("://", mark)) {
    size_t begin = mark;
    while (begin > 0 && isSchemeChar(text[begin - 1])) --begin;
    size_t end = mark + 3;
    while (end < text.size() && !endsUrl(text[end])) ++end;
    text.replace(begin, end - begin, "[url]");
    // Five is the length of "[url]"; the next search starts right behind it.
    mark = begin + 5;
  }
}

std::vector<std::string> urlSecretParts(const std::string& url) {
  std::vector<std::string> parts{url};
  size_t hostStart = url.find("://");
  size_t pathStart = url.find_first_of("/?#", hostStart == std::string::npos ? 0 : hostStart + 3);
  // A lone "/" is left out, since hiding it would replace each slash in the text.
  if (pathStart != std::string::npos && url.size() - pathStart > 1) parts.push_back(url.substr(pathStart));
  size_t query = url.find('?');
  if (query == std::string::npos) return parts;
  parts.push_back(url.substr(query + 1));
  // A value may itself hold "=": "a=b=cde" yields both "b=cde" and "cde".
  for (size_t eq = url.find('=', query); eq != std::string::npos; eq = url.find('=', eq + 1)) {
    size_t end = url.find_first_of("&#", eq + 1);
    std::string value = url.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
    if (value.size() >= 3) parts.push_back(value);
  }
  return parts;
}

std::string withoutUrls(std::string text, const std::string& url, const std::string& proxy) {
  std::vector<std::string> hidden = urlSecretParts(url);
  // An empty proxy does no harm, as hideAll skips empty entries.
  hidden.push_back(proxy);
  hideAll(text, hidden, "[url]");
  hideUrls(text);
  return text;
}

std::string withoutSecrets(const std::string& text, const std::string& url,
                           const std::vector<std::string>& secrets) {
  constexpr size_t kShortestSecret = 4;
  std::vector<std::string> hidden = urlSecretParts(url);
  // Starts at 1 to pass over the whole URL, and fixes the count first because the loop appends to
  // the same vector.
  for (size_t i = 1, parts = hidden.size(); i < parts; ++i)
    if (std::string decoded = percentDecoded(hidden[i]); decoded != hidden[i]) hidden.push_back(decoded);
  hidden.push_back(lastPathSegment(url));
  for (const std::string& secret : secrets)
    if (secret.size() >= kShortestSecret) hidden.push_back(secret);
  // Marked first, masked after: a secret is never looked for in a mask.
  std::vector<bool> marked(text.size(), false);
  for (const std::string& secret : hidden) {
    if (secret.empty()) continue;
    // Advancing by one byte finds overlapping matches too: "aba" in "ababa" marks all five bytes.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1))
      std::fill_n(marked.begin() + static_cast<long>(at), secret.size(), true);
  }
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A run of marked bytes gives a single "[secret]", so overlapping or adjacent matches merge
    // and their length does not show.
    if (!marked[i])
      out.push_back(text[i]);
    else if (i == 0 || !marked[i - 1])
      out += "[secret]";
  }
  return out;
}
