#include "delivery/database_spool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delivery/cluster_schema.h"
#include "pg_test_support.h"
#include "test_support.h"
#include "transport/pg_connection.h"

namespace {

namespace fs = std::filesystem;

// One statement's first value through a connection of the test's own.
std::string query(const std::string& uri, const std::string& sql,
                  const std::vector<std::string>& params = {}) {
  std::string err;
  std::unique_ptr<PgConnection> db = PgConnection::open(uri, &err);
  if (!db) throw std::runtime_error(err);
  PgRows rows;
  if (!db->exec(sql, params, &rows, &err)) throw std::runtime_error(err);
  return rows.empty() ? std::string("<none>") : rows.at(0, 0);
}

// The DingTalk robot's unit, always on, with a sender that records each
// call and, while `hold` is set, waits until it is cleared.
class HeldRobot {
 public:
  HeldRobot() {
    Channel robot = *channelNamed("dingtalk");
    robot.keys.switches.clear();
    robot.send = [this](const Settings&, const ResDataSlice& a, HttpClient&) {
      std::unique_lock<std::mutex> lock(mutex_);
      texts_.push_back(a.content);
      sources_.push_back(a.source);
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_; });
      return Delivery{outcome_, ""};
    };
    table.push_back(robot);
  }
  ~HeldRobot() { release(); }

  void answer(Outcome o) {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_ = o;
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  size_t calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_.size();
  }
  // The text and the source's message of call `i`.
  std::pair<std::string, std::shared_ptr<const SourceMessage>> call(size_t i) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {texts_.at(i), sources_.at(i)};
  }

  ChannelTable table;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
  std::vector<std::shared_ptr<const SourceMessage>> sources_;
  bool hold_ = false;
  Outcome outcome_ = Outcome::Delivered;
};

RetryPolicy quick() {
  RetryPolicy policy;
  policy.retryFor = std::chrono::minutes(60);
  policy.firstDelay = std::chrono::seconds(1);
  return policy;
}

// A robot delivery held back at the fan-out: due at once.
ChannelResult heldBack() {
  ChannelResult result;
  result.name = "dingtalk";
  result.delivery = {Outcome::FailedForNow, "held back"};
  result.called = false;
  return result;
}

ResDataSlice alert(const std::string& text) {
  ResDataSlice a;
  a.content = text;
  return a;
}

// An alert of a source's message whose group is `group`.
ResDataSlice sourceAlert(const std::string& text, const std::string& group) {
  auto m = std::make_shared<SourceMessage>();
  m->source = "alertmanager";
  m->status = "firing";
  m->groupKey = group;
  SourceAlert firing;
  firing.status = "firing";
  firing.labels = {{"alertname", "HighCPU"}, {"instance", "db1 \"主库\""}};
  m->firing.push_back(firing);
  ResDataSlice a = alert(text);
  a.source = m;
  return a;
}

class DatabaseSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uri = freshTestDatabase();
    if (uri.empty()) GTEST_SKIP() << kNoTestDatabase;
  }
  std::string uri;
  ScopedSettings settings{Settings{}};
};

TEST_F(DatabaseSpoolTest, RelaysStartingTogetherBringTheSchemaUpOnce) {
  std::vector<std::thread> relays;
  std::atomic<int> migrated{0};
  for (int i = 0; i < 4; ++i)
    relays.emplace_back([&] {
      std::string err;
      int version = 0;
      std::unique_ptr<PgConnection> db = PgConnection::open(uri, &err);
      if (db && migrateClusterSchema(*db, &version, &err) && version == kClusterSchemaVersion) ++migrated;
    });
  for (std::thread& t : relays) t.join();
  EXPECT_EQ(migrated.load(), 4);
  EXPECT_EQ(query(uri, "SELECT count(*) || ' ' || max(version) FROM kestrix_schema"),
            "1 " + std::to_string(kClusterSchemaVersion));
}

// A database of the first version (a cluster of older relays) gets the
// later steps at the next start, its rows kept.
TEST_F(DatabaseSpoolTest, ADatabaseOfTheFirstVersionIsBroughtUpToDate) {
  std::string err;
  int version = 0;
  std::unique_ptr<PgConnection> db = PgConnection::open(uri, &err);
  ASSERT_TRUE(db && migrateClusterSchema(*db, &version, &err)) << err;
  ASSERT_TRUE(
      db->script("DROP TABLE kestrix_leases; ALTER TABLE kestrix_pending DROP COLUMN source; "
                 "UPDATE kestrix_schema SET version = 1; "
                 "INSERT INTO kestrix_silences (id, body, ends_ms) VALUES ('s1', '{}', 1)",
                 &err))
      << err;
  ASSERT_TRUE(migrateClusterSchema(*db, &version, &err)) << err;
  EXPECT_EQ(version, kClusterSchemaVersion);
  EXPECT_EQ(query(uri, "SELECT count(*) FROM kestrix_leases"), "0");
  EXPECT_EQ(query(uri, "SELECT count(source) FROM kestrix_pending"), "0");
  EXPECT_EQ(query(uri, "SELECT id FROM kestrix_silences"), "s1");
}

