#include "common/log.h"

#include "common/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace {

// The lock of the log. Lines are held for two short writes, so a waiting
// thread spins briefly before it sleeps (an adaptive mutex): under many
// connections that saves a sleep and a wake-up per line.
class LineLock {
 public:
  LineLock() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

// The log's state. `mutex` covers every write of a line and every change
// of the outputs; `setUp` turns on the prefix and the full header.
struct LogState {
  LineLock mutex;
  int fileFd = -1;
  // Standard output is the null device: console writes are skipped, as
  // they would reach nobody.
  bool consoleDiscarded = false;
  std::atomic<bool> setUp{false};
};

LogState& state() {
  static LogState s;
  return s;
}

// "2026/12/15 08:05:09 " for the current local time, cached per second.
void appendDateTime(logdetail::Buffer& b) {
  thread_local time_t cachedSecond = -1;
  thread_local char cached[64];
  time_t now = time(nullptr);
  if (now != cachedSecond) {
    struct tm tm;
    localtime_r(&now, &tm);
    snprintf(cached, sizeof cached, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecond = now;
  }
  b.append(cached, cached + 20);
}

std::string localDate() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Whether `fd` is open on the null device, which takes every write and
// keeps nothing.
bool isNullDevice(int fd) {
  struct stat st, null;
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 &&
         S_ISCHR(null.st_mode) && st.st_rdev == null.st_rdev;
}

// One write to one output; a failing or short write is dropped.
void writeOnce(int fd, const char* data, size_t size) {
  if (fd >= 0) (void)!::write(fd, data, size);
}

// One write to the day's file, which only this process appends to. What a
// short write (a full disk) left of the line is cut off again, so the file
// holds whole lines only and the next line starts on a line of its own.
void writeWhole(int fd, const char* data, size_t size) {
  if (fd < 0) return;
  const ssize_t n = ::write(fd, data, size);
  if (n <= 0 || static_cast<size_t>(n) == size) return;
  const off_t end = lseek(fd, 0, SEEK_CUR);
  if (end >= n) (void)!ftruncate(fd, end - n);
}

// Reads `text` as a signed decimal integer of 32 bits: an optional sign and
// digits only.
bool parseDays(const std::string& text, int32_t& days) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  bool plus = begin != end && *begin == '+';
  if (plus) ++begin;
  if (begin == end || *begin == '+' || (plus && *begin == '-')) return false;
  auto [ptr, ec] = std::from_chars(begin, end, days);
  return ec == std::errc() && ptr == end;
}

struct DirEntry {
  std::string name;
  int64_t mtime;
};

bool listDir(const std::string& path, std::vector<DirEntry>* entries, std::string* err) {
  DIR* dir = opendir(path.c_str());
  if (!dir) {
    *err = errnoText("open " + path, errno);
    return false;
  }
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries->push_back({name, static_cast<int64_t>(st.st_mtim.tv_sec)});
  }
  closedir(dir);
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

bool endsWithLog(const std::string& name) {
  return name.size() >= 4 && name.compare(name.size() - 4, 4, ".log") == 0;
}

}  // namespace

