// The spool directory: one file per pending delivery, written so that a
// crash at any moment leaves the old file or the new one whole, never a
// part of either. Files are 0600, the directory and its "bad" folder 0700.
#pragma once

#include <string>
#include <vector>

#include "delivery/spool_file.h"

class SpoolDirectory {
 public:
  // `path` without a trailing "/", such as "./spool". Nothing is created
  // before the first write.
  explicit SpoolDirectory(std::string path);

  const std::string& path() const { return path_; }
  // Where files that cannot be read go: `path` + "/bad".
  std::string badPath() const { return path_ + "/bad"; }

  // Stores `record` under spoolFileName(record), replacing what stood
  // there: a temporary file written in full and flushed to disk, renamed
  // over the name, and the directory flushed. Creates the directory when
  // it is missing. On failure nothing is left behind.
  bool write(const SpoolRecord& record, std::string* err) const;

  // Reads and checks the file `name` of the directory.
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

 private:
  std::string path_;
};
