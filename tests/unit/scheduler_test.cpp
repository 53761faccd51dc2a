/*
 * Drives the scheduler through simulated hours with a clock that moves only when the loop sleeps,
 * then checks run counts, previous and next times, and logged failures. A test sets a limit on the
 * clock, starts the loop and waits until it parks there; by then the entries are settled, but the
 * jobs run on threads of their own, so their counts are awaited separately. Further tests cover
 * parsing, next-run arithmetic and registration without starting a loop.
 */
#include "core/scheduler.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>

#include "common/threads.h"
#include "service/jobs.h"
#include "test_support.h"

using namespace std::chrono;

namespace {

// struct tm counts years from 1900 and months from 0. Expected times are built in local time
// because @daily means local midnight.
SchedTime localAt(int year, int month, int day, int hour, int minute, int second) {
  struct tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A negative value makes mktime work out itself whether daylight saving time applies on that
  // date.
  t.tm_isdst = -1;
  return system_clock::from_time_t(mktime(&t));
}

// A wall clock that only moves when the scheduler sleeps. It runs freely up
// to a limit set by the test; a sleep that would pass the limit parks the
// loop until the limit is raised or the clock is closed.
class FakeClock {
 public:
  explicit FakeClock(SchedTime start) : now_(start) {}

  // Both functions capture this, so the FakeClock has to outlive the scheduler that calls them.
  SchedulerClock clock() {
    return {[this] { return now(); }, [this](nanoseconds d) { sleep(d); }};
  }

  SchedTime now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }

  // Clearing parked_ makes the next waitParked() wait for a new stop instead of reporting the old
  // one. The new limit must cover the sleep already pending: a sleeper that stays blocked does not
  // set parked_ again, and waitParked() would run into its timeout.
  void runUntil(SchedTime limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit;
    parked_ = false;
    changed_.notify_all();
  }

  // The next sleep moves the clock to `to` at once, as after a suspend.
  void jumpOnNextSleep(SchedTime to) {
    std::lock_guard<std::mutex> lock(mutex_);
    jump_ = to;
  }

  // Waits (bounded) until the loop is parked at the limit.
  bool waitParked() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [this] { return parked_; });
  }

  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  nanoseconds longestSleep() {
    std::lock_guard<std::mutex> lock(mutex_);
    return longest_;
  }

 private:
  // Runs on the scheduler's loop thread. The requested length is recorded before anything else, so
  // sleeps replaced by a jump count towards longestSleep() as well.
  void sleep(nanoseconds d) {
    std::unique_lock<std::mutex> lock(mutex_);
    longest_ = std::max(longest_, d);
    // A jump ignores both d and the limit and is used up by one sleep.
    if (jump_) {
      now_ = *jump_;
      jump_.reset();
      return;
    }
    if (now_ + d > limit_) {
      parked_ = true;
      changed_.notify_all();
    }
    // Returns once the limit allows the whole sleep or the clock is closed. After close() time
    // stands still and sleeps return at once, so the loop must have been told to stop before that.
    changed_.wait(lock, [&] { return closed_ || now_ + d <= limit_; });
    if (!closed_) now_ += d;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  SchedTime now_;
  // Starts at the epoch, so a loop started before any runUntil() parks on its first sleep, at the
  // start time.
  SchedTime limit_{};
  std::optional<SchedTime> jump_;
  bool parked_ = false;
  bool closed_ = false;
  nanoseconds longest_{0};
};

// Counts the runs of a job; shared with the detached run threads, which
// may outlive the test.
struct RunCounter {
  std::mutex mutex;
  std::condition_variable changed;
  int runs = 0;

  // The returned job holds a shared_ptr to the counter, which keeps mutex and count alive for a
  // run that finishes after the test has returned.
  std::function<void()> job(const std::shared_ptr<RunCounter>& self) {
    return [self] {
      std::lock_guard<std::mutex> lock(self->mutex);
      ++self->runs;
      self->changed.notify_all();
    };
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex);
    return runs;
  }
  // Waits (bounded) for `n` runs and returns the count then.
  int await(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, kPatience, [&] { return runs >= n; });
    return runs;
  }
};

// The reference points into the caller's vector and is valid only as long as that vector is
// unchanged.
const EntryView& entry(const std::vector<EntryView>& entries, EntryId id) {
  for (const EntryView& e : entries)
    if (e.id == id) return e;
  throw std::runtime_error("no entry " + std::to_string(id));
}

