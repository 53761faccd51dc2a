// The spool directory: one file per pending delivery, written so that a
// crash at any moment leaves the old file or the new one whole, never a
// part of either. Files are 0600, the directory and its "bad" folder 0700.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "delivery/spool_file.h"

// How a write went.
enum class SpoolWrite {
  Written,   // the file is in place and flushed to disk with its folder
  Unsynced,  // the file is in place, but a folder could not be flushed
  Passing,   // nothing written, for a want that passes: descriptors, memory, space
  Lasting,   // nothing written, and the same write fails until someone acts: the
             // text is no UTF-8, or the place is no folder the service may write
};

// How a read went.
enum class SpoolRead {
  Read,     // the record
  Damaged,  // the file does not hold a record, or it has vanished
  Failed,   // the file could not be read now (descriptors, memory, I/O)
};

class SpoolDirectory {
 public:
  // Flushes the folder `path` to disk; false with the reason.
  using FolderSync = std::function<bool(const std::string& path, std::string* err)>;

  // `path` without a trailing "/", such as "./spool". Nothing is created
  // before the first write. `sync` flushes folders: fsync unless a test
  // hands in its own.
  explicit SpoolDirectory(std::string path, FolderSync sync = {});

  const std::string& path() const { return path_; }
  // Where files that cannot be read go: `path` + "/bad".
  std::string badPath() const { return path_ + "/bad"; }
  // Where the deliveries of a destination that is gone are set aside:
  // `path` + "/orphaned".
  std::string orphanedPath() const { return path_ + "/orphaned"; }

  // Stores `record` under spoolFileName(record), replacing what stood
  // there: a temporary file written in full and flushed to disk, renamed
  // over the name, and the directory flushed. Creates the directory when
  // it is missing. A failure before the rename leaves nothing behind; one
  // after it (a folder that cannot be flushed) leaves the file in place
  // and is Unsynced, with the reason in `*err` as for every other failure.
  SpoolWrite store(const SpoolRecord& record, std::string* err) const;
  // store() as yes or no: true once the file is in place.
  bool write(const SpoolRecord& record, std::string* err) const;

  // Reads and checks the file `name` of the directory.
  SpoolRead fetch(const std::string& name, SpoolRecord* record, std::string* err) const;
  // fetch() as yes or no.
  bool read(const std::string& name, SpoolRecord* record, std::string* err) const;

  // Removes the files `names`, then flushes the folder once. Goes on past
  // a file that cannot be removed; false with the last failure.
  bool remove(const std::vector<std::string>& names, std::string* err) const;

  // The names of the files in the directory, sorted. Leftovers of a write
  // that a crash interrupted are removed; folders are passed over. A
  // missing directory lists as empty.
  bool list(std::vector<std::string>* names, std::string* err) const;

  // Moves the file `name` into the "bad" folder, which it creates.
  bool moveToBad(const std::string& name, std::string* err) const;
  // Moves the file `name` into the "orphaned" folder, which it creates.
  bool moveToOrphaned(const std::string& name, std::string* err) const;

  // The files of the directory that hold a delivery (no folder, no
  // leftover of a write); nothing is changed. A missing directory holds
  // none.
  size_t count() const;

 private:
  bool moveInto(const std::string& folder, const std::string& name, std::string* err) const;
  bool syncFolder(const std::string& path, std::string* err) const;
  bool ensureFolder(const std::string& path, int* error, std::string* syncErr, std::string* err) const;

  std::string path_;
  FolderSync sync_;
};
