// The settings reader over any file content, read through its 4096-byte
// pieces: every entry has a key and a value, both non-empty and trimmed of
// white space, the key holds no '=' and neither holds a line feed. Written
// back as key=value lines, the table reads back unchanged. The record
// built from it has no blank in any value but the two that keep theirs.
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
  for (const std::string* value : {&s.msgPort, &s.adminPort, &s.adminAddress, &s.cropID, &s.secret, &s.appID, &s.userID,
                                   &s.qywxAccessToken, &s.ddAccessToken, &s.ddSecret, &s.fsTitle,
                                   &s.fsWebhook, &s.fsSecret, &s.wecomApiUrl, &s.ddApiUrl, &s.smtpHost, &s.smtpPort, &s.smtpUsername, &s.smtpPassword,
                                   &s.smtpToUser, &s.mailContentSuffix, &s.serverUrl,
                                   &s.httpProxyUrl, &s.serverCheckTask, &s.retryMinutes, &s.retryBaseSeconds})
    FUZZ_CHECK(value->find(' ') == std::string::npos);
  auto entry = [&table](const char* key) {
    auto it = table.find(key);
    return it == table.end() ? std::string() : it->second;
  };
  FUZZ_CHECK(s.mailTitlePrefix == entry("mailTitlePrefix"));
  FUZZ_CHECK(s.warnScript == entry("warnScript"));
  return 0;
}