// Owns the clock and the scheduler of one test. The usual order is begin(), add(), runUntil(),
// startLoop(), waitParked(); a limit set before the start lets the loop run straight through to
// it.
class SchedulerLoop : public ::testing::Test {
 protected:
  void begin(SchedTime start) {
    clock_ = std::make_unique<FakeClock>(start);
    scheduler_ = std::make_unique<Scheduler>(clock_->clock());
  }
  void startLoop() {
    std::string err;
    ASSERT_TRUE(scheduler_->start(&err)) << err;
  }
  EntryId add(const std::string& expr, std::function<void()> job) {
    std::string err;
    EntryId id = scheduler_->addFunc(expr, std::move(job), &err);
    EXPECT_NE(id, 0) << err;
    return id;
  }
  // stop() comes before close() so that the loop finds the stop request when its parked sleep
  // returns; stop() alone does not wake a sleep in FakeClock. The scheduler goes before the clock
  // its functions point to.
  void TearDown() override {
    if (!scheduler_) return;
    scheduler_->stop();
    clock_->close();
    scheduler_.reset();
  }

  std::unique_ptr<FakeClock> clock_;
  std::unique_ptr<Scheduler> scheduler_;
};

TEST_F(SchedulerLoop, FirstRunsFollowTheStartTimeOnWholeSeconds) {
  // The extra 700 ms must not show up in any planned time: 10:00:00.7 plus 300 s is due at
  // 10:05:00.
  begin(localAt(2026, 6, 10, 10, 0, 0) + milliseconds(700));
  auto checks = std::make_shared<RunCounter>();
  auto daily = std::make_shared<RunCounter>();
  EntryId check = add("@every 300s", checks->job(checks));
  EntryId day = add("@daily", daily->job(daily));

  clock_->runUntil(localAt(2026, 6, 10, 10, 5, 0));
  startLoop();
  ASSERT_TRUE(clock_->waitParked());
  EXPECT_EQ(checks->await(1), 1);
  auto entries = scheduler_->entries();
  EXPECT_EQ(entry(entries, check).prev, localAt(2026, 6, 10, 10, 5, 0));
  EXPECT_EQ(entry(entries, check).next, localAt(2026, 6, 10, 10, 10, 0));
  EXPECT_EQ(entry(entries, day).next, localAt(2026, 6, 11, 0, 0, 0));
  EXPECT_FALSE(entry(entries, day).prev.has_value());

  clock_->runUntil(localAt(2026, 6, 11, 0, 0, 0));
  ASSERT_TRUE(clock_->waitParked());
  // From 10:00 to midnight are 14 hours, 840 minutes, and 840 / 5 = 168 runs, the one at 10:05
  // included.
  EXPECT_EQ(checks->await(168), 168);  // 10:05, 10:10, ... 00:00
  EXPECT_EQ(daily->await(1), 1);
  entries = scheduler_->entries();
  EXPECT_EQ(entry(entries, day).prev, localAt(2026, 6, 11, 0, 0, 0));
  EXPECT_EQ(entry(entries, day).next, localAt(2026, 6, 12, 0, 0, 0));
  EXPECT_EQ(entry(entries, check).next, localAt(2026, 6, 11, 0, 5, 0));
  // The loop never sleeps longer than a second without reading the clock.
  EXPECT_LE(clock_->longestSleep(), seconds(1));
}

