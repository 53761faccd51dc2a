/*
 * Matches alerts against a list of silences in memory and keeps that list in a JSON file or, with
 * a cluster link, in the database. openSilences() picks the store at start-up, and silenceStore()
 * hands it out from then on. A change in the file store runs under changing_: writeWithout()
 * builds the next list, replaceFile() puts it on disk, and only then setList() swaps it in under
 * mutex_ and moves what was dropped to ended_. matching() compares each end with the clock, so a
 * silence stops holding alerts at its time without any change being made.
 */
#include "delivery/silences.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/fd.h"
#include "common/folders.h"
#include "common/log.h"
#include "common/metrics.h"
#include "common/text.h"
#include "delivery/alert_history.h"
#include "delivery/cluster_link.h"
#include "delivery/database_silences.h"

namespace {

using nlohmann::json;
using std::chrono::system_clock;

// The file is written by this service alone; anything larger is no file of
// ours.
constexpr size_t kFileLimit = 16 * 1024 * 1024;
// The characters of a comment in the line of each alert a silence holds.
constexpr size_t kLoggedComment = 80;
// An end further ahead than this is no end a silence of ours was given.
constexpr auto kFurthestEnd = std::chrono::hours(24 * 366);

// Creates the folder `path` (0700) when it is missing, flushing its parent.
bool ensureFolder(const std::string& path, std::string* err) {
  // Without the flush of the parent, a crash could lose the new folder together with the file
  // written into it.
  if (::mkdir(path.c_str(), 0700) == 0) return fsyncFolder(parentOf(path), err);
  const int error = errno;
  struct stat st;
  if (error == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  // mkdir says EEXIST for a plain file of that name too; ENOTDIR names what is in the way.
  return failWithErrno(err, "mkdir " + path, error == EEXIST ? ENOTDIR : error);
}

// O_EXCL refuses a name that exists, so a leftover of an interrupted write is unlinked first;
// otherwise one crash would make each later write fail.
bool writeNewFile(const std::string& path, std::string_view data, std::string* err) {
  ::unlink(path.c_str());
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return failWithErrno(err, "open " + path, errno);
  // write() may take only part of the data, so what it took is cut off the front until nothing is
  // left.
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failWithErrno(err, "write " + path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  // The data has to be on disk before the caller renames the file; otherwise a crash could leave
  // the final name on an empty or partial file.
  if (::fsync(fd.get()) != 0) return failWithErrno(err, "fsync " + path, errno);
  return true;
}

// Replaces the file `path` with `data` so that a crash at any moment leaves
// the old file or the new one whole.
bool replaceFile(const std::string& path, std::string_view data, std::string* err) {
  const std::string folder = parentOf(path);
  if (!ensureFolder(folder, err)) return false;
  // The temporary file stands in the same folder because rename() cannot cross file systems.
  // "./state/silences.json" is written as ".tmp-silences.json"; a path without a slash works too,
  // as npos + 1 is 0 and the whole name is taken.
  const std::string temporary = folder + "/.tmp-" + path.substr(path.rfind('/') + 1);
  if (!writeNewFile(temporary, data, err)) {
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved at once, since the unlink below may overwrite errno.
    const int error = errno;
    ::unlink(temporary.c_str());
    return failWithErrno(err, "rename " + temporary, error);
  }
  return fsyncFolder(folder, err);
}

// The whole file; false with the errno in `*error` (0: no file of ours).
bool readWhole(const std::string& path, std::string* text, int* error, std::string* err) {
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO, and O_NOFOLLOW
  // makes a symbolic link fail with ELOOP.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return failWithErrno(err, "open " + path, *error = errno);
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failWithErrno(err, "read " + path, *error = errno);
    text->append(chunk, static_cast<size_t>(n));
    // Checked after each chunk, so memory stays within the limit plus 64 KiB however large the
    // file is. The 0 in `*error` makes load() set the file aside instead of leaving it in place.
    if (text->size() > kFileLimit) {
      *error = 0;
      *err = "larger than any file of silences";
      return false;
    }
  }
}

// Fractions of a second are cut off. A default time_point gives 0, which encodeSilence() takes as
// "not known".
int64_t secondsOf(system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// Who made a silence and when are written only when known, so that a file
// without them stays as it was.
json encodeSilence(const Silence& s) {
  json out{{"id", s.id},
           {"groups", s.groups},
           {"levels", s.levels},
           {"contains", s.contains},
           {"until", secondsOf(s.until)},
           {"comment", s.comment}};
  if (!s.createdBy.empty()) out["createdBy"] = s.createdBy;
  if (secondsOf(s.created) != 0) out["created"] = secondsOf(s.created);
  if (!s.labels.empty()) {
    json labels = json::object();
    for (const auto& [name, value] : s.labels) labels[name] = value;
    out["labels"] = std::move(labels);
  }
  return out;
}

// The members an older file lacks: absent, they stay unknown.
bool decodeMaker(const json& entry, Silence* s, std::string* err) {
  const auto by = entry.find("createdBy");
  if (by != entry.end() && !by->is_string()) {
    *err = "a silence whose \"createdBy\" is no text";
    return false;
  }
  if (by != entry.end()) s->createdBy = by->get<std::string>();
  const auto created = entry.find("created");
  if (created == entry.end()) return true;
  if (!created->is_number_integer()) {
    *err = "a silence whose \"created\" is no whole number";
    return false;
  }
  s->created = system_clock::time_point(std::chrono::seconds(created->get<int64_t>()));
  return true;
}

// The optional object of label names to values.
bool decodeLabels(const json& entry, LabelList* out, std::string* err) {
  const auto it = entry.find("labels");
  if (it == entry.end()) return true;
  if (!it->is_object()) {
    *err = "a silence whose \"labels\" is no object";
    return false;
  }
  // The library's default object keeps its names in order and each one once, so the list comes out
  // sorted by name, as Silence::labels has to be.
  for (const auto& [name, value] : it->items()) {
    if (!value.is_string()) {
      *err = "a silence whose \"labels\" holds a value that is no text";
      return false;
    }
    out->emplace_back(name, value.get<std::string>());
  }
  return true;
}

// For the texts a silence must have: a missing one is refused, not taken as empty.
bool decodeString(const json& entry, const char* key, std::string* out, std::string* err) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) {
    *err = fmt::format("a silence without the text \"{}\"", key);
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

// Fills `*s` member by member, so after false it may be half filled and is not to be used. `now`
// serves only to bound how far ahead the end may lie.
bool decodeSilence(const json& entry, system_clock::time_point now, Silence* s, std::string* err) {
  if (!entry.is_object()) {
    *err = "a silence that is no object";
    return false;
  }
  if (!decodeString(entry, "id", &s->id, err) || !decodeString(entry, "groups", &s->groups, err) ||
      !decodeString(entry, "levels", &s->levels, err) ||
      !decodeString(entry, "contains", &s->contains, err) ||
      !decodeString(entry, "comment", &s->comment, err) || !decodeLabels(entry, &s->labels, err))
    return false;
  // writeWithout() takes an empty ID to mean "leave out none", so no silence may have one.
  if (s->id.empty()) {
    *err = "a silence without an ID";
    return false;
  }
  const auto until = entry.find("until");
  if (until == entry.end() || !until->is_number_integer()) {
    *err = "a silence without the whole number \"until\"";
    return false;
  }
  // Seconds the clock cannot hold, or an end no silence was given, are
  // damage; an end in the past is a silence that has ended.
  const int64_t seconds = until->get<int64_t>();
  // The bound is 366 days, or 31,622,400 seconds, after `now`.
  const int64_t furthest =
      std::chrono::duration_cast<std::chrono::seconds>((now + kFurthestEnd).time_since_epoch()).count();
  // The cast rounds toward zero and the 1 adds a margin. With a clock of 64-bit nanoseconds the
  // minimum is about -9223372036.85 s, which gives -9223372035.
  const int64_t earliest =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::min()).count() + 1;
  if (seconds < earliest || seconds > furthest) {
    *err = "a silence whose \"until\" is beyond the clock or more than a year ahead";
    return false;
  }
  // Only after the range check: turning seconds into the clock's finer ticks multiplies them,
  // which would overflow for a value out of range.
  s->until = system_clock::time_point(std::chrono::seconds(seconds));
  return decodeMaker(entry, s, err);
}

// All or nothing: one bad entry refuses the whole text, so load() sets the file aside with every
// entry still in it. `*out` may then hold the entries before the bad one.
bool decodeSilences(const std::string& text, system_clock::time_point now, std::vector<Silence>* out,
                    std::string* err) {
  // With false as the third argument a syntax error gives a discarded value instead of an
  // exception.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("silences") || !doc["silences"].is_array()) {
    *err = "not one JSON object with the list \"silences\"";
    return false;
  }
  for (const json& entry : doc["silences"]) {
    Silence s;
    if (!decodeSilence(entry, now, &s, err)) return false;
    out->push_back(std::move(s));
  }
  return true;
}

// How long an ended silence stays listed, and how many at most.
constexpr std::chrono::hours kEndedListed{24};
constexpr size_t kEndedKept = 1000;

bool listsId(const std::vector<Silence>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const Silence& s) { return s.id == id; });
}

