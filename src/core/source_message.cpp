/*
 * Looks labels up by name and turns RFC 3339 times into text in local time. localTimeText() checks
 * the date and time at their fixed positions, hands everything from position 19 on to
 * zoneOffset(), and converts only when both accept. A text that fails a check gives an empty
 * string, so callers test for that instead of an error.
 */
#include "core/source_message.h"

#include <cstdio>
#include <ctime>

namespace {

bool digits(std::string_view text, size_t at, size_t count, int* out) {
  if (at + count > text.size()) return false;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  *out = value;
  return true;
}

// The offset from UTC at the end of an RFC 3339 time, from `at` on:
// "Z", or "+hh:mm" / "-hh:mm", after an optional fraction of a second.
bool zoneOffset(std::string_view text, size_t at, long* seconds) {
  if (at < text.size() && text[at] == '.') {
    ++at;
    size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return false;
  }
  if (at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    *seconds = 0;
    return true;
  }
  int hours, minutes;
  // The length is tested first, so text[at] and text[at + 3] are read only when exactly six
  // characters remain.
  if (at + 6 != text.size() || (text[at] != '+' && text[at] != '-') || text[at + 3] != ':' ||
      !digits(text, at + 1, 2, &hours) || !digits(text, at + 4, 2, &minutes) || hours > 23 || minutes > 59)
    return false;
  *seconds = (hours * 3600L + minutes * 60L) * (text[at] == '-' ? -1 : 1);
  return true;
}

}  // namespace

std::string localTimeText(std::string_view text) {
  int year, month, day, hour, minute, second;
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':' || !digits(text, 0, 4, &year) || !digits(text, 5, 2, &month) ||
      !digits(text, 8, 2, &day) || !digits(text, 11, 2, &hour) || !digits(text, 14, 2, &minute) ||
      !digits(text, 17, 2, &second))
    return {};
  long offset;
  // Second 60 is let through for leap seconds; timegm() carries it into the next minute.
  if (!zoneOffset(text, 19, &offset) || year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 ||
      hour > 23 || minute > 59 || second > 60)
    return {};
  std::tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  // timegm() reads the fields as UTC, so the offset is taken off: 10:00:00+02:00 has offset 7200
  // and becomes 08:00:00 UTC.
  time_t when = timegm(&utc) - offset;
  std::tm local{};
  if (!localtime_r(&when, &local)) return {};
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return out;
}

// The view points into `labels`, so it is good only while that list lives unchanged.
std::string_view labelValue(const LabelList& labels, std::string_view name) {
  if (name.empty()) return {};
  for (const auto& [n, v] : labels)
    if (n == name) return v;
  return {};
}
