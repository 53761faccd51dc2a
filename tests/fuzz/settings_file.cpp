// The settings reader over any file content, read through its 4096-byte
// pieces: every entry has a key and a value, both non-empty and trimmed of
// white space, the key holds no '=' and neither holds a line feed. Written
// back as key=value lines, the table reads back unchanged. The record
// built from it has no blank in any value but the two that keep theirs,
// and its named keys are exactly the table's keys that carry a well-formed
// name after a key that may take one, their values without blanks.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "fuzz_check.h"

namespace {

// A file in memory, rewritten for each input and read through its
// /proc path, as the service reads its settings file.
struct MemoryFile {
  int fd = memfd_create("settings", 0);
  std::string path = "/proc/self/fd/" + std::to_string(fd);

  void fill(std::string_view data) {
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    FUZZ_CHECK(pwrite(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size()));
  }
};

SettingsTable readBack(MemoryFile& file, std::string_view data) {
  file.fill(data);
  return initConfig(file.path);
}

void checkEntry(const std::string& key, const std::string& value) {
  FUZZ_CHECK(!key.empty() && !value.empty());
  FUZZ_CHECK(trimWhiteSpace(key) == key);
  FUZZ_CHECK(trimWhiteSpace(value) == value);
  FUZZ_CHECK(key.find('=') == std::string::npos);
  FUZZ_CHECK(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
  FUZZ_CHECK(key.size() + 1 + value.size() <= 4096);
}

std::string withoutBlanks(std::string value) {
  std::erase(value, ' ');
  return value;
}

// The record's values: each as its key's trim says.
void checkRecord(const SettingsTable& table, const Settings& s) {
  for (const SettingKey& entry : settingKeys()) {
    if (entry.field == nullptr) continue;
    const std::string& value = s.*(entry.field);
    auto it = table.find(std::string(entry.key));
    const std::string read = it == table.end() ? std::string() : it->second;
    FUZZ_CHECK(value == (entry.trim == Trim::Blanks ? withoutBlanks(read) : read));
    if (entry.trim == Trim::Blanks) FUZZ_CHECK(value.find(' ') == std::string::npos);
  }
}

// True when `key` is a key that may take a name, a dot and a well-formed
// name.
bool namedKey(const std::string& key) {
  std::string_view base, name;
  if (!splitNamedKey(key, &base, &name)) return false;
  const SettingKey* entry = settingKey(base);
  return entry && entry->nameable && validDestinationName(name);
}

void checkNamed(const SettingsTable& table, const Settings& s) {
  for (const auto& [key, value] : s.named) {
    FUZZ_CHECK(namedKey(key));
    FUZZ_CHECK(value.find(' ') == std::string::npos);
    auto it = table.find(key);
    FUZZ_CHECK(it != table.end() && value == withoutBlanks(it->second));
  }
  for (const auto& [key, value] : table)
    if (namedKey(key)) FUZZ_CHECK(s.named.count(key) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile file;
  FUZZ_CHECK(file.fd >= 0);
  const SettingsTable table = readBack(file, std::string_view(reinterpret_cast<const char*>(data), size));
  std::string written;
  for (const auto& [key, value] : table) {
    checkEntry(key, value);
    written += key + "=" + value + "\n";
  }
  FUZZ_CHECK(readBack(file, written) == table);

  const Settings s = settingsFromTable(table);
  checkRecord(table, s);
  checkNamed(table, s);
  return 0;
}
