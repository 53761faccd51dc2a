/*
 * Turns the key=value settings file into a Settings record and holds the record in force.
 * initConfig or readConfig reads the whole file, splitLines and storeLine fill a SettingsTable,
 * and settingsFromTable copies its values into a record through the member pointers listed in
 * settingKeys. installSettings then swaps a record in under a mutex, and currentSettings hands out
 * shared pointers to it. The pointer in force is the only state here that changes after it is
 * built.
 */
#include "core/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "common/fd.h"
#include "common/log.h"
#include "common/text.h"

namespace {

// Guards the pointer inForce, not the record behind it, which is const and needs no lock to read.
std::mutex installing;
// Never null: an empty record until start-up installs the first one.
SettingsSnapshot inForce = std::make_shared<const Settings>();

}  // namespace

// Copies the shared pointer under the lock, so the caller's record stays alive and unchanged even
// if another is installed meanwhile.
SettingsSnapshot currentSettings() {
  std::lock_guard<std::mutex> lock(installing);
  return inForce;
}

void installSettings(Settings s) {
  // Built before the lock is taken, so readers wait for a pointer swap at most.
  SettingsSnapshot next = std::make_shared<const Settings>(std::move(s));
  std::lock_guard<std::mutex> lock(installing);
  inForce.swap(next);
  // The old record goes with `next`, after the lock; readers may still hold it.
}

namespace {

// Both the size of one read and the longest piece of a line that splitLines passes on.
constexpr size_t kReaderBuffer = 4096;

bool isWhiteSpace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the white-space code point that ends `text`, or 0.
size_t trailingSpaceLength(std::string_view text) {
  // Steps back over at most three continuation bytes (10xxxxxx) to the byte that starts the last
  // code point. For text ending in E3 80 80 (U+3000), len grows from 1 to 3.
  size_t len = 1;
  while (len < 4 && len < text.size() && (static_cast<unsigned char>(text[text.size() - len]) & 0xC0) == 0x80)
    ++len;
  // True only for empty text, where len is still 1; the 0 ends the trimming loop.
  if (len > text.size()) return 0;
  char32_t cp;
  if (utf8Sequence(text.substr(text.size() - len), &cp) != len) return 0;
  return isWhiteSpace(cp) ? len : 0;
}

// Removes the space character U+0020 wherever it stands, so "a b" becomes "ab"; tabs and other
// white space inside the value stay.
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
      // A signal interrupted the call before any data arrived, so the read is simply repeated.
      if (errno == EINTR) continue;
      throw std::runtime_error(errnoText("read " + path, errno));
    }
    data.append(chunk, static_cast<size_t>(n));
  }
}

// Splits at the first "=", so "k = a=b" gives key "k" and value "a=b". There is no comment syntax:
// "#msgPort=1" is stored under the key "#msgPort", which settingsFromTable then drops.
void storeLine(std::string_view line, SettingsTable& table) {
  line = trimWhiteSpace(line);
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = trimWhiteSpace(line.substr(0, eq));
  std::string_view value = trimWhiteSpace(line.substr(eq + 1));
  // A line with an empty value is ignored, so it does not clear a value that an earlier line gave
  // the same key.
  if (key.empty() || value.empty()) return;
  // Of several lines with the same key, the last one wins.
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
    // A line of 5000 bytes comes out as pieces of 4096 and 904, each parsed on its own, so the
    // second counts only if it holds a "=" itself. A line of exactly 4096 bytes leaves an empty
    // rest, which storeLine ignores.
    if (lineEnd - pos >= kReaderBuffer) {
      size_t piece = kReaderBuffer;
      // The CR moves to the next piece, where it can still be recognised as part of a CR LF line
      // end.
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
    // A length of 0 from utf8Sequence also stops the trimming, so bytes it does not accept stay in
    // the text.
    if (len == 0 || !isWhiteSpace(cp)) break;
    text.remove_prefix(len);
  }
  while (size_t len = trailingSpaceLength(text)) text.remove_suffix(len);
  return text;
}