// A source's message kept with its delivery comes back with the claim, so
// that the retry renders it: one alert alone is sent with it, texts merged
// into one message as text.
TEST_F(DatabaseSpoolTest, ASourcesMessageComesBackWithItsDeliveryUnlessTextsAreMerged) {
  CapturedLog log;
  TempDir tmp;
  HeldRobot robot;
  robot.hold();
  ClusterLink link(uri, "a");
  DatabaseSpool spool(link, SpoolDirectory(tmp / "a"), quick(), robot.table);
  spool.start();
  spool.keep(sourceAlert("cpu high", "group-1"), {heldBack()});
  ASSERT_TRUE(waitUntil([&] { return robot.calls() == 1; })) << log.text();
  const auto [text, source] = robot.call(0);
  EXPECT_EQ(text, "cpu high");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->groupKey, "group-1");
  ASSERT_EQ(source->firing.size(), 1u);
  EXPECT_EQ(source->firing[0].labels, (LabelList{{"alertname", "HighCPU"}, {"instance", "db1 \"主库\""}}));

  spool.keep(sourceAlert("disk full", "group-2"), {heldBack()});
  spool.keep(sourceAlert("disk fuller", "group-3"), {heldBack()});
  robot.release();
  ASSERT_TRUE(waitUntil([&] { return robot.calls() == 2; })) << log.text();
  const auto [merged, none] = robot.call(1);
  EXPECT_NE(merged.find("disk fuller"), std::string::npos) << merged;
  EXPECT_FALSE(none);
}

TEST_F(DatabaseSpoolTest, ALeaseKeepsADeliveryFromTheOtherRelayUntilItRunsOut) {
  CapturedLog log;
  TempDir tmp;
  HeldRobot robotA, robotB;
  robotA.hold();
  robotB.hold();
  ClusterLink linkA(uri, "a"), linkB(uri, "b");
  DatabaseSpool a(linkA, SpoolDirectory(tmp / "a"), quick(), robotA.table);
  DatabaseSpool b(linkB, SpoolDirectory(tmp / "b"), quick(), robotB.table);
  a.start();
  b.start();
  a.keep(alert("disk full"), {heldBack()});
  ASSERT_TRUE(waitUntil([&] { return robotA.calls() + robotB.calls() == 1; })) << log.text();
  const bool aHolds = robotA.calls() == 1;
  HeldRobot& first = aHolds ? robotA : robotB;
  HeldRobot& second = aHolds ? robotB : robotA;
  EXPECT_EQ(query(uri, "SELECT claimed_by FROM kestrix_pending"), aHolds ? "a" : "b");
  EXPECT_EQ(second.calls(), 0u) << "the lease keeps the other relay off";

  // The first relay is as good as dead: its lease runs out.
  query(uri, "UPDATE kestrix_pending SET lease_until = clock_timestamp() - interval '1 second' RETURNING 1");
  ASSERT_TRUE(waitUntil([&] { return second.calls() == 1; })) << log.text();
  second.release();
  ASSERT_TRUE(waitUntil([&] { return query(uri, "SELECT done FROM kestrix_pending") == "delivered"; }));
  EXPECT_EQ(query(uri, "SELECT done_by FROM kestrix_pending"), aHolds ? "b" : "a");

  // The first relay's late outcome changes nothing.
  first.release();
  ASSERT_TRUE(log.waitFor("1 of 1 deliveries were taken over by another relay")) << log.text();
  EXPECT_EQ(query(uri, "SELECT done_by FROM kestrix_pending"), aHolds ? "b" : "a");
}

