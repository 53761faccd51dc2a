#include "channels/alert_script.h"

#include <signal.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "channels/channel_table.h"
#include "common/log.h"
#include "common/threads.h"
#include "core/settings.h"
#include "transport/subprocess.h"

namespace {

// What the waiting caller and the worker share. The worker holds it through
// a shared_ptr, so it outlives a caller that gave up at the deadline. Each
// queue takes at most one value, so the worker never waits on it.
struct ScriptRun {
  std::mutex mutex;
  std::condition_variable signalled;
  std::optional<bool> doneChan;          // true once the script has succeeded
  std::optional<std::string> errorChan;  // the run's error once it has failed
  pid_t cmd = -1;                        // the child, once the worker started it
  bool childEnded = false;               // set before the child is reaped
};

// The shell's parameter 0 for the script.
constexpr const char* scriptName = "kestrix-msg-script";

const char* cutNote = "...[output cut at 1 MiB]";

std::string orNull(const std::string& value) { return value.empty() ? "NULL" : value; }

// The line for the log: the script line and each value in double quotes,
// unchanged.
std::string displayText(const std::string& script, const std::vector<std::string>& values) {
  std::string text = script;
  for (const std::string& v : values) text += " \"" + v + "\"";
  return text;
}

// `value` as an argument can carry it: an argument ends at its first NUL
// byte, so each NUL becomes U+FFFD rather than cutting the value short.
std::string argumentText(const std::string& value) {
  std::string text;
  text.reserve(value.size());
  for (char c : value) {
    if (c == '\0') {
      text += "\xEF\xBF\xBD";
    } else {
      text += c;
    }
  }
  return text;
}

// bash -c '<script> "$1" "$2" "$3" "$4"' <name> <values...>: the values
// reach the script only as positional parameters, never as shell text.
std::vector<std::string> childArgs(const std::string& script, const std::vector<std::string>& values) {
  std::vector<std::string> args = {"bash", "-c", script + " \"$1\" \"$2\" \"$3\" \"$4\"", scriptName};
  for (const std::string& v : values) args.push_back(argumentText(v));
  return args;
}

std::string capturedText(const CapturedStream& s) { return s.cut ? s.data + cutNote : s.data; }

void publishChild(ScriptRun& run, pid_t pid) {
  std::lock_guard<std::mutex> lock(run.mutex);
  run.cmd = pid;
}

void markChildEnded(ScriptRun& run) {
  std::lock_guard<std::mutex> lock(run.mutex);
  run.childEnded = true;
}

void signalError(ScriptRun& run, std::string error) {
  std::lock_guard<std::mutex> lock(run.mutex);
  run.errorChan = std::move(error);
  run.signalled.notify_all();
}

void signalDone(ScriptRun& run) {
  std::lock_guard<std::mutex> lock(run.mutex);
  run.doneChan = true;
  run.signalled.notify_all();
}

// Kills the child alone with SIGKILL, unless it was never started or has
// ended already (its pid may then belong to another process).
void killChild(ScriptRun& run) {
  std::lock_guard<std::mutex> lock(run.mutex);
  if (run.cmd > 0 && !run.childEnded) ::kill(run.cmd, SIGKILL);
}

// Runs the child to its end and both of its streams to theirs, writes its
// line, then signals the outcome.
void runWorker(std::shared_ptr<ScriptRun> run, std::vector<std::string> args) {
  Subprocess child;
  std::string failure;
  if (!startSubprocess(args, &child, &failure)) {
    logLine("shell run err:", "");
    signalError(*run, std::move(failure));
    return;
  }
  publishChild(*run, child.pid);
  CapturedStream out;
  CapturedStream err;
  std::string readFailure;
  const bool drained = drainSubprocess(&child, &out, &err, warnScriptCaptureLimit, &readFailure);
  awaitExit(child.pid);
  markChildEnded(*run);
  const bool exitedWell = reapSubprocess(child.pid, &failure);
  if (exitedWell && !drained) failure = std::move(readFailure);
  if (!exitedWell || !drained) {
    logLine("shell run err:", capturedText(err));
    signalError(*run, std::move(failure));
    return;
  }
  logLine("shell run result:", capturedText(out));
  signalDone(*run);
}

// Waits for the worker's signal until `timeout` has passed; logs the
// caller's line of the outcome and returns it.
Delivery awaitOutcome(ScriptRun& run, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(run.mutex);
  bool ready = run.signalled.wait_until(lock, deadline,
                                        [&run] { return run.doneChan || run.errorChan; });
  std::optional<std::string> error = run.errorChan;
  lock.unlock();
  if (!ready) {
    logLine("shell run out time");
    killChild(run);
    return {Outcome::Refused, "no outcome within the time limit"};
  }
  if (error) {
    logFormat("execute command failure, error: %v\n", *error);
    return {Outcome::Refused, *error};
  }
  logLine("shell run success");
  return {};
}

}  // namespace

Delivery goWarnScriptWithin(std::chrono::milliseconds timeout, const std::string& content,
                            const std::string& toUser, const std::string& groups,
                            const std::string& warnLevel, const Settings& s) {
  const std::string& script = s.warnScript;
  // The level comes before the groups in the script's arguments.
  std::vector<std::string> values = {content, orNull(toUser), orNull(warnLevel), orNull(groups)};
  auto run = std::make_shared<ScriptRun>();
  logLine("执行告警脚本", displayText(script, values));
  auto worker = [run, args = childArgs(script, values)]() mutable {
    runWorker(std::move(run), std::move(args));
  };
  std::string err;
  if (!startDetachedThread(std::move(worker), &err)) {
    logFormat("execute command failure, error: cannot start a worker thread: %v\n", err);
    return {Outcome::Refused, "cannot start a worker thread: " + err};
  }
  return awaitOutcome(*run, timeout);
}

Delivery goWarnScript(const std::string& content, const std::string& toUser, const std::string& groups,
                      const std::string& warnLevel, const Settings& s) {
  return goWarnScriptWithin(warnScriptTimeout, content, toUser, groups, warnLevel, s);
}

const Channel& alertScriptChannel() {
  static const Channel channel{
      .name = "alert_script",
      .keys = {.switches = {"warnScript"}, .shapes = {}, .own = {}},
      .serverWatchToo = false,
      .send = [](const Settings& s, const ResDataSlice& a,
                 HttpClient&) { return goWarnScript(a.content, a.toUser, a.groups, a.warnLevel, s); },
  };
  return channel;
}
