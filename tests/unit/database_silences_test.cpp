/*
 * Checks that silences kept in a shared PostgreSQL database hold the same through two relays. A
 * test adds or ends a silence through one store, then compares what each store answers from its
 * own list. The store that made a change shows it at once; the other shows it after refresh(), or
 * by itself once start() has run. The stores share a clock that moves only when a test advances
 * it, so expiry needs no waiting.
 */
#include "delivery/database_silences.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pg_test_support.h"
#include "test_support.h"

namespace {

using std::chrono::minutes;
using std::chrono::system_clock;

Silence silenceOf(std::string groups, std::string comment = "maintenance") {
  Silence s;
  s.groups = std::move(groups);
  s.comment = std::move(comment);
  return s;
}

ResDataSlice alertIn(std::string groups) {
  ResDataSlice a;
  a.content = "disk full";
  a.groups = std::move(groups);
  return a;
}

// The name of the database `uri` names.
std::string databaseOf(const std::string& uri) {
  // For a URI ending in "/kx?a=1" this gives "kx". With no '?', find() returns npos and substr()
  // stops at the string's end. The query part must hold no slash, since rfind() takes the last
  // one.
  const size_t slash = uri.rfind('/');
  return uri.substr(slash + 1, uri.find('?', slash) - slash - 1);
}

// Two relays of one cluster, "a" and "b", on a fresh database, with one
// clock the test moves by hand.
class DatabaseSilencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uri_ = freshTestDatabase();
    // The skip returns from SetUp() and keeps the test body from running, so the null links are
    // never dereferenced.
    if (uri_.empty()) GTEST_SKIP() << kNoTestDatabase;
    linkA_ = std::make_unique<ClusterLink>(uri_, "a");
    linkB_ = std::make_unique<ClusterLink>(uri_, "b");
  }

  // Copies the pointer, not the time, so a store built earlier sees each later move of now_.
  Silences::Clock clock() const {
    return [now = now_] { return *now; };
  }

  // add() fills in the silence through its pointer, so the returned copy carries the id and end
  // that the tests compare.
  Silence added(Silences& store, Silence s, minutes lasting = minutes(10)) {
    std::string err;
    EXPECT_TRUE(store.add(&s, lasting, &err)) << err;
    return s;
  }

  // The database goes away for good: its sessions are ended and it is no
  // more, so that every later connection fails.
  void dropDatabase() {
    // A session cannot drop the database it is connected to, so this goes through the
    // environment's URI instead of uri_.
    runPsql(getenv("KESTRIX_TEST_DATABASE"), "DROP DATABASE " + databaseOf(uri_) + " WITH (FORCE)");
  }

  std::string uri_;
  std::shared_ptr<system_clock::time_point> now_ =
      std::make_shared<system_clock::time_point>(std::chrono::sys_days{std::chrono::year{2026} / 12 / 16});
  std::unique_ptr<ClusterLink> linkA_, linkB_;
};

TEST_F(DatabaseSilencesTest, ASilenceAddedThroughOneRelayHoldsOnTheOtherUntilItIsEnded) {
  DatabaseSilences a(*linkA_, clock()), b(*linkB_, clock());
  // Any bytes in its texts: the database keeps JSON in ASCII.
  const Silence db = added(a, silenceOf("db", "主库维护 \xFF"));
  EXPECT_EQ(db.until, *now_ + minutes(10));
  ASSERT_TRUE(a.matching(alertIn("db"))) << "a change made here holds here at once";
  EXPECT_FALSE(b.matching(alertIn("db"))) << "not read yet";

  std::string err;
  ASSERT_TRUE(b.refresh(&err)) << err;
  ASSERT_TRUE(b.matching(alertIn("db")));
  EXPECT_FALSE(b.matching(alertIn("web")));
  const Silence seen = b.active().at(0);
  EXPECT_EQ(seen.id, db.id);
  EXPECT_EQ(seen.groups, "db");
  // The lone byte FF is not valid UTF-8 and comes back as U+FFFD, encoded EF BF BD.
  EXPECT_EQ(seen.comment, "主库维护 \xEF\xBF\xBD");
  EXPECT_EQ(seen.until, db.until);
  auto pg = PgConnection::open(uri_, &err);
  ASSERT_TRUE(pg) << err;
  PgRows rows;
  ASSERT_TRUE(pg->exec("SELECT body FROM kestrix_silences", {}, &rows, &err)) << err;
  ASSERT_EQ(rows.rows.size(), 1u);
  // The bytes are read as unsigned, because a signed char above 0x7F would be negative and pass
  // the check.
  for (unsigned char c : rows.at(0, 0)) ASSERT_LT(c, 0x80) << rows.at(0, 0);

  EXPECT_EQ(b.end(db.id, &err), Silences::End::Ended) << err;
  EXPECT_FALSE(b.matching(alertIn("db")));
  EXPECT_TRUE(a.matching(alertIn("db"))) << "not read yet";
  ASSERT_TRUE(a.refresh(&err)) << err;
  EXPECT_FALSE(a.matching(alertIn("db")));
  EXPECT_TRUE(a.active().empty());
  // An id already ended, one never given out and one that is not valid UTF-8 all get the same
  // answer.
  for (const std::string& id : {db.id, std::string("no-such-id"), std::string("\xFF\x01")})
    EXPECT_EQ(a.end(id, &err), Silences::End::Unknown) << id;
}