// Keeps in `ended` the silences of `before` that `after` no longer holds,
// and drops those that ended too long ago.
void keepEnded(const std::vector<Silence>& before, const std::vector<Silence>& after,
               system_clock::time_point at, std::vector<Silence>* ended) {
  for (const Silence& s : before) {
    // A silence already in `ended` keeps the end first noted for it, and no ID is listed twice.
    if (listsId(after, s.id) || listsId(*ended, s.id)) continue;
    ended->push_back(s);
    // An end still ahead means it was ended by hand, so the moment of the change becomes its end:
    // one due at 15:00 and dropped at 14:20:07.6 gets 14:20:07. One that ran out keeps its own
    // end.
    if (s.until > at) ended->back().until = std::chrono::floor<std::chrono::seconds>(at);
  }
  std::erase_if(*ended, [&](const Silence& s) { return s.until <= at - kEndedListed; });
  // New entries go to the back, so the front holds those noted first: of 1003 the first 3 are
  // dropped.
  if (ended->size() > kEndedKept)
    ended->erase(ended->begin(), ended->begin() + static_cast<long>(ended->size() - kEndedKept));
}

// The store start-up chose; the file's until it chooses.
std::atomic<Silences*> chosen{nullptr};

SilenceStore& fileStore() {
  static SilenceStore store(kSilencesFile);
  return store;
}

}  // namespace

