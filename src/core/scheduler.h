// The job scheduler: runs jobs on a timetable in local time. It knows two
// schedules, "@every <duration>" and "@daily", and starts every due run on
// a thread of its own. Its one log line tells of a run skipped because the
// system refused its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using SchedTime = std::chrono::system_clock::time_point;

// Where the scheduler reads the time and how it waits. Production reads the
// system's wall clock and sleeps; tests hand in a clock of their own.
struct SchedulerClock {
  std::function<SchedTime()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

SchedulerClock systemClock();

// A parsed schedule: given a time, when the next run is due.
struct Schedule {
  enum class Kind { Every, Daily };
  Kind kind = Kind::Daily;
  std::chrono::seconds delay{0};  // Every: whole seconds, at least one

  SchedTime next(SchedTime t) const;
};

// Parses "@every <duration>" (e.g. "300s", "1h30m", "1.5s") or "@daily".
// Returns false with the reason in `*err` for anything else.
bool parseSchedule(const std::string& expr, Schedule* out, std::string* err);

using EntryId = int;

// What a test can see of one entry.
struct EntryView {
  EntryId id = 0;
  SchedTime next;
  std::optional<SchedTime> prev;
};

class Scheduler {
 public:
  explicit Scheduler(SchedulerClock clock = systemClock());
  // Stops the loop and waits for it; runs already started go on.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers `job` under `expr`. Returns the entry's ID (1, 2, ... in the
  // order of registration), or 0 with the parse error in `*err`.
  EntryId addFunc(const std::string& expr, std::function<void()> job, std::string* err);

  // Starts the loop on a thread of its own and returns at once; does
  // nothing when the loop runs already. Returns false with the reason in
  // `err` when the system refuses the loop's thread; no job runs then, and
  // a later call may try again.
  bool start(std::string* err);
  // Asks the loop to end; it notices within one wait slice.
  void stop();

  // The entries in their current order (earliest next run first once the
  // loop has run).
  std::vector<EntryView> entries() const;

 private:
  struct Entry {
    EntryId id;
    Schedule schedule;
    std::function<void()> job;
    SchedTime next;
    std::optional<SchedTime> prev;
  };

  void run();
  SchedTime waitUntil(SchedTime due);
  SchedTime earliestNext();
  void startDueRuns(SchedTime now);

  SchedulerClock clock_;
  mutable std::mutex mutex_;  // covers entries_ and nextId_
  std::vector<Entry> entries_;
  EntryId nextId_ = 1;
  std::atomic<bool> stopping_{false};
  bool started_ = false;  // touched by start() only
  std::thread loop_;
};
