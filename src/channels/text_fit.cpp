#include "channels/text_fit.h"

#include <algorithm>

#include <fmt/format.h>

#include "channels/json_post.h"
#include "common/log.h"

namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// `at`, or the start of the character it falls inside. A run of more than
// three continuation bytes is no character; it may be cut anywhere.
size_t characterStart(std::string_view text, size_t at) {
  for (int i = 0; i < 3 && at > 0 && at < text.size() && isContinuation(text[at]); ++i) --at;
  return at;
}

bool isHighSurrogateEscape(std::string_view six) {
  return six[0] == '\\' && six[1] == 'u' && (six[2] == 'd' || six[2] == 'D') &&
         std::string_view("89abAB").find(six[3]) != std::string_view::npos;
}

// True when `json` ends with the escape of a pair's first half, whose
// second half would be cut off.
bool endsInHalfPair(std::string_view json) {
  if (json.size() < 6 || !isHighSurrogateEscape(json.substr(json.size() - 6))) return false;
  // The backslash starts an escape only after an even run of backslashes.
  size_t run = 0;
  for (size_t i = json.size() - 6; i > 0 && json[i - 1] == '\\'; --i) ++run;
  return run % 2 == 0;
}

// True when `json`, the JSON form of a beginning of the text, fits
// `budget` and ends on a clean boundary of `whole`, the form of the whole
// text. A cut inside an escape that is kept shows as a form that `whole`
// does not begin with.
bool cleanCut(std::string_view whole, std::string_view json, size_t budget) {
  return json.size() <= budget && whole.starts_with(json) && !endsInHalfPair(json);
}

// The longest beginning of `text` whose JSON form takes at most `budget`
// bytes. A longer beginning never has a shorter JSON form, so the length
// is found by halving.
size_t longestFitting(std::string_view text, size_t budget) {
  size_t lo = 0;
  size_t hi = std::min(text.size(), budget);  // the JSON form is never shorter
  while (lo < hi) {
    size_t mid = lo + (hi - lo + 1) / 2;
    if (jsonText(text.substr(0, mid)).size() <= budget)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

}  // namespace

FittedText fitJsonText(std::string_view text, size_t room) {
  std::string whole = jsonText(text);
  if (whole.size() <= room) return {std::move(whole), text.size(), false};
  const std::string marker = fmt::format("\\n…(truncated, {} bytes in all)", text.size());
  const size_t budget = roomLeft(room, marker.size());
  size_t kept = characterStart(text, longestFitting(text, budget));
  std::string json = jsonText(text.substr(0, kept));
  while (kept > 0 && !cleanCut(whole, json, budget)) {
    kept = characterStart(text, kept - 1);
    json = jsonText(text.substr(0, kept));
  }
  return {json + marker, kept, true};
}

std::string jsonTextWithin(std::string_view channel, std::string_view text, size_t room) {
  FittedText fitted = fitJsonText(text, room);
  if (fitted.cut)
    logFormat("%v: alert text cut to the platform's size limit, %v of %v bytes kept", channel, fitted.keptBytes,
              text.size());
  return std::move(fitted.json);
}
