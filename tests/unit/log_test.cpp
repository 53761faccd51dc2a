/*
 * Calls the logging functions for real and reads back what they wrote, through CapturedLog or from
 * a temporary directory. The line tests check the header, the separators and the prefix of each
 * thread. The InitLog tests look at the day's file itself, and the DelHisLogFiles tests at which
 * old entries are deleted. Retention is mostly tested with a fixed "now" and file times set
 * relative to it by touch(), so those results do not depend on the clock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(LogLine, FormatCarriesTheCallersLocation) {
  CapturedLog log;
  // Must stay directly above the logLine call, whose line number it predicts for the pattern
  // below.
  const int line = __LINE__ + 1;
  logLine("label:", "value", 42, true);
  logLine("trailing ", "");
  logFormat("failure, error: %v\n", std::string("exit status 3"));
  logFormat("no newline %s %d", "a", 7);
  std::string text = log.text();
  std::regex first("^\\[kestrix-msg\\]\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} log_test\\.cpp:" +
                   std::to_string(line) + ": label: value 42 true\n");
  EXPECT_TRUE(std::regex_search(text, first)) << text;
  EXPECT_NE(text.find(": trailing  \n"), std::string::npos) << "label ending in a blank, empty value";
  // The "[" opens the next entry's header, so the message's own line feed was not doubled.
  EXPECT_NE(text.find(": failure, error: exit status 3\n["), std::string::npos) << "no second line feed";
  EXPECT_NE(text.find(": no newline a 7\n"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // The text must not start with a UTF-8 byte order mark.
  EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF");
}

TEST(LogLine, OperandEndingInLineFeedLeavesAnEmptyLine) {
  CapturedLog log;
  // logLine adds its line feed whatever the operand ends in, giving two here, while logFormat does
  // not double one that is already there.
  logLine("shell run result:", "ok\n");
  EXPECT_NE(log.text().find("shell run result: ok\n\n"), std::string::npos);
}

// What each line of this file's calls says after its source location.
std::vector<std::string> messages(const CapturedLog& log) {
  // The prefix is part of the captured message. Lines without this header, or logged from another
  // source file, do not match and are left out.
  const std::regex header(R"(^\[kestrix-msg\]\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:\d+: (.*)$)");
  std::vector<std::string> out;
  std::smatch m;
  for (const std::string& line : log.lines())
    if (std::regex_match(line, m, header)) out.push_back(m[1]);
  return out;
}

// A prefix stands between the location and the message; an inner one
// stands alone and gives way to the outer one when it ends; another thread
// neither sees this thread's prefix nor lends it its own.
TEST(LogLine, ScopedPrefixMarksTheMessagesOfItsThreadWhileItLives) {
  CapturedLog log;
  {
    ScopedLogPrefix db("[db] ");
    logLine("outer", 1);
    {
      ScopedLogPrefix ops("[ops] ");
      logFormat("inner %v", 2);
      // Joined at once, so that its line has a fixed place in the expected order.
      std::thread([] { logLine("another thread"); }).join();
    }
    logLine("outer again");
    // `prefixed` tells this thread that the other one has set its prefix, and `go` keeps that
    // prefix alive until this thread has logged. Without both, the two prefixes might never exist
    // at the same time.
    std::promise<void> prefixed, go;
    std::thread other([&] {
      ScopedLogPrefix own("[web] ");
      prefixed.set_value();
      go.get_future().wait();
      logLine("its own prefix");
    });
    prefixed.get_future().wait();
    logLine("while the other thread has one");
    go.set_value();
    other.join();
  }
  logLine("after");
  EXPECT_EQ(messages(log), (std::vector<std::string>{
                               "[db] outer 1", "[ops] inner 2", "another thread", "[db] outer again",
                               "[db] while the other thread has one", "[web] its own prefix", "after"}))
      << log.text();
}

TEST(InitLog, CreatesDirectoryAndAppendsAcrossRestarts) {
  TempDir root;
  // None of these levels exists yet, so InitLog has to create the parents too.
  std::string dir = root / "a/b/log/";
  InitLog(dir);
  logLine("first");
  InitLog(dir);  // a restart on the same day opens the same file again
  logLine("second");
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // All permission bits must be set; a plain mkdir would lose those masked by the umask.
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  std::vector<fs::path> files{fs::directory_iterator(dir), fs::directory_iterator()};
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(\d{4}-\d{2}-\d{2}\.log)")));
  std::string text = readFile(files[0].string());
  // Had the second InitLog truncated the file, find("first") would give npos, the largest value,
  // and the comparison would fail.
  EXPECT_LT(text.find("first"), text.find("second"));
}

TEST(InitLog, DayFileIsNotInheritedByChildren) {
  CapturedLog log;
  logLine("x");
  int flags = -1;
  // Each entry is named after an open descriptor and links to its file, which is how the log's
  // descriptor is found without access to it.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.extension() == ".log" && target.string().find(log.dir()) == 0)
      flags = fcntl(std::stoi(e.path().filename().string()), F_GETFD);
  }
  ASSERT_NE(flags, -1) << "day's file not open";
  // With this flag the descriptor is closed on exec, so a started program does not hold the log
  // open.
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

struct Entry {
  std::string name;
  int64_t age;  // seconds before "now"; negative lies in the future
  bool directory;
  bool keepsContent;  // directory with a file inside
  bool removed;
};

// Sets access and modification time alike, in whole seconds.
void touch(const std::string& path, int64_t mtime) {
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST(DelHisLogFiles, RetentionTable) {
  const int64_t now = 1'800'000'000;
  const int64_t days30 = 30 * diff_time;
  // The limit is strict: exactly 30 days stays, one second more goes. The suffix is case-sensitive
  // and must end the name, so "x.LOG" and "a.log.1" stay while a bare ".log" goes. An old
  // directory goes only if it is empty.
  const std::vector<Entry> entries = {
      {"exactly30.log", days30, false, false, false},
      {"older.log", days30 + 1, false, false, true},
      {"young.log", 100, false, false, false},
      {"x.LOG", days30 * 2, false, false, false},
      {"a.log.1", days30 * 2, false, false, false},
      {".log", days30 * 2, false, false, true},
      {"log", days30 * 2, false, false, false},
      {"future.log", -1000, false, false, false},
      {"empty.log", days30 * 2, true, false, true},
      {"full.log", days30 * 2, true, true, false},
  };
  CapturedLog log;
  TempDir dir;
  for (const Entry& e : entries) {
    std::string p = dir / e.name;
    if (e.directory) {
      fs::create_directory(p);
      if (e.keepsContent) std::ofstream(p + "/inner.txt") << "x";
    } else {
      std::ofstream(p) << "x";
    }
    // Comes last, because writing the file or adding one to the directory would renew the time.
    touch(p, now - e.age);
  }
  DelHisLogFilesAt(dir.path() + "/", "30", now);
  std::string text = log.text();
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(fs::exists(dir / e.name), !e.removed);
    // Worked out apart from `removed`, because the two differ for "full.log": it is old enough and
    // gets its log line, yet stays as it is not empty.
    bool old = e.age > days30 && e.name.size() >= 4 && e.name.substr(e.name.size() - 4) == ".log";
    EXPECT_EQ(text.find("删除历史日志文件: " + e.name + "\n") != std::string::npos, old);
  }
}

TEST(DelHisLogFiles, DaysArgument) {
  const int64_t now = 1'800'000'000;
  struct Case {
    std::string days;
    bool removesFortyDayOld;
    bool errorLine;
  } cases[] = {
      {"", true, false},       {"30", true, false},  {"+45", false, false},
      {"abc", false, true},    {"3 0", false, true}, {"99999999999", false, true},
      {"-1", true, false},
  };
  // The file is 40 days old: "30" removes it, "+45" is read as 45 and keeps it. Text that is no
  // number or is too large removes nothing and is logged, while "-1" is accepted and removes the
  // file.
  for (const Case& c : cases) {
    SCOPED_TRACE("days=" + c.days);
    CapturedLog log;
    TempDir dir;
    std::string p = dir / "old.log";
    std::ofstream(p) << "x";
    touch(p, now - 40 * diff_time);
    DelHisLogFilesAt(dir.path() + "/", c.days, now);
    EXPECT_EQ(!fs::exists(p), c.removesFortyDayOld);
    // An error line is recognised by the quoted argument. For the empty argument the quoted "30"
    // is looked for, and must be absent.
    EXPECT_EQ(log.text().find(c.days.empty() ? "\"30\"" : "\"" + c.days + "\"") != std::string::npos,
              c.errorLine);
  }
}

TEST(DelHisLogFiles, MissingDirectoryIsCreated) {
  CapturedLog log;
  TempDir root;
  DelHisLogFiles(root / "later/", "30");
  EXPECT_TRUE(fs::is_directory(root / "later"));
}

}  // namespace
