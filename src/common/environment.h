// The process environment is shared: the mail channel sets the proxy
// variables while other threads start child processes, which copy it. Both
// take this lock, so that a child never starts from a half-changed
// environment.
#pragma once

#include <mutex>
#include <shared_mutex>

inline std::shared_mutex& environmentLock() {
  static std::shared_mutex lock;
  return lock;
}
