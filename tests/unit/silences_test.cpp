/*
 * Takes a SilenceStore through adding, matching, ending and rereading its file. The stores of a
 * test share one path and one clock moved by hand, so a restart is simply a second store that
 * calls load. add and end write the file, while the passing of time alone does not: a silence that
 * ran out stops matching at once but stays on disk until the next write. A file that cannot be
 * accepted is set aside as ".bad", and the store goes on with an empty list.
 */
#include "delivery/silences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "test_support.h"

namespace {

using std::chrono::minutes;
using std::chrono::system_clock;

// A clock the test moves by hand.
struct FakeClock {
  // The time sits behind a shared pointer so that stores built earlier see it move. It starts at
  // midnight, a whole number of seconds, so an end kept in the file as seconds compares equal
  // after rereading.
  std::shared_ptr<system_clock::time_point> now =
      std::make_shared<system_clock::time_point>(std::chrono::sys_days{std::chrono::year{2026} / 12 / 16});
  SilenceStore::Clock clock() const {
    // Captures a copy of the pointer and not of the time, so the function follows later changes
    // and stays valid by itself.
    return [now = now] { return *now; };
  }
};

Silence silenceOf(std::string groups, std::string contains = "", std::string comment = "maintenance") {
  Silence s;
  s.groups = std::move(groups);
  s.contains = std::move(contains);
  s.comment = std::move(comment);
  return s;
}

ResDataSlice alertIn(std::string groups) {
  ResDataSlice a;
  a.content = "disk full";
  a.groups = std::move(groups);
  return a;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the bits for the file type, which leaves a value that compares directly with
  // 0600 or 0700.
  return st.st_mode & 07777;
}

class SilenceStoreTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // The "state" folder does not exist at the start of a test. The first write creates it, and
  // tests that put a file there beforehand have to create it themselves.
  const std::string path_ = dir_ / "state/silences.json";
  FakeClock clock_;

  // The silence is taken by value and completed by the store through the pointer, so the returned
  // copy carries the new id, the end and the creation time.
  Silence added(SilenceStore& store, Silence s, minutes lasting = minutes(10)) {
    std::string err;
    EXPECT_TRUE(store.add(&s, lasting, &err)) << err;
    return s;
  }
};

TEST_F(SilenceStoreTest, ASilenceHoldsUntilItEndsAndLeavesTheFileAtTheNextWrite) {
  SilenceStore store(path_, clock_.clock());
  const Silence db = added(store, silenceOf("db"));
  EXPECT_EQ(db.until, *clock_.now + minutes(10));
  ASSERT_TRUE(store.matching(alertIn("db")));
  EXPECT_EQ(store.matching(alertIn("db"))->id, db.id);
  EXPECT_FALSE(store.matching(alertIn("web")));

  *clock_.now += minutes(10) - std::chrono::seconds(1);
  EXPECT_TRUE(store.matching(alertIn("db")));
  *clock_.now += std::chrono::seconds(1);
  // The end itself no longer belongs to the silence: after 9 minutes 59 seconds it still holds, at
  // exactly 10 minutes it does not.
  EXPECT_FALSE(store.matching(alertIn("db")));
  EXPECT_TRUE(store.active().empty());
  std::string err;
  // One that ran out is unknown to end(), just like an id that never existed.
  EXPECT_EQ(store.end(db.id, &err), SilenceStore::End::Unknown);

  // Still in the file until something is written.
  EXPECT_NE(readFile(path_).find(db.id), std::string::npos);
  // This add is the write that removes the expired entry from the file.
  const Silence web = added(store, silenceOf("web"));
  EXPECT_EQ(readFile(path_).find(db.id), std::string::npos);
  EXPECT_NE(readFile(path_).find(web.id), std::string::npos);
}

TEST_F(SilenceStoreTest, SilencesOutliveARestartAndAnEndedOneStaysEnded) {
  std::string first, second;
  {
    SilenceStore store(path_, clock_.clock());
    // 10080 minutes are seven days.
    first = added(store, silenceOf("db", "", "db upgrade: 数据库升级"), minutes(10080)).id;
    Silence other = silenceOf("", "disk");
    other.levels = "3,4";
    second = added(store, other, minutes(1)).id;
  }
  SilenceStore reread(path_, clock_.clock());
  reread.load();
  const std::vector<Silence> active = reread.active();
  ASSERT_EQ(active.size(), 2u);
  // Listed in the order they were added, although the second ends much sooner.
  EXPECT_EQ(active[0].id, first);
  EXPECT_EQ(active[0].groups, "db");
  EXPECT_EQ(active[0].comment, "db upgrade: 数据库升级");
  EXPECT_EQ(active[0].until, *clock_.now + minutes(10080));
  EXPECT_EQ(active[1].id, second);
  EXPECT_EQ(active[1].levels, "3,4");
  EXPECT_EQ(active[1].contains, "disk");
  EXPECT_EQ(active[1].until, *clock_.now + minutes(1));

  std::string err;
  EXPECT_EQ(reread.end(first, &err), SilenceStore::End::Ended) << err;
  EXPECT_EQ(reread.end(first, &err), SilenceStore::End::Unknown);
  // A third store shows that end() changed the file too, and not only the list in memory.
  SilenceStore third(path_, clock_.clock());
  third.load();
  ASSERT_EQ(third.active().size(), 1u);
  EXPECT_EQ(third.active()[0].id, second);
}