TEST_F(SchedulerLoop, WakeUpAfterSuspendRunsEachDueJobOnceAndMakesNothingUp) {
  begin(localAt(2026, 6, 10, 23, 50, 0));
  auto checks = std::make_shared<RunCounter>();
  auto daily = std::make_shared<RunCounter>();
  EntryId check = add("@every 300s", checks->job(checks));
  EntryId day = add("@daily", daily->job(daily));

  // The clock leaps from 23:50 to 00:30, past the check due at 23:55 and the daily run due at
  // 00:00. Both the jump and the limit are set before the start so that the very first sleep takes
  // the leap.
  SchedTime wake = localAt(2026, 6, 11, 0, 30, 0);
  clock_->jumpOnNextSleep(wake);
  clock_->runUntil(wake);
  startLoop();
  ASSERT_TRUE(clock_->waitParked());
  EXPECT_EQ(daily->await(1), 1);
  EXPECT_EQ(checks->await(1), 1);

  auto entries = scheduler_->entries();
  EXPECT_EQ(entry(entries, day).prev, localAt(2026, 6, 11, 0, 0, 0));
  EXPECT_EQ(entry(entries, day).next, localAt(2026, 6, 12, 0, 0, 0));
  // prev holds the time the run was due, not the time of waking, whereas next counts from the
  // waking: 00:30 plus 300 s is 00:35. The checks that would have fallen in between are dropped.
  EXPECT_EQ(entry(entries, check).prev, localAt(2026, 6, 10, 23, 55, 0));
  EXPECT_EQ(entry(entries, check).next, localAt(2026, 6, 11, 0, 35, 0));
  // await(1) is satisfied by the first run; the plain counts catch a second one that has happened
  // by now.
  EXPECT_EQ(daily->count(), 1);
  EXPECT_EQ(checks->count(), 1);
}

TEST_F(SchedulerLoop, RunsOverlapWhenAJobOutlastsItsPeriod) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int active = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  begin(localAt(2026, 6, 10, 10, 0, 0));
  // Each run stays inside the job until the gate opens, so active reaches 3 only if the runs of
  // 10:00:01, :02 and :03 overlap. The wait is bounded so that the threads end even if the test
  // fails, and the captured shared_ptr keeps the gate alive for them.
  add("@every 1s", [gate] {
    std::unique_lock<std::mutex> lock(gate->mutex);
    ++gate->active;
    gate->changed.notify_all();
    gate->changed.wait_for(lock, kPatience, [&] { return gate->open; });
    --gate->active;
  });

  clock_->runUntil(localAt(2026, 6, 10, 10, 0, 3));
  startLoop();
  ASSERT_TRUE(clock_->waitParked());
  std::unique_lock<std::mutex> lock(gate->mutex);
  EXPECT_TRUE(gate->changed.wait_for(lock, kPatience, [&] { return gate->active == 3; }));
  gate->open = true;
  gate->changed.notify_all();
}

TEST_F(SchedulerLoop, RefusedThreadsCostTheirRunsOnly) {
  CapturedLog log;
  begin(localAt(2026, 6, 10, 10, 0, 0));
  auto checks = std::make_shared<RunCounter>();
  EntryId check = add("@every 1s", checks->job(checks));
  std::string err;
  {
    RefuseThreadStarts refuse(EAGAIN);
    EXPECT_FALSE(scheduler_->start(&err));
  }
  EXPECT_EQ(err, "Resource temporarily unavailable");
  startLoop();  // a refused start may be tried again
  // No limit has been set yet, so the loop parks at 10:00:00 with no run due.
  ASSERT_TRUE(clock_->waitParked());

  // The runs due at 10:00:01 and 10:00:02 are refused their threads.
  {
    // The refusal begins only after the loop's own thread is running, and waitParked() inside the
    // block makes sure both due runs are tried before it is lifted.
    RefuseThreadStarts refuse(EAGAIN);
    clock_->runUntil(localAt(2026, 6, 10, 10, 0, 2));
    ASSERT_TRUE(clock_->waitParked());
  }
  clock_->runUntil(localAt(2026, 6, 10, 10, 0, 3));
  ASSERT_TRUE(clock_->waitParked());
  EXPECT_EQ(checks->await(1), 1);
  auto entries = scheduler_->entries();
  EXPECT_EQ(entry(entries, check).prev, localAt(2026, 6, 10, 10, 0, 3));
  EXPECT_EQ(entry(entries, check).next, localAt(2026, 6, 10, 10, 0, 4));
  const std::string text = log.text();
  const std::string line =
      ": scheduler: cannot start a thread for job 1, run skipped: Resource temporarily unavailable\n";
  // Searching again from first + 1 demands a second copy of the line, one for each refused run.
  size_t first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(line, first + 1), std::string::npos) << text;
  EXPECT_EQ(checks->count(), 1);
}