// RAND_bytes() returns 1 on success only; on any other result `*id` is left as it was.
bool newSilenceId(std::string* id, std::string* err) {
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) {
    *err = "no random bytes for the ID";
    return false;
  }
  id->clear();
  for (unsigned char byte : random) appendHexByte(*id, byte, false);
  return true;
}

std::string silenceBody(const Silence& silence) {
  return encodeSilence(silence).dump(-1, ' ', true, json::error_handler_t::replace);
}

bool silenceFromBody(const std::string& body, Silence* silence, std::string* err) {
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    *err = "a silence that is no JSON";
    return false;
  }
  return decodeSilence(doc, system_clock::now(), silence, err);
}

// An empty `clock`, the default of SilenceStore, means the system clock. It is called without
// mutex_ held, so it must bear calls from several threads at once.
Silences::Silences(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return system_clock::now(); })) {}

// A copy, so that the caller can walk it without holding mutex_.
std::vector<Silence> Silences::list() const {
  std::lock_guard lock(mutex_);
  return silences_;
}

// Reading the clock and splitting the lists come before the lock, so that matching() waits only
// for the comparison and the swap.
void Silences::setList(std::vector<Silence> silences) {
  const system_clock::time_point at = now();
  for (Silence& s : silences)
    if (!s.listsSplit) splitSilenceLists(&s);
  std::lock_guard lock(mutex_);
  // Has to come before the move: it finds the dropped silences by comparing the old list with the
  // new one.
  keepEnded(silences_, silences, at, &ended_);
  silences_ = std::move(silences);
}

std::vector<Silence> Silences::recentlyEnded() const {
  const system_clock::time_point at = now();
  std::vector<Silence> out;
  {
    std::lock_guard lock(mutex_);
    out = ended_;
    // Silences that ran out stay in silences_ until the next setList(), so they are gathered from
    // there as well.
    for (const Silence& s : silences_)
      if (s.until <= at && !listsId(out, s.id)) out.push_back(s);
  }
  // ended_ is trimmed only by setList(), so by now it may hold silences that ended more than 24
  // hours ago.
  std::erase_if(out, [&](const Silence& s) { return s.until <= at - kEndedListed; });
  std::stable_sort(out.begin(), out.end(),
                   [](const Silence& a, const Silence& b) { return a.until > b.until; });
  return out;
}

std::vector<Silence> Silences::active() const {
  const system_clock::time_point at = now();
  std::vector<Silence> out;
  std::lock_guard lock(mutex_);
  // A silence whose end equals the present moment has ended; recentlyEnded() draws the line at the
  // same point, with `<=`.
  for (const Silence& s : silences_)
    if (s.until > at) out.push_back(s);
  return out;
}

// When several match, the one earliest in the list is returned, as a copy that stays good after
// the lock is released.
std::optional<Silence> Silences::matching(const ResDataSlice& alert) const {
  const system_clock::time_point at = now();
  std::lock_guard lock(mutex_);
  for (const Silence& s : silences_)
    if (s.until > at && silenceMatches(s, alert)) return s;
  return std::nullopt;
}

