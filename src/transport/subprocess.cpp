#include "transport/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/environment.h"
#include "common/text.h"

namespace {

// The spawn attributes and file actions, released on every path.
struct SpawnPlan {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
};

// Fills `plan`: /dev/null on 0, the pipes' write ends on 1 and 2, every
// higher descriptor closed (the service's own descriptors are close-on-exec
// already; this also keeps out any a library opened without the flag);
// default signal dispositions and an empty mask, whatever this thread has.
int preparePlan(SpawnPlan& plan, int outWrite, int errWrite) {
  int rc = posix_spawn_file_actions_addopen(&plan.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&plan.actions, outWrite, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&plan.actions, errWrite, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3);
  sigset_t set;
  sigemptyset(&set);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&plan.attr, &set);
  sigfillset(&set);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&plan.attr, &set);
  if (rc == 0) rc = posix_spawnattr_setflags(&plan.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  return rc;
}

bool spawnWith(const std::vector<std::string>& args, int outWrite, int errWrite, pid_t* pid,
               std::string* err) {
  if (args.empty()) {
    *err = "start: no program given";
    return false;
  }
  SpawnPlan plan;
  int rc = preparePlan(plan, outWrite, errWrite);
  if (rc != 0) {
    *err = errnoText("prepare child", rc);
    return false;
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  {
    std::shared_lock<std::shared_mutex> lock(environmentLock());
    rc = posix_spawnp(pid, argv[0], &plan.actions, &plan.attr, argv.data(), environ);
  }
  if (rc != 0) {
    *err = fmt::format("start \"{}\": {}", args[0], std::strerror(rc));
    return false;
  }
  return true;
}

// A pipe whose two ends are close-on-exec.
bool openPipe(Fd* readEnd, Fd* writeEnd, std::string* err) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    *err = errnoText("pipe", errno);
    return false;
  }
  readEnd->reset(ends[0]);
  writeEnd->reset(ends[1]);
  return true;
}

void keep(CapturedStream& s, const char* data, size_t size, size_t limit) {
  size_t room = limit - std::min(limit, s.data.size());
  if (size > room) s.cut = true;
  s.data.append(data, std::min(size, room));
}

// Reads once from a pipe that poll reported; closes it at its end or on a
// read failure.
void readReady(const pollfd& p, Fd& fd, CapturedStream& s, size_t limit, std::string& failure) {
  if (!fd.valid() || p.revents == 0) return;
  char buf[65536];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n > 0) {
    keep(s, buf, static_cast<size_t>(n), limit);
    return;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n < 0 && failure.empty()) failure = errnoText("read child output", errno);
  fd.reset();
}

}  // namespace

bool startSubprocess(const std::vector<std::string>& args, Subprocess* child, std::string* err) {
  Fd outRead, outWrite, errRead, errWrite;
  if (!openPipe(&outRead, &outWrite, err) || !openPipe(&errRead, &errWrite, err)) return false;
  pid_t pid = -1;
  if (!spawnWith(args, outWrite.get(), errWrite.get(), &pid, err)) return false;
  child->pid = pid;
  child->stdoutFd = std::move(outRead);
  child->stderrFd = std::move(errRead);
  return true;
}

bool drainSubprocess(Subprocess* child, CapturedStream* out, CapturedStream* errOut, size_t limit,
                     std::string* err) {
  std::string failure;
  // Ends when both pipes are at their end, that is when the child and
  // whatever it started have closed them. poll skips a closed (-1) entry.
  while (child->stdoutFd.valid() || child->stderrFd.valid()) {
    pollfd fds[2] = {{child->stdoutFd.get(), POLLIN, 0}, {child->stderrFd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failure = errnoText("poll child output", errno);
      break;
    }
    readReady(fds[0], child->stdoutFd, *out, limit, failure);
    readReady(fds[1], child->stderrFd, *errOut, limit, failure);
  }
  child->stdoutFd.reset();
  child->stderrFd.reset();
  if (failure.empty()) return true;
  *err = std::move(failure);
  return false;
}

void awaitExit(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

bool reapSubprocess(pid_t pid, std::string* err) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    *err = errnoText("wait", errno);
  } else if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return true;
    *err = fmt::format("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    const char* name = sigdescr_np(WTERMSIG(status));
    *err = name ? fmt::format("signal: {}", name) : fmt::format("signal: {}", WTERMSIG(status));
  } else {
    *err = fmt::format("wait status {}", status);
  }
  return false;
}