TEST(ScheduleParse, ExpressionsAndTheirDelays) {
  struct Case {
    const char* expr;
    Schedule::Kind kind;
    int delay;
  };
  // Units add up: 1h30m is 3600 + 1800 = 5400 s. The fraction is dropped from the total, 120.9 s
  // giving 120, and a result below one second, even a negative one, becomes 1.
  const Case cases[] = {
      {"@every 300s", Schedule::Kind::Every, 300},
      {"@every 5m", Schedule::Kind::Every, 300},
      {"@every 1h30m", Schedule::Kind::Every, 5400},
      {"@every 2m0.9s", Schedule::Kind::Every, 120},  // fraction dropped
      {"@every 1.5s", Schedule::Kind::Every, 1},
      {"@every 500ms", Schedule::Kind::Every, 1},  // under a second counts as one
      {"@every 0s", Schedule::Kind::Every, 1},
      {"@every -5s", Schedule::Kind::Every, 1},
      {"@daily", Schedule::Kind::Daily, 0},
      {"  @daily ", Schedule::Kind::Daily, 0},
  };
  for (const Case& c : cases) {
    Schedule s;
    std::string err;
    ASSERT_TRUE(parseSchedule(c.expr, &s, &err)) << c.expr << ": " << err;
    EXPECT_EQ(s.kind, c.kind) << c.expr;
    EXPECT_EQ(s.delay, seconds(c.delay)) << c.expr;
  }
}

// A number needs a unit and a unit needs a number, an amount too large to represent is an error
// rather than a wrapped value, and cron fields are not accepted. Each refusal has to fill in err.
TEST(ScheduleParse, RejectsOtherExpressions) {
  for (const char* expr : {"", "@every", "@every ", "@every 5", "@every 5x", "@every s", "@every 1.s5",
                           "@every 99999999999999999999h", "@hourly", "@dailyx", "*/5 * * * *"}) {
    Schedule s;
    std::string err;
    EXPECT_FALSE(parseSchedule(expr, &s, &err)) << expr;
    EXPECT_FALSE(err.empty()) << expr;
  }
}

TEST(ScheduleNext, EveryDropsTheFractionAndDailyIsTheNextMidnight) {
  Schedule every{Schedule::Kind::Every, seconds(300)};
  Schedule daily{Schedule::Kind::Daily, seconds(0)};
  SchedTime start = localAt(2026, 6, 10, 10, 0, 0) + milliseconds(700);
  EXPECT_EQ(every.next(start), localAt(2026, 6, 10, 10, 5, 0));
  EXPECT_EQ(daily.next(start), localAt(2026, 6, 11, 0, 0, 0));
  // Exactly at midnight the next run is the following midnight.
  EXPECT_EQ(daily.next(localAt(2026, 6, 11, 0, 0, 0)), localAt(2026, 6, 12, 0, 0, 0));
  // One millisecond before midnight still yields the midnight right after it, here across the end
  // of a month; the next check crosses the end of a year.
  EXPECT_EQ(daily.next(localAt(2026, 6, 30, 23, 59, 59) + milliseconds(999)), localAt(2026, 7, 1, 0, 0, 0));
  EXPECT_EQ(daily.next(localAt(2026, 12, 31, 12, 0, 0)), localAt(2027, 1, 1, 0, 0, 0));
}

// A refused expression returns 0 and uses up no id: the next good one gets 2, and only the two
// good ones are listed.
TEST(SchedulerRegister, IdsFollowRegistrationAndBadExpressionsReturnTheError) {
  Scheduler scheduler;
  std::string err;
  EXPECT_EQ(scheduler.addFunc("@every 300s", [] {}, &err), 1);
  EXPECT_EQ(scheduler.addFunc("@every nope", [] {}, &err), 0);
  EXPECT_NE(err.find("nope"), std::string::npos) << err;
  EXPECT_EQ(scheduler.addFunc("@daily", [] {}, &err), 2);
  EXPECT_EQ(scheduler.entries().size(), 2u);
}

TEST(ScheduledJobs, CheckJobIsOffOnlyForExactlyNo) {
  // The number is the count of registered entries: one job is there in each case, and the check
  // job adds the second unless the value is exactly "no". Other spellings and an empty value keep
  // it on.
  const std::pair<const char*, size_t> cases[] = {{"no", 1}, {"No", 2}, {"NO", 2}, {"", 2}, {"false", 2}};
  for (auto [value, entries] : cases) {
    Scheduler scheduler;
    Settings s;
    s.serverCheckTask = value;
    registerScheduledJobs(scheduler, s);
    EXPECT_EQ(scheduler.entries().size(), entries) << '"' << value << '"';
  }
}

}  // namespace
