#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channels/alert_script.h"
#include "common/threads.h"
#include "core/settings.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Splits the NUL-terminated fields that `printf '%s\0' "$@"` wrote.
std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    fields.push_back(text.substr(start, end - start));
  return fields;
}

// True when `needles` occur in `haystack` in this order.
bool inOrder(const std::string& haystack, const std::vector<std::string>& needles) {
  size_t pos = 0;
  for (const std::string& n : needles) {
    pos = haystack.find(n, pos);
    if (pos == std::string::npos) return false;
    pos += n.size();
  }
  return true;
}

// Points standard output at /dev/null for one scope; the log file still
// receives every line.
class QuietStdout {
 public:
  QuietStdout() : saved_(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)) {
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStdout() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

class AlertScriptTest : public ::testing::Test {
 protected:
  void TearDown() override { useScript(""); }

  // Installs settings that run `command` as the alert script.
  static void useScript(const std::string& command) {
    Settings s = *currentSettings();
    s.warnScript = command;
    installSettings(std::move(s));
  }

  // Writes an executable bash script named `name` with `body`.
  std::string script(const std::string& name, const std::string& body) const {
    const std::string p = dir_ / name;
    std::ofstream(p) << "#!/bin/bash\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  // A script that records its arguments, NUL-terminated, in the file "args".
  std::string argsRecorder() const { return script("rec.sh", "printf '%s\\0' \"$@\" > " + at("args")); }
  std::string at(const std::string& name) const { return dir_ / name; }

  TempDir dir_;
  CapturedLog log_;  // what this test logs
};

TEST_F(AlertScriptTest, ValuesReachScriptAsFourSeparateArguments) {
  const std::string hostile = "say \"hi\", it's $HOME `touch " + at("pwned1") + "`; touch " +
                              at("pwned2") + "\nsecond line";
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string content, toUser, groups, warnLevel;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"", "", "", "", {"", "NULL", "NULL", "NULL"}},
      {"text", "u", "g", "l", {"text", "u", "l", "g"}},  // level before groups
      {hostile, "a b", "$(id)", "*", {hostile, "a b", "*", "$(id)"}},
      // An argument cannot hold a NUL byte: each becomes U+FFFD.
      {std::string("a\0b\0", 4), std::string(1, '\0'), "g", "l", {"a" + fffd + "b" + fffd, fffd, "l", "g"}},
  };
  useScript(argsRecorder());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    fs::remove(at("args"));
    goWarnScriptWithin(kPatience, c.content, c.toUser, c.groups, c.warnLevel);
    EXPECT_EQ(splitNul(readFile(at("args"))), c.args);
  }
  EXPECT_FALSE(fs::exists(at("pwned1")));
  EXPECT_FALSE(fs::exists(at("pwned2")));
  const std::string text = log_.text();
  EXPECT_NE(text.find("执行告警脚本 " + currentSettings()->warnScript + " \"\" \"NULL\" \"NULL\" \"NULL\"\n"),
            std::string::npos);
  EXPECT_NE(text.find("执行告警脚本 " + currentSettings()->warnScript + " \"text\" \"u\" \"l\" \"g\"\n"),
            std::string::npos);
  EXPECT_NE(text.find(" \"" + hostile + "\" \"a b\" \"*\" \"$(id)\"\n"), std::string::npos);
}

TEST_F(AlertScriptTest, ScriptLineWithOwnArgumentsReceivesThemFirst) {
  useScript(argsRecorder() + " first 'second word'");
  goWarnScriptWithin(kPatience, "c", "", "", "");
  EXPECT_EQ(splitNul(readFile(at("args"))),
            (std::vector<std::string>{"first", "second word", "c", "NULL", "NULL", "NULL"}));
}