bool parseWholeNumber(std::string_view text, uint32_t* value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // A number too large for 32 bits, such as 4294967296, sets ec and leaves *value as it was.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

namespace {

// Splits the file's text into `table`, and tells whether it is cut.
void readText(const std::string& text, SettingsTable& table, bool* cut) {
  splitLines(text, table);
  if (cut != nullptr) *cut = endsMidLine(text);
}

}  // namespace

// When the file cannot be opened, `cut` is not written, so a caller that reads it afterwards must
// set it first.
SettingsTable initConfig(const std::string& path, bool* cut) {
  SettingsTable table;
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    logLine(errnoText("open " + path, errno));
    return table;
  }
  readText(readAll(fd.get(), path), table, cut);
  return table;
}

bool readConfig(const std::string& path, SettingsTable* table, std::string* err, bool* cut) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *err = errnoText("open " + path, errno);
    return false;
  }
  try {
    // The file is read completely before the first line is stored, so a read failure leaves *table
    // untouched. Entries already in *table are kept unless the file names the same key.
    readText(readAll(fd.get(), path), *table, cut);
  } catch (const std::runtime_error& e) {
    *err = e.what();
    return false;
  }
  return true;
}

bool endsMidLine(std::string_view text) {
  const size_t lf = text.rfind('\n');
  // "a=1\nb" ends inside a line; "a=1\n" and "a=1\n  " do not, and neither does empty text.
  return !trimWhiteSpace(lf == std::string_view::npos ? text : text.substr(lf + 1)).empty();
}

std::string endsMidLineText(const std::string& path) {
  return path + " ends in the middle of a line, as a save cut short leaves it";
}

// A new setting needs a member in Settings and a row here; lookup, name list and record building
// all follow from the row. The table is built on the first call and never changed, so pointers to
// its entries stay valid.
const std::vector<SettingKey>& settingKeys() {
  using S = Settings;
  constexpr Trim B = Trim::Blanks;
  static const std::vector<SettingKey> keys = {
      {"msgPort", &S::msgPort, B, false},
      {"cropID", &S::cropID, B, false},
      {"secret", &S::secret, B, false},
      {"appID", &S::appID, B, false},
      {"userID", &S::userID, B, true},
      {"qywxAccessToken", &S::qywxAccessToken, B, true},
      {"ddAccessToken", &S::ddAccessToken, B, true},
      {"fsTitle", &S::fsTitle, B, true},
      {"fsWebhook", &S::fsWebhook, B, true},
      {"smtpHost", &S::smtpHost, B, false},
      {"smtpPort", &S::smtpPort, B, false},
      {"smtpUsername", &S::smtpUsername, B, false},
      {"smtpPassword", &S::smtpPassword, B, false},
      {"smtpToUser", &S::smtpToUser, B, true},
      {"mailTitlePrefix", &S::mailTitlePrefix, Trim::Ends, false},
      {"mailContentSuffix", &S::mailContentSuffix, B, false},
      {"serverUrl", &S::serverUrl, B, false},
      {"httpProxyUrl", &S::httpProxyUrl, B, false},
      {"serverCheckTask", &S::serverCheckTask, B, false},
      {"warnScript", &S::warnScript, Trim::Ends, false},
      {"ddSecret", &S::ddSecret, B, true},
      {"fsSecret", &S::fsSecret, B, true},
      {"wecomApiUrl", &S::wecomApiUrl, B, false},
      {"ddApiUrl", &S::ddApiUrl, B, false},
      {"retryMinutes", &S::retryMinutes, B, false},
      {"adminPort", &S::adminPort, B, false},
      {"adminAddress", &S::adminAddress, B, false},
      {"adminToken", &S::adminToken, B, false},
      {"adminHosts", &S::adminHosts, B, false},
      {"retryBaseSeconds", &S::retryBaseSeconds, B, false},
      {"defaultRoute", &S::defaultRoute, B, false},
      {"ddAtMobiles", &S::ddAtMobiles, B, true},
      {"ddAtAll", &S::ddAtAll, B, true},
      {"qywxMentionedMobiles", &S::qywxMentionedMobiles, B, true},
      {"fsAtUserIds", &S::fsAtUserIds, B, true},
      {"mentionLevels", &S::mentionLevels, B, true},
      {"clusterDatabase", &S::clusterDatabase, B, false},
      {"clusterNode", &S::clusterNode, B, false},
      {"clusterPoolSize", &S::clusterPoolSize, B, false},
      {"sourceGroupsLabel", &S::sourceGroupsLabel, B, false},
      {"sourceLevelLabel", &S::sourceLevelLabel, B, false},
      {"sourceToken", &S::sourceToken, B, false},
      {"grafanaSigningSecret", &S::grafanaSigningSecret, B, false},
      {"ddFormat", &S::ddFormat, B, true},
      {"fsFormat", &S::fsFormat, B, true},
      {"qywxFormat", &S::qywxFormat, B, true},
      {"appFormat", &S::appFormat, B, true},
      {"mailFormat", &S::mailFormat, B, true},
      {"levelColours", &S::levelColours, B, false},
      {"messageTemplate", &S::messageTemplate, Trim::Ends, true},
      {"groups", nullptr, B, true},
      {"levels", nullptr, B, true},
  };
  return keys;
}

