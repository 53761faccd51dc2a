#include "core/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "common/fd.h"
#include "common/log.h"
#include "common/text.h"

Settings settings;

namespace {

constexpr size_t kReaderBuffer = 4096;

bool isWhiteSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the white-space code point that ends `text`, or 0.
size_t trailingSpaceLength(std::string_view text) {
  size_t len = 1;
  while (len < 4 && len < text.size() &&
         (static_cast<unsigned char>(text[text.size() - len]) & 0xC0) == 0x80)
    ++len;
  if (len > text.size()) return 0;
  char32_t cp;
  if (utf8Sequence(text.substr(text.size() - len), &cp) != len) return 0;
  return isWhiteSpace(cp) ? len : 0;
}

std::string withoutBlanks(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value)
    if (c != ' ') out.push_back(c);
  return out;
}

// Reads the whole file; throws on a read failure other than its end.
std::string readAll(int fd, const std::string& path) {
  std::string data;
  char chunk[kReaderBuffer];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(errnoText("read " + path, errno));
    }
    data.append(chunk, static_cast<size_t>(n));
  }
}

void storeLine(std::string_view line, SettingsTable& table) {
  line = trimWhiteSpace(line);
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = trimWhiteSpace(line.substr(0, eq));
  std::string_view value = trimWhiteSpace(line.substr(eq + 1));
  if (key.empty() || value.empty()) return;
  table[std::string(key)] = std::string(value);
}

// Splits `data` into the lines a buffered reader of 4096 bytes delivers: a
// line ends at LF (a CR right before it is dropped); a longer line comes in
// pieces of the full buffer, less a trailing CR that is held back.
void splitLines(std::string_view data, SettingsTable& table) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t lf = data.find('\n', pos);
    size_t lineEnd = lf == std::string_view::npos ? data.size() : lf;
    if (lineEnd - pos >= kReaderBuffer) {
      size_t piece = kReaderBuffer;
      if (data[pos + piece - 1] == '\r') --piece;
      storeLine(data.substr(pos, piece), table);
      pos += piece;
      continue;
    }
    std::string_view line = data.substr(pos, lineEnd - pos);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    storeLine(line, table);
    pos = lf == std::string_view::npos ? data.size() : lf + 1;
  }
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
  for (;;) {
    char32_t cp;
    size_t len = utf8Sequence(text, &cp);
    if (len == 0 || !isWhiteSpace(cp)) break;
    text.remove_prefix(len);
  }
  while (size_t len = trailingSpaceLength(text)) text.remove_suffix(len);
  return text;
}

bool parseWholeNumber(std::string_view text, uint32_t* value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

SettingsTable initConfig(const std::string& path) {
  SettingsTable table;
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    logLine(errnoText("open " + path, errno));
    return table;
  }
  splitLines(readAll(fd.get(), path), table);
  return table;
}

const std::vector<std::string_view>& knownSettingKeys() {
  static const std::vector<std::string_view> keys = {
      "msgPort",         "cropID",        "secret",          "appID",
      "userID",          "qywxAccessToken", "ddAccessToken", "fsTitle",
      "fsWebhook",       "smtpHost",      "smtpPort",        "smtpUsername",
      "smtpPassword",    "smtpToUser",    "mailTitlePrefix", "mailContentSuffix",
      "serverUrl",       "httpProxyUrl",  "serverCheckTask", "warnScript",
      "ddSecret",        "fsSecret",      "wecomApiUrl",     "ddApiUrl",
      "retryMinutes",    "adminPort",     "adminAddress",    "retryBaseSeconds",
  };
  return keys;
}

Settings settingsFromTable(const SettingsTable& table) {
  auto get = [&table](const char* key) {
    auto it = table.find(key);
    return it == table.end() ? std::string() : it->second;
  };
  auto blankless = [&get](const char* key) { return withoutBlanks(get(key)); };
  Settings s;
  s.msgPort = blankless("msgPort");
  s.adminPort = blankless("adminPort");
  s.adminAddress = blankless("adminAddress");
  s.cropID = blankless("cropID");
  s.secret = blankless("secret");
  s.appID = blankless("appID");
  s.userID = blankless("userID");
  s.qywxAccessToken = blankless("qywxAccessToken");
  s.ddAccessToken = blankless("ddAccessToken");
  s.ddSecret = blankless("ddSecret");
  s.fsTitle = blankless("fsTitle");
  s.fsWebhook = blankless("fsWebhook");
  s.fsSecret = blankless("fsSecret");
  s.smtpHost = blankless("smtpHost");
  s.smtpPort = blankless("smtpPort");
  s.smtpUsername = blankless("smtpUsername");
  s.smtpPassword = blankless("smtpPassword");
  s.smtpToUser = blankless("smtpToUser");
  s.mailTitlePrefix = get("mailTitlePrefix");
  s.mailContentSuffix = blankless("mailContentSuffix");
  s.serverUrl = blankless("serverUrl");
  s.httpProxyUrl = blankless("httpProxyUrl");
  s.serverCheckTask = blankless("serverCheckTask");
  s.warnScript = get("warnScript");
  s.wecomApiUrl = blankless("wecomApiUrl");
  s.ddApiUrl = blankless("ddApiUrl");
  s.retryMinutes = blankless("retryMinutes");
  s.retryBaseSeconds = blankless("retryBaseSeconds");
  return s;
}