TEST_F(DatabaseSilencesTest, TheOtherRelayReadsTheListEverySecondInTheOrderOfAdding) {
  DatabaseSilences a(*linkA_, clock()), b(*linkB_, clock());
  b.start();
  const Silence first = added(a, silenceOf("db"));
  // It ends before the first one, so a list sorted by end would come out reversed. Only this one
  // covers "web", which tells the two apart in matching().
  const Silence second = added(a, silenceOf("db,web"), minutes(1));
  ASSERT_TRUE(waitUntil([&] { return b.active().size() == 2; }));
  EXPECT_EQ(b.active()[0].id, first.id);
  EXPECT_EQ(b.active()[1].id, second.id);
  EXPECT_EQ(b.matching(alertIn("web"))->id, second.id);

  std::string err;
  ASSERT_EQ(a.end(second.id, &err), Silences::End::Ended) << err;
  ASSERT_TRUE(waitUntil([&] { return !b.matching(alertIn("web")); }));
  EXPECT_EQ(b.matching(alertIn("db"))->id, first.id);
}

TEST_F(DatabaseSilencesTest, AnEndedSilenceHoldsNowhereAndCannotBeEndedAgain) {
  DatabaseSilences a(*linkA_, clock()), b(*linkB_, clock());
  // Lasts exactly as long as the clock then moves, so a silence is already over at its end time.
  // Relay a drops it by the clock alone, without a refresh.
  const Silence db = added(a, silenceOf("db"), minutes(1));
  *now_ += minutes(1);
  std::string err;
  ASSERT_TRUE(b.refresh(&err)) << err;
  EXPECT_TRUE(b.active().empty());
  EXPECT_FALSE(a.matching(alertIn("db")));
  EXPECT_EQ(b.end(db.id, &err), Silences::End::Unknown);
}

TEST_F(DatabaseSilencesTest, WhileTheDatabaseIsAwayAChangeFailsAndTheLastListHolds) {
  CapturedLog log;
  DatabaseSilences a(*linkA_, clock());
  const Silence db = added(a, silenceOf("db"));
  EXPECT_TRUE(a.shared());
  dropDatabase();

  std::string err;
  EXPECT_FALSE(a.refresh(&err));
  Silence web = silenceOf("web");
  err.clear();
  EXPECT_FALSE(a.add(&web, minutes(10), &err));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(a.end(db.id, &err), Silences::End::NotWritten);
  EXPECT_FALSE(err.empty());

  // The failed add() left "web" out of the list, and the failed end() left "db" in it.
  ASSERT_EQ(a.active().size(), 1u) << "nothing half done";
  EXPECT_EQ(a.active()[0].id, db.id);
  EXPECT_TRUE(a.matching(alertIn("db")));
  EXPECT_FALSE(a.matching(alertIn("web")));
}

}  // namespace

TEST_F(DatabaseSilencesTest, WhoMadeASilenceReachesTheOtherRelayAndItsEndIsListedOnBoth) {
  DatabaseSilences a(*linkA_, clock()), b(*linkB_, clock());
  Silence s = silenceOf("db");
  s.createdBy = "ops-李";
  const Silence db = added(a, s);
  std::string err;
  ASSERT_TRUE(b.refresh(&err)) << err;
  ASSERT_EQ(b.active().size(), 1u);
  EXPECT_EQ(b.active()[0].createdBy, "ops-李");
  EXPECT_EQ(b.active()[0].created, *now_);

  *now_ += minutes(1);
  // Ended after one of its ten minutes, so its until moves back from the planned end to the
  // present. Relay a lists it without a refresh.
  ASSERT_EQ(a.end(db.id, &err), Silences::End::Ended) << err;
  ASSERT_TRUE(b.refresh(&err)) << err;
  for (const Silences* relay : {static_cast<Silences*>(&a), static_cast<Silences*>(&b)}) {
    const std::vector<Silence> ended = relay->recentlyEnded();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].id, db.id);
    EXPECT_EQ(ended[0].createdBy, "ops-李");
    EXPECT_EQ(ended[0].until, *now_);
  }
}
