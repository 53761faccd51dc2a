// The silences: one list in memory that every alert is matched against,
// kept by one of two stores chosen once at start-up.
//
// SilenceStore keeps them in one file, so that they outlive a restart. The
// file is replaced whole on every change (a temporary file flushed to
// disk, renamed over the name, the folder flushed), 0600, in a folder 0700
// made when missing; the silences that have ended by then are left out of
// it. A file that cannot be read is logged and set aside as NAME.bad, and
// the store starts empty.
//
// DatabaseSilences (delivery/database_silences.h) keeps them in the
// cluster's database, shared by every relay.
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

// The list and what every store does with it. Safe to call from any
// thread; changes are made one at a time.
class Silences {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  virtual ~Silences() = default;
  Silences(const Silences&) = delete;
  Silences& operator=(const Silences&) = delete;

  // Keeps `silence` for `lasting` from now (whole seconds) under a new
  // random ID; its ID and end are written into it. False with the reason
  // when the store cannot keep it; nothing changes then.
  virtual bool add(Silence* silence, std::chrono::minutes lasting, std::string* err) = 0;

  enum class End { Ended, Unknown, NotWritten };
  // Ends the active silence `id`; NotWritten (with the reason) leaves it.
  virtual End end(const std::string& id, std::string* err) = 0;

  // Whether the store is shared with other relays: a change it cannot make
  // means the shared database is away rather than a local fault.
  virtual bool shared() const = 0;

  // The silences that have not ended, in the order they were added.
  std::vector<Silence> active() const;

  // The silences that ended in the last 24 hours (run out or ended by
  // hand), as this process saw them, the latest end first. One ended by
  // hand has the moment it was ended as its `until`.
  std::vector<Silence> recentlyEnded() const;

  // The first active silence that holds `alert` back.
  std::optional<Silence> matching(const ResDataSlice& alert) const;

 protected:
  // `clock` tells the time: the system clock unless a test hands in its own.
  explicit Silences(Clock clock);

  std::chrono::system_clock::time_point now() const { return clock_(); }
  // The list as it is, ended silences included.
  std::vector<Silence> list() const;
  void setList(std::vector<Silence> silences);

  // Changes one at a time: each is kept by the store before it takes effect.
  std::mutex changing_;

 private:
  const Clock clock_;
  mutable std::mutex mutex_;
  std::vector<Silence> silences_;  // under mutex_
  std::vector<Silence> ended_;     // under mutex_: those dropped from silences_
};

// The silences of one file.
class SilenceStore : public Silences {
 public:
  // `path` such as "./state/silences.json"; nothing is read before load()
  // nor written before the first change.
  explicit SilenceStore(std::string path, Clock clock = {});

  // Reads the file; a missing one holds no silences.
  void load();

  bool add(Silence* silence, std::chrono::minutes lasting, std::string* err) override;
  End end(const std::string& id, std::string* err) override;
  bool shared() const override { return false; }

 private:
  bool writeWithout(const std::string& id, const Silence* added, std::string* err);

  const std::string path_;
};

// A new random ID of 16 hexadecimal digits; false with the reason.
bool newSilenceId(std::string* id, std::string* err);

// One silence as the database keeps it: JSON in ASCII, whatever bytes its
// texts hold.
std::string silenceBody(const Silence& silence);
// The silence of `body`; false with what is wrong.
bool silenceFromBody(const std::string& body, Silence* silence, std::string* err);

// The process's silences: those of kSilencesFile, or of the cluster's
// database when start-up has a link to one. Empty until start-up opens
// them.
Silences& silenceStore();
// Start-up: reads the file, or reads the database and keeps reading it
// every second.
void openSilences();

// When an active silence of the process-wide store holds `alert` back,
// logs "silenced by ID: COMMENT", counts it and returns true.
bool heldBySilence(const ResDataSlice& alert);
