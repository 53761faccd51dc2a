// Helpers shared by the unit tests: a bounded wait, a temporary directory,
// the log pointed into one and the settings record swapped for a test's own.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "core/settings.h"

// How long a test waits for what comes at once on an idle machine (a log
// line, a script's outcome, a thread's run): plenty, so that a busy machine
// passes too.
inline constexpr std::chrono::seconds kPatience{60};

// Polls `done` until it holds or kPatience has passed; returns whether it
// holds.
template <typename Pred>
bool waitUntil(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return done();
}

// A fresh directory under the system's temporary directory.
inline std::string makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrix-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// A fresh temporary directory, removed with everything in it when the
// object goes.
class TempDir {
 public:
  TempDir() : path_(makeTempDir()) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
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

// Points the process log at a fresh temporary directory for as long as it
// lives, and reads back what was logged since it was made.
class CapturedLog {
 public:
  CapturedLog() { InitLog(dir_.path() + "/"); }
  // Everything logged since construction: the day files in date order.
  std::string text() const {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      if (e.path().extension() == ".log") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    std::string all;
    for (const std::string& f : files) all += readFile(f);
    return all;
  }
  // text() split at its line feeds.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The lines that contain `label`.
  std::vector<std::string> linesWith(const std::string& label) const {
    std::vector<std::string> out;
    for (const std::string& line : lines())
      if (line.find(label) != std::string::npos) out.push_back(line);
    return out;
  }
  // Polls until the log holds `needle` or kPatience has passed; returns
  // whether it holds.
  bool waitFor(const std::string& needle) const {
    return waitUntil([&] { return text().find(needle) != std::string::npos; });
  }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Settings that switch every channel on. Nothing listens at the addresses:
// tests that call the real senders point them elsewhere first.
inline Settings everyChannelOn() {
  Settings s;
  s.cropID = s.secret = s.appID = "w";
  s.qywxAccessToken = "q";
  s.ddAccessToken = "d";
  s.fsWebhook = "http://127.0.0.1:9/hook";
  s.smtpHost = "127.0.0.1";
  s.smtpPort = "25";
  s.smtpUsername = "u";
  s.smtpPassword = "p";
  s.httpProxyUrl = "http://127.0.0.1:3128";
  s.warnScript = "/bin/true";
  return s;
}

// Installs `replacement` as the process-wide settings and puts the previous
// record back when it goes out of scope.
class ScopedSettings {
 public:
  explicit ScopedSettings(Settings replacement) : saved_(currentSettings()) {
    installSettings(std::move(replacement));
  }
  ~ScopedSettings() { installSettings(*saved_); }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  SettingsSnapshot saved_;
};

// Installs the settings in force with `field` set to `value`.
inline void setSetting(std::string Settings::*field, std::string value) {
  Settings s = *currentSettings();
  s.*field = std::move(value);
  installSettings(std::move(s));
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = getenv(name);
    if (old) old_ = old;
    hadOld_ = old != nullptr;
    setenv(name, value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { hadOld_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::string old_;
  bool hadOld_ = false;
};

// A wall clock that stands still until a test moves it, for the expiring
// cache.
struct ManualTime {
  std::atomic<int64_t> offsetSeconds{0};
  std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
  std::function<std::chrono::system_clock::time_point()> clock() {
    return [this] { return start + std::chrono::seconds(offsetSeconds.load()); };
  }
};

// Takes every free descriptor of the process for as long as it lives, so
// that each open, socket or pipe fails with "Too many open files"; the
// soft limit is lowered for it and put back after, with the descriptors.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, kMost);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (size_t i = 0; i < kMost; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
  ~NoFreeDescriptors() { release(); }

  // Gives the descriptors back before the end of the scope.
  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  static constexpr rlim_t kMost = 1024;
  rlimit saved_{};
  std::vector<int> held_;
};
