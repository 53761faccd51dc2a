#include "core/scheduler.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <ctime>
#include <string_view>

#include "common/log.h"
#include "common/threads.h"

using namespace std::chrono;

namespace {

// Longest single wait: the clock is read again after each slice, so a jump
// of the wall clock (a suspended machine, a changed time) is noticed.
constexpr nanoseconds kMaxSlice = seconds(1);

struct Unit {
  std::string_view name;
  int64_t nanos;
};

// Longest names first so "ms" is not read as "m".
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // micro sign
    {"\xCE\xBCs", 1000},  // Greek small letter mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60LL * 1000000000},
    {"h", 3600LL * 1000000000},
};

bool readUnit(std::string_view& rest, int64_t& nanos) {
  size_t len = 0;
  while (len < rest.size() && rest[len] != '.' && !std::isdigit(static_cast<unsigned char>(rest[len])))
    ++len;
  std::string_view name = rest.substr(0, len);
  for (const Unit& u : kUnits) {
    if (u.name != name) continue;
    nanos = u.nanos;
    rest.remove_prefix(len);
    return true;
  }
  return false;
}

// One "<number><unit>" part of a duration, added to `total` (nanoseconds).
bool readPart(std::string_view& rest, __int128& total) {
  __int128 whole = 0;
  size_t digits = 0;
  while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) {
    whole = whole * 10 + (rest.front() - '0');
    if (whole > INT64_MAX) return false;
    rest.remove_prefix(1);
    ++digits;
  }
  __int128 frac = 0, scale = 1;
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) {
      if (scale < static_cast<__int128>(1000000000000000000LL)) {
        frac = frac * 10 + (rest.front() - '0');
        scale *= 10;
      }
      rest.remove_prefix(1);
      ++digits;
    }
  }
  int64_t unit = 0;
  if (digits == 0 || !readUnit(rest, unit)) return false;
  total += whole * unit + frac * unit / scale;
  return total <= INT64_MAX;
}

// Reads a duration such as "300s", "1h30m" or "-2.5s" into nanoseconds.
bool parseDuration(std::string_view text, int64_t& nanos) {
  bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text == "0") {
    nanos = 0;
    return true;
  }
  if (text.empty()) return false;
  __int128 total = 0;
  while (!text.empty())
    if (!readPart(text, total)) return false;
  nanos = static_cast<int64_t>(negative ? -total : total);
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The first local midnight strictly after `t`.
SchedTime nextLocalMidnight(SchedTime t) {
  time_t secs = system_clock::to_time_t(floor<seconds>(t));
  struct tm local;
  localtime_r(&secs, &local);
  local.tm_mday += 1;
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  return system_clock::from_time_t(mktime(&local));
}

}  // namespace

SchedulerClock systemClock() {
  return {[] { return system_clock::now(); }, [](nanoseconds d) { std::this_thread::sleep_for(d); }};
}

SchedTime Schedule::next(SchedTime t) const {
  if (kind == Kind::Daily) return nextLocalMidnight(t);
  return floor<seconds>(t) + delay;
}

bool parseSchedule(const std::string& expr, Schedule* out, std::string* err) {
  std::string_view s = trimBlanks(expr);
  if (s == "@daily") {
    *out = Schedule{Schedule::Kind::Daily, seconds(0)};
    return true;
  }
  constexpr std::string_view every = "@every ";
  if (s.substr(0, every.size()) != every) {
    *err = "unrecognized schedule: \"" + expr + "\"";
    return false;
  }
  std::string_view text = trimBlanks(s.substr(every.size()));
  int64_t nanos = 0;
  if (!parseDuration(text, nanos)) {
    *err = "failed to parse duration " + expr + ": invalid duration \"" + std::string(text) + "\"";
    return false;
  }
  // Cut to whole seconds; anything under one second counts as one.
  seconds delay = std::max(duration_cast<seconds>(nanoseconds(nanos)), seconds(1));
  *out = Schedule{Schedule::Kind::Every, delay};
  return true;
}

Scheduler::Scheduler(SchedulerClock clock) : clock_(std::move(clock)) {}

Scheduler::~Scheduler() {
  stop();
  if (loop_.joinable()) loop_.join();
}

EntryId Scheduler::addFunc(const std::string& expr, std::function<void()> job, std::string* err) {
  Schedule schedule;
  if (!parseSchedule(expr, &schedule, err)) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  EntryId id = nextId_++;
  entries_.push_back(Entry{id, schedule, std::move(job), SchedTime{}, std::nullopt});
  return id;
}

bool Scheduler::start(std::string* err) {
  if (started_) return true;
  started_ = startThread([this] { run(); }, loop_, err);
  return started_;
}

void Scheduler::stop() { stopping_.store(true); }

std::vector<EntryView> Scheduler::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<EntryView> views;
  for (const Entry& e : entries_) views.push_back(EntryView{e.id, e.next, e.prev});
  return views;
}

void Scheduler::run() {
  {
    SchedTime now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : entries_) e.next = e.schedule.next(now);
  }
  while (!stopping_.load()) {
    SchedTime now = waitUntil(earliestNext());
    if (stopping_.load()) return;
    startDueRuns(now);
  }
}

// Sorts the entries by next run and returns the earliest; with no entries,
// a time far enough away that the loop only idles.
SchedTime Scheduler::earliestNext() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.next < b.next; });
  if (entries_.empty()) return SchedTime::max();
  return entries_.front().next;
}

// Waits in slices of at most one second until the clock reaches `due` and
// returns the clock's reading at the wake-up.
SchedTime Scheduler::waitUntil(SchedTime due) {
  for (;;) {
    SchedTime now = clock_.now();
    if (now >= due || stopping_.load()) return now;
    clock_.sleep(std::min<nanoseconds>(due - now, kMaxSlice));
  }
}

// Starts every entry whose next run is not later than `now`, in sorted
// order, each on a new thread that nobody waits for. The next run is
// computed from `now`, so runs missed while the loop slept are not made up.
// A run whose thread the system refuses is skipped and logged; the entry
// keeps its timetable.
void Scheduler::startDueRuns(SchedTime now) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& e : entries_) {
    if (e.next > now) break;
    std::string err;
    if (startDetachedThread(e.job, &err)) {
      e.prev = e.next;
    } else {
      logFormat("scheduler: cannot start a thread for job %v, run skipped: %v", e.id, err);
    }
    e.next = e.schedule.next(now);
  }
}
