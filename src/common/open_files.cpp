/*
 * Reads the process's descriptor limit, lifts its soft value to the hard one if they differ, and
 * reports both as text.
 */
#include "common/open_files.h"

#include <sys/resource.h>

#include <cerrno>

#include "common/text.h"

namespace {

std::string limitText(rlim_t limit) { return limit == RLIM_INFINITY ? "unlimited" : std::to_string(limit); }

}  // namespace

bool raiseOpenFileLimit(std::string* before, std::string* after, std::string* err) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    *err = errnoText("getrlimit", errno);
    return false;
  }
  *before = *after = limitText(limit.rlim_cur);
  // Nothing to raise, which includes both being unlimited; `*after` already equals `*before`.
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  // On refusal both outputs keep the old soft limit, which still applies.
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    *err = errnoText("setrlimit", errno);
    return false;
  }
  *after = limitText(limit.rlim_max);
  return true;
}
