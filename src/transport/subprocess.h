// Child processes with captured output: start a program found through PATH,
// read its standard output and standard error to their end, wait for it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/fd.h"

// One captured output stream: at most the capture limit in memory; `cut`
// tells that the child wrote more, which was read and dropped.
struct CapturedStream {
  std::string data;
  bool cut = false;
};

// A started child and the read ends of its two output pipes (closed once
// read to their end).
struct Subprocess {
  pid_t pid = -1;
  Fd stdoutFd;
  Fd stderrFd;
};

// Starts args[0], looked up through PATH, with `args` as its argument list
// and the process environment of this moment. Standard input is /dev/null;
// standard output and standard error go to fresh pipes whose read ends land
// in `child`. No other descriptor reaches the child, and every signal starts
// at its default disposition, unblocked. Returns false with the start
// failure's text in `*err` (and `child` stays unstarted).
bool startSubprocess(const std::vector<std::string>& args, Subprocess* child, std::string* err);

// Reads both output pipes until both are at their end, keeping at most
// `limit` bytes of each and draining the rest so the child never blocks on
// a full pipe; closes both read ends. Returns false with the text of the
// first read failure in `*err`.
bool drainSubprocess(Subprocess* child, CapturedStream* out, CapturedStream* errOut, size_t limit,
                     std::string* err);

// Blocks until the child has ended, without reaping it: until
// reapSubprocess its pid stays reserved, so a kill cannot reach another
// process.
void awaitExit(pid_t pid);

// Reaps the ended child. Returns true for exit status 0, else false with
// "exit status N", "signal: ..." or the wait failure's text in `*err`.
bool reapSubprocess(pid_t pid, std::string* err);
