#include "delivery/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fd.h"
#include "common/folders.h"
#include "common/text.h"

namespace {

// Names of files still being written; a listing removes such leftovers.
constexpr std::string_view kTemporaryPrefix = ".tmp-";

// Whether a write that failed with `error` fails again until someone acts
// on the place: no permission, a read-only file system, no folder.
SpoolWrite writeFault(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case ENAMETOOLONG: return SpoolWrite::Lasting;
    default: return SpoolWrite::Passing;
  }
}

// Whether a read that failed with `error` says the file is gone or no
// file of ours (a link).
SpoolRead readFault(int error) {
  return error == ENOENT || error == ELOOP ? SpoolRead::Damaged : SpoolRead::Failed;
}

// The write functions leave the failing call's errno in `*error`.
bool writeAll(int fd, std::string_view data, int* error, std::string* err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failWithErrno(err, "write", *error = errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads at most `limit` bytes; false with the errno in `*error`, or 0 when
// the file holds more.
bool readAll(int fd, size_t limit, std::string* out, int* error, std::string* err) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failWithErrno(err, "read", *error = errno);
    if (out->size() + static_cast<size_t>(n) > limit) {
      *error = 0;
      *err = "larger than any record";
      return false;
    }
    out->append(chunk, static_cast<size_t>(n));
  }
}

// Writes `data` to the new file `path` (0600) and flushes it to disk.
bool writeNewFile(const std::string& path, std::string_view data, int* error, std::string* err) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return failWithErrno(err, "open " + path, *error = errno);
  if (!writeAll(fd.get(), data, error, err)) return false;
  if (::fsync(fd.get()) != 0) return failWithErrno(err, "fsync " + path, *error = errno);
  return true;
}

}  // namespace

SpoolDirectory::SpoolDirectory(std::string path, FolderSync sync)
    : path_(std::move(path)), sync_(sync ? std::move(sync) : FolderSync(fsyncFolder)) {}

bool SpoolDirectory::syncFolder(const std::string& path, std::string* err) const { return sync_(path, err); }

// Creates the folder `path` (0700) when it is missing, and flushes its
// parent so that the new folder survives a crash; a parent that cannot be
// flushed leaves the folder in place and its reason in `*syncErr`. False
// with the errno in `*error`.
bool SpoolDirectory::ensureFolder(const std::string& path, int* error, std::string* syncErr,
                                  std::string* err) const {
  if (::mkdir(path.c_str(), 0700) == 0) {
    syncFolder(parentOf(path), syncErr);
    return true;
  }
  int e = errno;
  struct stat st;
  if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  *error = e == EEXIST ? ENOTDIR : e;
  return failWithErrno(err, "mkdir " + path, *error);
}

SpoolWrite SpoolDirectory::store(const SpoolRecord& record, std::string* err) const {
  std::string text, syncErr;
  if (!encodeSpoolRecord(record, &text, err)) return SpoolWrite::Lasting;
  int error = 0;
  if (!ensureFolder(path_, &error, &syncErr, err)) return writeFault(error);
  const std::string name = spoolFileName(record);
  const std::string temporary = path_ + "/" + std::string(kTemporaryPrefix) + name;
  const std::string final = path_ + "/" + name;
  if (!writeNewFile(temporary, text, &error, err)) {
    ::unlink(temporary.c_str());
    return writeFault(error);
  }
  if (::rename(temporary.c_str(), final.c_str()) != 0) {
    error = errno;
    ::unlink(temporary.c_str());
    failWithErrno(err, "rename " + temporary, error);
    return writeFault(error);
  }
  if (syncFolder(path_, &syncErr) && syncErr.empty()) return SpoolWrite::Written;
  *err = std::move(syncErr);
  return SpoolWrite::Unsynced;
}

bool SpoolDirectory::write(const SpoolRecord& record, std::string* err) const {
  const SpoolWrite written = store(record, err);
  return written == SpoolWrite::Written || written == SpoolWrite::Unsynced;
}

SpoolRead SpoolDirectory::fetch(const std::string& name, SpoolRecord* record, std::string* err) const {
  const std::string path = path_ + "/" + name;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    const int e = errno;
    failWithErrno(err, "open " + path, e);
    return readFault(e);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    failWithErrno(err, "stat " + path, errno);
    return SpoolRead::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = "not a regular file";
    return SpoolRead::Damaged;
  }
  std::string text;
  int error = 0;
  if (!readAll(fd.get(), kSpoolFileLimit, &text, &error, err))
    return error == 0 ? SpoolRead::Damaged : SpoolRead::Failed;
  return decodeSpoolRecord(text, record, err) ? SpoolRead::Read : SpoolRead::Damaged;
}

bool SpoolDirectory::read(const std::string& name, SpoolRecord* record, std::string* err) const {
  return fetch(name, record, err) == SpoolRead::Read;
}

bool SpoolDirectory::remove(const std::vector<std::string>& names, std::string* err) const {
  bool removed = true;
  for (const std::string& name : names) {
    const std::string path = path_ + "/" + name;
    if (::unlink(path.c_str()) != 0) removed = failWithErrno(err, "unlink " + path, errno);
  }
  return syncFolder(path_, err) && removed;
}

bool SpoolDirectory::list(std::vector<std::string>* names, std::string* err) const {
  names->clear();
  DIR* dir = ::opendir(path_.c_str());
  if (dir == nullptr) return errno == ENOENT || failWithErrno(err, "opendir " + path_, errno);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = path_ + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (name.starts_with(kTemporaryPrefix)) {
      ::unlink(path.c_str());
      continue;
    }
    names->push_back(name);
  }
  ::closedir(dir);
  std::sort(names->begin(), names->end());
  return true;
}

bool SpoolDirectory::moveToBad(const std::string& name, std::string* err) const {
  return moveInto(badPath(), name, err);
}

bool SpoolDirectory::moveToOrphaned(const std::string& name, std::string* err) const {
  return moveInto(orphanedPath(), name, err);
}

bool SpoolDirectory::moveInto(const std::string& folder, const std::string& name, std::string* err) const {
  std::string syncErr;
  int error = 0;
  if (!ensureFolder(folder, &error, &syncErr, err)) return false;
  if (!syncErr.empty()) {
    *err = std::move(syncErr);
    return false;
  }
  const std::string from = path_ + "/" + name;
  const std::string to = folder + "/" + name;
  if (::rename(from.c_str(), to.c_str()) != 0) return failWithErrno(err, "rename " + from, errno);
  return syncFolder(path_, err);
}

size_t SpoolDirectory::count() const {
  DIR* dir = ::opendir(path_.c_str());
  if (dir == nullptr) return 0;
  size_t files = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat st;
    if (name.starts_with(".")) continue;  // ".", ".." and the leftovers of writes
    if (::lstat((path_ + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++files;
  }
  ::closedir(dir);
  return files;
}