namespace logdetail {

// The calling thread's text before each message; see ScopedLogPrefix.
thread_local std::string messagePrefix;

Buffer& beginLine(const std::source_location& loc) {
  thread_local Buffer line;
  line.clear();
  const bool full = state().setUp.load(std::memory_order_acquire);
  if (full) append(line, std::string_view("[kestrix-msg]"));
  appendDateTime(line);
  if (full) {
    std::string_view file = loc.file_name();
    size_t slash = file.rfind('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    fmt::format_to(std::back_inserter(line), "{}:{}: ", file, loc.line());
  }
  append(line, messagePrefix);
  return line;
}

void endLine(Buffer& line) {
  if (line.size() == 0 || line.data()[line.size() - 1] != '\n') line.push_back('\n');
  LogState& s = state();
  std::lock_guard<LineLock> lock(s.mutex);
  if (!s.setUp.load(std::memory_order_relaxed)) {
    writeOnce(STDERR_FILENO, line.data(), line.size());
    return;
  }
  // Each output on its own: a console that has gone (a pipe without a
  // reader, a closed terminal) never costs the file its line.
  if (!s.consoleDiscarded) writeOnce(STDOUT_FILENO, line.data(), line.size());
  writeWhole(s.fileFd, line.data(), line.size());
}

void formatInto(Buffer& b, std::string_view format, const std::string_view* values, size_t count) {
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      b.push_back(c);
      continue;
    }
    char verb = format[i + 1];
    if (verb == '%') {
      b.push_back('%');
    } else if (verb == 'v' || verb == 's' || verb == 'd') {
      if (next < count) {
        append(b, values[next++]);
      } else {
        append(b, std::string_view("%!"));
        b.push_back(verb);
        append(b, std::string_view("(MISSING)"));
      }
    } else {
      b.push_back(c);
      continue;
    }
    ++i;
  }
}

}  // namespace logdetail

ScopedLogPrefix::ScopedLogPrefix(std::string text)
    : outer_(std::exchange(logdetail::messagePrefix, std::move(text))) {}

ScopedLogPrefix::~ScopedLogPrefix() { logdetail::messagePrefix = std::move(outer_); }

bool isExist(const std::string& f) {
  struct stat st;
  if (stat(f.c_str(), &st) == 0) return true;
  return errno == EEXIST;
}

bool createDir(const std::string& path, std::string* failure) {
  // Create each missing level from the top down, like "mkdir -p".
  std::string err;
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string level = path.substr(0, pos);
    if (level.empty() || level.back() == '/') continue;
    if (mkdir(level.c_str(), 0777) == 0) continue;
    int e = errno;
    struct stat st;
    if (e == EEXIST && stat(level.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (e == EEXIST) e = ENOTDIR;
    err = errnoText("mkdir " + level, e);
    break;
  }
  if (!err.empty()) {
    logLine(err);
    *failure = std::move(err);
    return false;
  }
  chmod(path.c_str(), 0777);
  return true;
}

void InitLog(const std::string& path) {
  std::string err;  // logged by createDir
  if (!isExist(path)) createDir(path, &err);
  std::string name = path + localDate() + ".log";
  int fd = open(name.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0766);
  if (fd < 0) logLine(fmt::format("open {}: {}", name, errnoText(errno)));

  const bool discarded = isNullDevice(STDOUT_FILENO);
  LogState& s = state();
  std::lock_guard<LineLock> lock(s.mutex);
  if (s.fileFd >= 0) close(s.fileFd);
  s.fileFd = fd;
  s.consoleDiscarded = discarded;
  s.setUp.store(true, std::memory_order_release);
}

bool logFileOpen() {
  LogState& s = state();
  std::lock_guard<LineLock> lock(s.mutex);
  return s.fileFd >= 0;
}

void DelHisLogFiles(const std::string& path, const std::string& logDays) {
  DelHisLogFilesAt(path, logDays, static_cast<int64_t>(time(nullptr)));
}

void DelHisLogFilesAt(const std::string& path, const std::string& logDays, int64_t now) {
  std::string err;
  if (!isExist(path)) createDir(path, &err);  // a failure is logged there
  std::string daysText = logDays.empty() ? "30" : logDays;
  int32_t days = 0;
  if (!parseDays(daysText, days)) {
    logLine(fmt::format("invalid number of days to keep logs: \"{}\"", daysText));
    return;
  }
  std::vector<DirEntry> entries;
  if (!listDir(path, &entries, &err)) {
    logLine(err);
    return;
  }
  const int64_t limit = static_cast<int64_t>(days) * diff_time;
  for (const DirEntry& e : entries) {
    if (now - e.mtime <= limit) continue;
    if (!endsWithLog(e.name)) continue;
    logLine("删除历史日志文件:", e.name);
    std::string victim = path + "/" + e.name;
    ::remove(victim.c_str());
  }
}
