// Helpers shared by the unit tests: a temporary directory, the log
// pointed into it and the settings record swapped for a test's own.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/log.h"
#include "core/settings.h"

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrix-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Points the process log at a temporary directory and reads back what the
// day's file holds.
class CapturedLog {
 public:
  CapturedLog() { InitLog(dir_.path() + "/"); }
  std::string text() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      if (e.path().extension() == ".log") all += readFile(e.path().string());
    return all;
  }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Swaps the process-wide settings record for `replacement` and puts the
// previous record back when it goes out of scope.
class ScopedSettings {
 public:
  explicit ScopedSettings(Settings replacement) : saved_(std::move(settings)) {
    settings = std::move(replacement);
  }
  ~ScopedSettings() { settings = std::move(saved_); }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  Settings saved_;
};