const SettingKey* settingKey(std::string_view key) {
  for (const SettingKey& entry : settingKeys())
    if (entry.key == key) return &entry;
  return nullptr;
}

const std::vector<std::string_view>& knownSettingKeys() {
  // Collected once from the table, so the two cannot drift apart.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const SettingKey& entry : settingKeys()) out.push_back(entry.key);
    return out;
  }();
  return names;
}

// Only the first dot counts: "a.b.c" gives "a" and "b.c", a name validDestinationName then
// refuses. Without a dot both outputs stay unwritten, and otherwise they point into `key`.
bool splitNamedKey(std::string_view key, std::string_view* base, std::string_view* name) {
  const size_t dot = key.find('.');
  if (dot == std::string_view::npos) return false;
  *base = key.substr(0, dot);
  *name = key.substr(dot + 1);
  return true;
}

std::string namedSetting(const Settings& s, std::string_view base, std::string_view name) {
  auto it = s.named.find(std::string(base) + "." + std::string(name));
  return it == s.named.end() ? std::string() : it->second;
}

// Works on bytes, so letters outside ASCII are refused; a dot is refused too.
bool validDestinationName(std::string_view name) {
  constexpr size_t kLongestName = 32;
  if (name.empty() || name.size() > kLongestName) return false;
  return name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
         std::string_view::npos;
}

namespace {

// Trim::Ends needs no work here because storeLine has already trimmed both ends.
std::string trimmed(const std::string& value, Trim trim) {
  return trim == Trim::Blanks ? withoutBlanks(value) : value;
}

// Stores `key` in `named` when it carries a well-formed name after a key
// that may take one.
void storeNamed(const std::string& key, const std::string& value, Settings& s) {
  std::string_view base, name;
  if (!splitNamedKey(key, &base, &name) || !validDestinationName(name)) return;
  const SettingKey* entry = settingKey(base);
  // "ddAccessToken.db" is kept under its full key, while "msgPort.db" is dropped silently because
  // msgPort is not nameable.
  if (entry && entry->nameable) s.named[key] = trimmed(value, entry->trim);
}

}  // namespace

// Fills only what the table names; messageTemplates stays empty here, since no key leads to it.
Settings settingsFromTable(const SettingsTable& table) {
  Settings s;
  for (const auto& [key, value] : table) {
    const SettingKey* entry = settingKey(key);
    if (entry == nullptr) {
      storeNamed(key, value, s);
      continue;
    }
    // "groups" and "levels" have no field, so without a name after a dot their values are ignored;
    // using the null member pointer would be undefined behaviour.
    if (entry->field) s.*(entry->field) = trimmed(value, entry->trim);
  }
  return s;
}