TEST_F(AlertScriptTest, OutcomeLinesFollowExitStatus) {
  struct Case {
    const char* body;
    std::vector<std::string> lines;  // in this order
    const char* absent;
    Outcome outcome;
  };
  const Case cases[] = {
      {"echo ok; echo hidden >&2", {"shell run result: ok\n\n[", "shell run success\n"}, "hidden",
       Outcome::Delivered},
      {"exit 0", {"shell run result: \n[", "shell run success\n"}, "failure", Outcome::Delivered},
      {"echo hidden; printf bad >&2; exit 3",
       {"shell run err: bad\n[", "execute command failure, error: exit status 3\n"},
       "hidden", Outcome::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    CapturedLog caseLog;
    useScript(script("outcome.sh", c.body));
    EXPECT_EQ(goWarnScriptWithin(kPatience, "c", "", "", "").outcome, c.outcome);
    const std::string text = caseLog.text();
    EXPECT_TRUE(inOrder(text, c.lines)) << text;
    EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
    EXPECT_EQ(text.find("shell run out time"), std::string::npos) << text;
  }
}

TEST_F(AlertScriptTest, BashMissingFromPathFailsAtOnce) {
  useScript(argsRecorder());
  {
    ScopedEnv path("PATH", dir_ / "empty");
    EXPECT_EQ(goWarnScriptWithin(kPatience, "c", "", "", "").outcome, Outcome::Refused);
  }
  const std::string text = log_.text();
  EXPECT_TRUE(inOrder(text, {"shell run err: \n[", "execute command failure, error: start \"bash\": "}))
      << text;
  EXPECT_FALSE(fs::exists(at("args")));
  EXPECT_EQ(text.find("shell run out time"), std::string::npos) << text;
}

TEST_F(AlertScriptTest, RefusedWorkerThreadIsOneFailureLineAndTheNextCallRuns) {
  useScript(argsRecorder());
  {
    RefuseThreadStarts refuse(EAGAIN);
    goWarnScriptWithin(kPatience, "c", "", "", "");
  }
  const std::string text = log_.text();
  EXPECT_TRUE(inOrder(text, {"执行告警脚本 ",
                             "execute command failure, error: cannot start a worker thread: "
                             "Resource temporarily unavailable\n"}))
      << text;
  EXPECT_EQ(text.find("shell run"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(at("args")));

  goWarnScriptWithin(kPatience, "again", "", "", "");
  EXPECT_EQ(splitNul(readFile(at("args"))), (std::vector<std::string>{"again", "NULL", "NULL", "NULL"}));
}

TEST_F(AlertScriptTest, ChildInheritsEnvironmentOfTheMomentAndWorkingDirectory) {
  useScript(script("env.sh", "printf '%s|%s|' \"$HTTP_PROXY\" \"$(pwd -P)\"; cat"));
  {
    ScopedEnv proxy("HTTP_PROXY", "http://127.0.0.1:9");
    goWarnScriptWithin(kPatience, "c", "", "", "");
  }
  // cat reads the empty standard input and ends at once.
  EXPECT_NE(log_.text().find("shell run result: http://127.0.0.1:9|" +
                       fs::canonical(fs::current_path()).string() + "|\n"),
            std::string::npos)
      << log_.text();
}

TEST_F(AlertScriptTest, ChildHoldsOnlyItsStandardDescriptors) {
  // A descriptor opened without close-on-exec, as a library might.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  // Lists the script's descriptors as "N=target" lines; readlink prints
  // nothing for the one the listing itself used and closed.
  useScript(script("fds.sh",
                   "for f in /proc/$$/fd/*; do printf '%s=' \"${f##*/}\"; "
                   "readlink \"$f\" || echo; done"));
  goWarnScriptWithin(kPatience, "c", "", "", "");
  close(stray);
  const std::string text = log_.text();
  const std::string label = "shell run result: ";
  const size_t begin = text.find(label);
  ASSERT_NE(begin, std::string::npos) << text;
  std::istringstream lines(text.substr(begin + label.size(), text.find("\n\n", begin) - begin - label.size()));
  std::map<std::string, std::string> fds;
  for (std::string line; std::getline(lines, line);)
    fds[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  EXPECT_EQ(fds["0"], "/dev/null");
  EXPECT_EQ(fds["1"].rfind("pipe:", 0), 0u);
  EXPECT_EQ(fds["2"].rfind("pipe:", 0), 0u);
  for (const auto& [fd, target] : fds) {
    // Beyond 0 to 2 only bash's own: the script file it reads, or the
    // directory it listed.
    if (fd != "0" && fd != "1" && fd != "2") {
      EXPECT_TRUE(target.empty() || target == at("fds.sh")) << fd << "=" << target;
    }
  }
}

TEST_F(AlertScriptTest, ChildStartsWithDefaultSignalsUnblocked) {
  // The service ignores SIGPIPE; a script's pipelines must not inherit that.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  useScript(script("sig.sh", "grep -E '^Sig(Ign|Blk)' /proc/self/status"));
  goWarnScriptWithin(kPatience, "c", "", "", "");
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &old, nullptr);
  const std::string text = log_.text();
  const std::string blocked = "shell run result: SigBlk:\t";
  const size_t pos = text.find(blocked);
  ASSERT_NE(pos, std::string::npos) << text;
  EXPECT_EQ(text.substr(pos + blocked.size(), 16), std::string(16, '0'));
  const size_t ign = text.find("SigIgn:\t", pos);
  ASSERT_NE(ign, std::string::npos) << text;
  // Signals 1 to 31; the C library keeps its own two above them ignored.
  const unsigned long long ignored = std::stoull(text.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << text.substr(ign, 24);
}

TEST_F(AlertScriptTest, TimeOutKillsChildAloneAndWorkerLineFollows) {
  // The grandchild keeps standard error open after the kill until the test
  // lets it go (or a minute has passed).
  const std::string awaitGo = "for i in $(seq 1200); do [ -e " + at("go") + " ] && break; sleep 0.05; done";
  useScript(
      script("slow.sh", "echo $$ > " + at("pid") + "; (" + awaitGo + "; echo late >&2) & exec sleep 300"));
  const auto start = std::chrono::steady_clock::now();
  const Delivery delivery = goWarnScriptWithin(3000ms, "c", "", "", "");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 3000ms);
  EXPECT_LT(took, 30s);  // did not wait for the grandchild, which waits for the test
  std::string text = log_.text();
  EXPECT_NE(text.find("shell run out time\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("shell run err:"), std::string::npos) << text;
  EXPECT_EQ(delivery.outcome, Outcome::Refused);  // never run twice for one alert

  // The child dies (a zombie until the worker's wait) while the grandchild
  // lives on.
  const std::string pid = readFile(at("pid")).substr(0, readFile(at("pid")).find('\n'));
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(waitUntil([&pid] {
    const std::string stat = readFile("/proc/" + pid + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }));

  std::ofstream(at("go")).close();
  ASSERT_TRUE(log_.waitFor("shell run err: late\n"));
  text = log_.text();
  EXPECT_TRUE(inOrder(text, {"shell run out time\n", "shell run err: late\n"})) << text;
  // The caller has returned, so no failure line of its own can follow.
  EXPECT_EQ(text.find("execute command failure"), std::string::npos) << text;
}

TEST_F(AlertScriptTest, OutputOverLimitIsCutWhileChildRunsToItsEnd) {
  useScript(script("big.sh",
                   "head -c 3000000 /dev/zero | tr '\\0' a; "
                   "head -c 2000000 /dev/zero | tr '\\0' b >&2; echo end > " +
                       at("end")));
  {
    QuietStdout quiet;  // the console would get the whole megabyte
    goWarnScriptWithin(kPatience, "c", "", "", "");
  }
  EXPECT_TRUE(fs::exists(at("end")));
  const std::string text = log_.text();
  EXPECT_TRUE(inOrder(text, {"shell run result: " + std::string(warnScriptCaptureLimit, 'a') +
                                 "...[output cut at 1 MiB]\n[",
                             "shell run success\n"}));
}

TEST_F(AlertScriptTest, TwoCallsRunTheirScriptsAtOnce) {
  // Each script marks its start and succeeds only once it sees the other's
  // mark, so one after the other both would fail.
  const std::string awaitOther =
      "for i in $(seq 1 1200); do [ -e " + at("") + "\"$2\" ] && exit 0; sleep 0.05; done; exit 1";
  useScript(script("pair.sh", "touch " + at("") + "\"$1\"; " + awaitOther));
  std::thread other([] { goWarnScriptWithin(kPatience, "one", "two", "", ""); });
  goWarnScriptWithin(kPatience, "two", "one", "", "");
  other.join();
  const std::string text = log_.text();
  EXPECT_TRUE(inOrder(text, {"shell run success\n", "shell run success\n"})) << text;
  EXPECT_EQ(text.find("failure"), std::string::npos) << text;
}

}  // namespace
