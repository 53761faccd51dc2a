// The process environment is shared: the mail channel sets the proxy
// variables while other threads read the environment (the resolver, the TLS
// library) or start child processes, which copy it.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>

// Held shared while a child process is started from the environment, and
// exclusively while the environment changes, so that a child never starts
// from a half-changed environment.
inline std::shared_mutex& environmentLock() {
  static std::shared_mutex lock;
  return lock;
}

// Sets `name` to `value` unless it already holds exactly that. Readers that
// take no lock stay safe: the new list of variables is built aside and put
// in place in one store, and no list or entry that a reader may still hold
// is ever freed or changed. A change is made once per distinct value, so
// what is kept stays small.
void setEnvironmentVariable(const std::string& name, const std::string& value);