SilenceStore::SilenceStore(std::string path, Clock clock)
    : Silences(std::move(clock)), path_(std::move(path)) {}

void SilenceStore::load() {
  std::string text, err;
  int error = 0;
  std::vector<Silence> loaded;
  if (!readWhole(path_, &text, &error, &err)) {
    if (error == ENOENT) return;
    // The read itself failed, for instance for lack of permission, which says nothing about the
    // content, so the file stays where it is.
    if (error != 0) return logLine("silences not read:", err);
  } else if (decodeSilences(text, now(), &loaded, &err)) {
    setList(std::move(loaded));
    return;
  }
  const std::string aside = path_ + ".bad";
  // Moved away so that the next change does not overwrite the damaged file. rename() replaces an
  // earlier ".bad" file.
  if (::rename(path_.c_str(), aside.c_str()) != 0)
    return logLine(
        fmt::format("silences not read: {}: {}; cannot set it aside: {}", path_, err, errnoText(errno)));
  logLine(fmt::format("silences not read: {}: {}; set aside as {}", path_, err, aside));
}

// Call with changing_ held: a change made between list() and setList() would otherwise be lost.
// `added` may be null. With A run out and B and C active, leaving out B writes C alone.
bool SilenceStore::writeWithout(const std::string& id, const Silence* added, std::string* err) {
  const system_clock::time_point at = now();
  std::vector<Silence> next;
  for (const Silence& s : list())
    if (s.until > at && s.id != id) next.push_back(s);
  if (added) next.push_back(*added);
  json list = json::array();
  for (const Silence& s : next) list.push_back(encodeSilence(s));
  const std::string text =
      json{{"silences", std::move(list)}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  // What the file's reader would refuse is never written.
  if (text.size() > kFileLimit) {
    *err = "the file of silences would be larger than its reader takes";
    return false;
  }
  // Disk before memory: when the write fails, the list that alerts are matched against stays as it
  // was.
  if (!replaceFile(path_, text, err)) return false;
  setList(std::move(next));
  return true;
}

bool SilenceStore::add(Silence* silence, std::chrono::minutes lasting, std::string* err) {
  std::lock_guard changing(changing_);
  if (!newSilenceId(&silence->id, err)) return false;
  // The file keeps whole seconds, so the times are cut to them here and read back the same: at
  // 12:00:00.75, 30 minutes end at 12:30:00. `lasting` must not exceed 366 days, or
  // decodeSilence() refuses the end and with it the whole file.
  silence->created = std::chrono::floor<std::chrono::seconds>(now());
  silence->until = silence->created + lasting;
  return writeWithout({}, silence, err);
}

SilenceStore::End SilenceStore::end(const std::string& id, std::string* err) {
  // Held from the lookup to the write, so no other change comes between. changing_ is taken before
  // mutex_, which is held only for moments and not while the file is written.
  std::lock_guard changing(changing_);
  const std::vector<Silence> current = active();
  const bool known =
      std::any_of(current.begin(), current.end(), [&](const Silence& s) { return s.id == id; });
  if (!known) return End::Unknown;
  return writeWithout(id, nullptr, err) ? End::Ended : End::NotWritten;
}

// `chosen` stays null when there is no cluster link, so the file's store serves then for good.
Silences& silenceStore() {
  Silences* store = chosen.load();
  return store ? *store : fileStore();
}

void openSilences() {
  ClusterLink* link = clusterLink();
  if (!link) {
    fileStore().load();
    return;
  }
  // Silences end by the database's clock, the one every relay shares.
  auto* shared = new DatabaseSilences(*link, [link] { return link->databaseNow(); });
  // Started before it is published, so other threads get this store only once start() has
  // returned. It is not deleted, which keeps the references silenceStore() hands out good.
  shared->start();
  chosen.store(shared);
}

// Call once per alert: each call that finds a silence logs, counts and adds an entry to the
// history.
bool heldBySilence(const ResDataSlice& alert) {
  const std::optional<Silence> silence = silenceStore().matching(alert);
  if (!silence) return false;
  logLine(fmt::format("silenced by {}: {}", silence->id, loggableText(silence->comment, kLoggedComment)));
  recordAlertSilenced();
  AlertHistory& history = alertHistory();
  // The entry add() makes is marked at once with the silence's ID, which ties the held alert to
  // what held it.
  history.markSilenced(history.add(alert), silence->id);
  return true;
}