TEST_F(SilenceStoreTest, TheFileIsTheServicesAloneAndNoTemporaryIsLeft) {
  SilenceStore store(path_, clock_.clock());
  const Silence a = added(store, silenceOf("db"));
  // Same content as the first on purpose: the two must still be separate silences with their own
  // ids.
  const Silence b = added(store, silenceOf("db"));
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id.size(), 16u);
  EXPECT_EQ(a.id.find_first_not_of("0123456789abcdef"), std::string::npos) << a.id;
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_EQ(modeOf(dir_ / "state"), 0700u);
  std::vector<std::string> names;
  // Listing the folder after two writes would show any helper file that a write had left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "state"))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"silences.json"});
}

TEST_F(SilenceStoreTest, ASilenceThatCannotBeWrittenIsNotKept) {
  // A plain file takes the name of the folder, so the store cannot create it and the write fails.
  std::ofstream(dir_ / "state") << "a file where the folder belongs";
  SilenceStore store(path_, clock_.clock());
  Silence s = silenceOf("db");
  std::string err;
  EXPECT_FALSE(store.add(&s, minutes(10), &err));
  EXPECT_NE(err.find("mkdir"), std::string::npos) << err;
  // The failed add must leave nothing in memory either; otherwise a silence would hold until the
  // next restart and then vanish.
  EXPECT_TRUE(store.active().empty());
  EXPECT_FALSE(store.matching(alertIn("db")));
}

TEST_F(SilenceStoreTest, ADamagedFileIsLoggedAndSetAside) {
  // From the top: no JSON at all, an array instead of an object, "silences" that is not a list, an
  // entry without its end, an id that is a number, and an empty id. One bad entry is enough to
  // refuse the whole file.
  const std::string cases[] = {
      "not json",
      "[]",
      R"({"silences":{}})",
      R"({"silences":[{"id":"a","groups":"db","levels":"","contains":"","comment":""}]})",
      R"({"silences":[{"id":1,"groups":"db","levels":"","contains":"","until":1,"comment":""}]})",
      R"({"silences":[{"id":"","groups":"db","levels":"","contains":"","until":1,"comment":""}]})",
  };
  std::filesystem::create_directory(dir_ / "state");
  for (const std::string& text : cases) {
    // Replaces the file that the add at the end of the previous round wrote.
    std::ofstream(path_, std::ios::trunc) << text;
    CapturedLog log;
    SilenceStore store(path_, clock_.clock());
    store.load();
    EXPECT_TRUE(store.active().empty()) << text;
    EXPECT_FALSE(std::filesystem::exists(path_)) << text;
    // The name is the same in every round, so this also shows that an older ".bad" file is
    // replaced.
    EXPECT_EQ(readFile(path_ + ".bad"), text);
    const auto lines = log.linesWith("silences not read: " + path_ + ": ");
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_NE(lines[0].find("; set aside as " + path_ + ".bad"), std::string::npos) << lines[0];
    // The store goes on: a new silence is written in a fresh file.
    added(store, silenceOf("db"));
  }
}

// A missing file is the normal first start and not damage: nothing is logged, and loading does not
// create the folder.
TEST_F(SilenceStoreTest, AMissingFileHoldsNoSilencesAndIsNotCreated) {
  CapturedLog log;
  SilenceStore store(path_, clock_.clock());
  store.load();
  EXPECT_TRUE(store.active().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state"));
  EXPECT_TRUE(log.linesWith("silences").empty()) << log.text();
}

}  // namespace

namespace {

std::vector<std::string> idsOf(const std::vector<Silence>& list) {
  std::vector<std::string> ids;
  for (const Silence& s : list) ids.push_back(s.id);
  return ids;
}

}  // namespace

TEST_F(SilenceStoreTest, WhoMadeASilenceAndWhenOutliveARestartAndAnOlderFileStillReads) {
  std::string id;
  {
    SilenceStore store(path_, clock_.clock());
    Silence s = silenceOf("db");
    s.createdBy = "值班-王伟";
    const Silence kept = added(store, s);
    // The store sets the creation time from its clock; the caller gives only the name.
    EXPECT_EQ(kept.created, *clock_.now);
    id = kept.id;
  }
  SilenceStore reread(path_, clock_.clock());
  reread.load();
  ASSERT_EQ(reread.active().size(), 1u);
  EXPECT_EQ(reread.active()[0].createdBy, "值班-王伟");
  EXPECT_EQ(reread.active()[0].created, *clock_.now);

  // A file written before either was kept: both stay unknown.
  const auto until =
      std::chrono::duration_cast<std::chrono::seconds>((*clock_.now + minutes(5)).time_since_epoch()).count();
  // Overwrites the file with an entry that lacks both fields. The stream is a temporary and is
  // closed before the next store reads.
  std::ofstream(path_) << R"({"silences":[{"id":"old","groups":"db","levels":"","contains":"","until":)"
                       << until << R"(,"comment":"c"}]})";
  SilenceStore older(path_, clock_.clock());
  older.load();
  ASSERT_EQ(older.active().size(), 1u);
  EXPECT_EQ(older.active()[0].createdBy, "");
  // An unknown creation time reads as the epoch, so a count of 0 is the sign for "not kept".
  EXPECT_EQ(older.active()[0].created.time_since_epoch().count(), 0);
  // Written again, the file still has neither for it.
  added(older, silenceOf("web"));
  EXPECT_NE(readFile(path_).find(R"("comment":"c","contains")"), std::string::npos) << readFile(path_);
}

