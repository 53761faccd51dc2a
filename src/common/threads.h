// Thread starts that survive a refusal. The system may refuse a new thread
// (a thread or process limit reached, no memory for its stack); such a
// refusal costs the caller the work it meant to hand over, never the
// process.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

// Starts `body` on a new thread held in `thread`. Returns false with the
// reason in `err` when the system refuses the thread; `thread` then stays
// empty and `body` never runs.
bool startThread(std::function<void()> body, std::thread& thread, std::string* err);

// Starts `body` on a new thread that nobody waits for. Returns false with
// the reason in `err` when the system refuses the thread; `body` then never
// runs.
bool startDetachedThread(std::function<void()> body, std::string* err);

// The same with a stack of `stackBytes` rather than the system's default,
// for threads that are many and shallow.
bool startDetachedThread(std::function<void()> body, size_t stackBytes, std::string* err);

// For tests: while one lives, every start above is refused with the errno
// value `error`, as the system refuses at its thread limit.
class RefuseThreadStarts {
 public:
  explicit RefuseThreadStarts(int error);
  ~RefuseThreadStarts();
  RefuseThreadStarts(const RefuseThreadStarts&) = delete;
  RefuseThreadStarts& operator=(const RefuseThreadStarts&) = delete;
};