TEST_F(DatabaseSpoolTest, PacingCountsEveryRelaysSendsInEachWindow) {
  std::string err;
  std::unique_ptr<PgConnection> db = PgConnection::open(uri, &err);
  ASSERT_TRUE(db) << err;
  int version;
  ASSERT_TRUE(migrateClusterSchema(*db, &version, &err)) << err;
  auto take = [&](const std::string& windows, const std::string& counts, bool checkDue = false) {
    PgRows rows;
    EXPECT_TRUE(db->exec("SELECT kestrix_take_pace('feishu', '', $1::integer[], $2::integer[], $3)",
                         {windows, counts, checkDue ? "true" : "false"}, &rows, &err))
        << err;
    return rows.at(0, 0);
  };
  // Five a second and a hundred a minute: the sixth place of the second is
  // refused.
  for (int i = 0; i < 5; ++i) EXPECT_NE(take("{1000,60000}", "{5,100}"), "") << i;
  EXPECT_EQ(take("{1000,60000}", "{5,100}"), "");
  // Sends that ended more than a second ago leave the short window, not
  // the long one.
  db->exec(
      "UPDATE kestrix_pace SET began_at = began_at - interval '2 seconds', "
      "ended_at = clock_timestamp() - interval '2 seconds'",
      &err);
  EXPECT_NE(take("{1000,60000}", "{5,100}"), "");
  EXPECT_EQ(take("{1000,60000}", "{5,6}"), "") << "six in the minute already";
  // A send whose relay never said it ended counts as ending a minute
  // after it began.
  db->exec("DELETE FROM kestrix_pace WHERE id <> (SELECT min(id) FROM kestrix_pace)", &err);
  db->exec("UPDATE kestrix_pace SET began_at = clock_timestamp() - interval '61 seconds', ended_at = NULL",
           &err);
  EXPECT_EQ(take("{60000}", "{1}"), "") << "begun 61 s ago with no end: ended 1 s ago";
  db->exec("UPDATE kestrix_pace SET began_at = clock_timestamp() - interval '121 seconds'", &err);
  EXPECT_NE(take("{60000}", "{1}"), "") << "begun 121 s ago with no end: ended 61 s ago";
  EXPECT_EQ(take("{60000}", "{1}"), "");
  // A robot with deliveries of its own due gets no place at the fan-out.
  ASSERT_TRUE(
      db->exec("INSERT INTO kestrix_pending (id, channel, destination, content, to_user, warn_level, "
               "history_id, attempts, first_attempt, next_at, taken_by) VALUES ('x', 'feishu', '', "
               "'', '', '', '', 0, 0, clock_timestamp(), 'a')",
               &err))
      << err;
  EXPECT_EQ(take("{1000,60000}", "{100,100}", true), "");
  EXPECT_NE(take("{1000,60000}", "{100,100}", false), "");
}

TEST_F(DatabaseSpoolTest, ADeliveryKeptWhileTheDatabaseWasAwayMovesInOnceThoughItMovesTwice) {
  CapturedLog log;
  TempDir tmp;
  HeldRobot robot;
  robot.answer(Outcome::FailedForNow);
  // Nothing listens on this port: the database is away.
  const std::string away = "postgresql://kestrix@127.0.0.1:9/none?connect_timeout=2";
  {
    ClusterLink link(away, "a");
    DatabaseSpool spool(link, SpoolDirectory(tmp / "spool"), quick(), robot.table);
    spool.keep(alert("disk full"), {heldBack()});
  }
  ASSERT_EQ(std::distance(fs::directory_iterator(tmp / "spool"), {}), 1);
  const fs::path kept = fs::directory_iterator(tmp / "spool")->path();
  fs::copy_file(kept, tmp / "copy");
  {
    ClusterLink link(uri, "a");
    DatabaseSpool spool(link, SpoolDirectory(tmp / "spool"), quick(), robot.table);
    spool.tend();  // before start(): the spool has not read its files
    EXPECT_EQ(query(uri, "SELECT count(*) FROM kestrix_pending"), "0");
  }
  ClusterLink link(uri, "a");
  DatabaseSpool spool(link, SpoolDirectory(tmp / "spool"), quick(), robot.table);
  spool.start();
  spool.stop();  // the moves alone: a retry under way waits for the next
  ASSERT_TRUE(waitUntil([&] {
    spool.tend();
    return query(uri, "SELECT count(*) FROM kestrix_pending") == "1";
  })) << log.text();
  EXPECT_FALSE(fs::exists(kept));
  query(uri, "UPDATE kestrix_pending SET done = 'delivered' RETURNING 1");
  // A crash between the move and the file's removal leaves the file: it
  // moves again, and the delivery that was done stays done.
  fs::copy_file(tmp / "copy", kept);
  DatabaseSpool again(link, SpoolDirectory(tmp / "spool"), quick(), robot.table);
  again.start();
  again.stop();
  ASSERT_TRUE(waitUntil([&] {
    again.tend();
    return !fs::exists(kept);
  })) << log.text();
  EXPECT_EQ(query(uri, "SELECT count(*) || ' ' || min(done) FROM kestrix_pending"), "1 delivered");
}

}  // namespace
