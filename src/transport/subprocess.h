// Child processes with captured output: start a program found through PATH,
// read its standard output and standard error to their end, wait for it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// One captured output stream: at most the capture limit in memory; `cut`
// tells that the child wrote more, which was read and dropped.
struct CapturedStream {
  std::string data;
  bool cut = false;
};

// A started child and the read ends of its two output pipes (-1 once
// closed).
struct Subprocess {
  pid_t pid = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
};

// Starts args[0], looked up through PATH, with `args` as its argument list
// and the process environment of this moment. Standard input is /dev/null;
// standard output and standard error go to fresh pipes whose read ends land
// in `child`. No other descriptor reaches the child, and every signal starts
// at its default disposition, unblocked. Returns an empty string on success,
// else the start failure's text (and `child` stays unstarted).
std::string startSubprocess(const std::vector<std::string>& args, Subprocess& child);

// Reads both output pipes until both are at their end, keeping at most
// `limit` bytes of each and draining the rest so the child never blocks on
// a full pipe; closes both read ends. Returns an empty string, or the text
// of the first read failure.
std::string drainSubprocess(Subprocess& child, CapturedStream& out, CapturedStream& err,
                            size_t limit);

// Blocks until the child has ended, without reaping it: until
// reapSubprocess its pid stays reserved, so a kill cannot reach another
// process.
void awaitExit(pid_t pid);

// Reaps the ended child. Returns an empty string for exit status 0, else
// "exit status N", "signal: ..." or the wait failure's text.
std::string reapSubprocess(pid_t pid);
