/*
 * Flushes a folder through a descriptor that closes on every return, and finds a path's folder
 * from its text alone.
 */
#include "common/folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"
#include "common/text.h"

bool fsyncFolder(const std::string& path, std::string* err) {
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return failWithErrno(err, "open " + path, errno);
  if (::fsync(dir.get()) != 0) return failWithErrno(err, "fsync " + path, errno);
  return true;
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/a" needs its own case, as substr(0, 0) would be empty; "/a/b" gives "/a".
  return slash == 0 ? "/" : path.substr(0, slash);
}