// The three ends are 5, 60 and 600 minutes after the start. The second is ended by hand at minute
// 11, so the list has to go by the real end and not by the planned one.
TEST_F(SilenceStoreTest, SilencesThatEndedInTheLastDayAreListedLatestEndFirst) {
  SilenceStore store(path_, clock_.clock());
  const Silence runsOut = added(store, silenceOf("db"), minutes(5));
  const Silence endedByHand = added(store, silenceOf("web"), minutes(60));
  const Silence stays = added(store, silenceOf("mq"), minutes(600));
  EXPECT_TRUE(store.recentlyEnded().empty());

  *clock_.now += minutes(10);
  EXPECT_EQ(idsOf(store.recentlyEnded()), std::vector<std::string>{runsOut.id});
  *clock_.now += minutes(1);
  std::string err;
  ASSERT_EQ(store.end(endedByHand.id, &err), SilenceStore::End::Ended) << err;
  // Ended by hand, it ended now; the one that ran out left the file with
  // that write and is still listed.
  const std::vector<Silence> ended = store.recentlyEnded();
  EXPECT_EQ(idsOf(ended), (std::vector<std::string>{endedByHand.id, runsOut.id}));
  EXPECT_EQ(ended[0].until, *clock_.now);
  EXPECT_EQ(ended[1].until, runsOut.until);
  EXPECT_EQ(idsOf(store.active()), std::vector<std::string>{stays.id});

  // A day after its end a silence is no longer listed, whether or not the
  // list was written since; the one that ran out meanwhile is.
  *clock_.now = runsOut.until + std::chrono::hours(24);
  // The clock stands at 24 hours and 5 minutes after the start. The first silence ended exactly a
  // day ago and is out, the second ended at minute 11 and is 6 minutes short of a day, and the
  // third ran out at minute 600 and comes first.
  EXPECT_EQ(idsOf(store.recentlyEnded()), (std::vector<std::string>{stays.id, endedByHand.id}));
  // Makes the store write its list, which must not change the answer; the new silence is active
  // and so is not listed.
  added(store, silenceOf("x"));
  EXPECT_EQ(idsOf(store.recentlyEnded()), (std::vector<std::string>{stays.id, endedByHand.id}));
}

TEST_F(SilenceStoreTest, AnEndTheClockCannotHoldOrMoreThanAYearAheadIsDamageWhileAPastOneHasEnded) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.now->time_since_epoch()).count();
  const struct {
    int64_t until;
    bool damage;
  } cases[] = {
      {-10000000000, true}, {INT64_MAX, true},          {now + 367 * 86400, true},
      {now - 60, false},    {now + 300 * 86400, false},
  };
  std::filesystem::create_directory(dir_ / "state");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.until);
    // Cleared first, so that finding the file afterwards says something about this case alone.
    std::filesystem::remove(path_ + ".bad");
    const std::string text = R"({"silences":[{"id":"a","groups":"db","levels":"","contains":"","until":)" +
                             std::to_string(c.until) + R"(,"comment":""}]})";
    std::ofstream(path_, std::ios::trunc) << text;
    CapturedLog log;
    SilenceStore store(path_, clock_.clock());
    store.load();
    EXPECT_EQ(std::filesystem::exists(path_ + ".bad"), c.damage);
    EXPECT_EQ(log.linesWith("silences not read: " + path_ + ": ").size(), c.damage ? 1u : 0u) << log.text();
    // Three results are told apart: damage, accepted but already over, and accepted and active.
    // Only the last one gives an entry in active().
    const bool holds = c.until > now && !c.damage;
    EXPECT_EQ(store.active().size(), holds ? 1u : 0u);
  }
}

TEST_F(SilenceStoreTest, ListsAreSplitAsAnAlertsGroupsAreOnceWhenKept) {
  SilenceStore store(path_, clock_.clock());
  // The group text is split at ";" and at blanks when the silence is added, and the parts are kept
  // in groupList. "dbweb" matches none of them, as parts are compared whole.
  const Silence kept = added(store, silenceOf("mq;db web"));
  EXPECT_TRUE(store.matching(alertIn("db")).has_value());
  EXPECT_TRUE(store.matching(alertIn("x,web")).has_value());
  EXPECT_FALSE(store.matching(alertIn("dbweb")).has_value());
  ASSERT_EQ(store.active().size(), 1u);
  EXPECT_EQ(store.active()[0].groupList, (std::vector<std::string>{"mq", "db", "web"}));
}
