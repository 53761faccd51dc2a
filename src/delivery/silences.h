// The silences: kept in memory, read from and written to one file, so that
// they outlive a restart. The file is replaced whole on every change (a
// temporary file flushed to disk, renamed over the name, the folder
// flushed), 0600, in a folder 0700 made when missing; the silences that
// have ended by then are left out of it. A file that cannot be read is
// logged and set aside as NAME.bad, and the store starts empty.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/alert.h"
#include "delivery/silence_match.h"

// Where the service keeps its silences.
inline constexpr const char* kSilencesFile = "./state/silences.json";

class SilenceStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `path` such as "./state/silences.json"; nothing is read before load()
  // nor written before the first change. `clock` tells the time: the
  // system clock unless a test hands in its own.
  explicit SilenceStore(std::string path, Clock clock = {});

  // Reads the file; a missing one holds no silences.
  void load();

  // Keeps `silence` for `lasting` from now (whole seconds) under a new
  // random ID; its ID and end are written into it. False with the reason
  // when the file cannot be written; nothing changes then.
  bool add(Silence* silence, std::chrono::minutes lasting, std::string* err);

  enum class End { Ended, Unknown, NotWritten };
  // Ends the active silence `id`; NotWritten (with the reason) leaves it.
  End end(const std::string& id, std::string* err);

  // The silences that have not ended, in the order they were added.
  std::vector<Silence> active() const;

  // The first active silence that holds `alert` back.
  std::optional<Silence> matching(const ResDataSlice& alert) const;

 private:
  bool writeWithout(const std::string& id, const Silence* added, std::string* err);

  const std::string path_;
  const Clock clock_;
  // Changes one at a time: each writes the file before it takes effect.
  std::mutex changing_;
  mutable std::mutex mutex_;
  std::vector<Silence> silences_;  // under mutex_
};

// The process-wide store over kSilencesFile. Empty until start-up loads it.
SilenceStore& silenceStore();

// When an active silence of the process-wide store holds `alert` back,
// logs "silenced by ID: COMMENT", counts it and returns true.
bool heldBySilence(const ResDataSlice& alert);
