/*
 * Runs the shared alert history of several relays against a PostgreSQL test database, and against
 * an address where none answers. An AlertHistory passes its changes to a SharedHistoryWriter,
 * which buffers them until a flush sends them over the ClusterLink; readSharedAlerts and
 * readSharedLastOutcomes then read the merged result over a link. shareWith has to come before the
 * first alert, and a relay sees another's alerts only once they were flushed. The tests look at
 * order, at who took and who sent, at trimming, at odd bytes and at what is dropped when a write
 * fails.
 */
#include "delivery/shared_history.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "pg_test_support.h"
#include "test_support.h"

namespace {

// A clock that moves a second on every reading, so that each alert is
// received after the one before.
std::atomic<int64_t> ticks{1'765'000'000'000};
// One counter serves all relays of the process, so alerts added by different relays also get
// distinct, rising times, and newest-first order follows the order of the add calls.
int64_t tickingClock() { return ticks.fetch_add(1000); }

ResDataSlice alert(const std::string& content) {
  ResDataSlice a;
  a.content = content;
  a.toUser = "ops";
  a.groups = "db";
  a.warnLevel = "3";
  return a;
}

// The pointer leads into the entry's own deliveries, so the entry must outlive it. Kind and name
// together pick the delivery: "feishu" without "ops" finds nothing in an entry that has only the
// named one.
const HistoryDelivery* deliveryOf(const HistoryEntry& e, const std::string& kind,
                                  const std::string& name = "") {
  for (const HistoryDelivery& d : e.deliveries)
    if (d.kind == kind && d.name == name) return &d;
  return nullptr;
}

std::vector<HistoryEntry> sharedAlerts(ClusterLink& link, size_t limit = 1000) {
  std::vector<HistoryEntry> entries;
  std::string err;
  // A failed read marks the test as failed but still returns, also when it happens inside a
  // waitUntil poll.
  EXPECT_TRUE(readSharedAlerts(link, limit, &entries, &err)) << err;
  return entries;
}

std::vector<std::string> contents(const std::vector<HistoryEntry>& entries) {
  std::vector<std::string> out;
  for (const HistoryEntry& e : entries) out.push_back(e.content);
  return out;
}

// One relay of a cluster: its link, its history and the writer that
// shares the history.
struct Relay {
  Relay(const std::string& uri, const std::string& node, size_t kept = SharedHistoryWriter::kKept)
      : link(uri, node), history(100, 100, tickingClock), writer(link, kept) {
    // Done in the body because the writer is declared after the history and does not exist yet
    // while the history is being built.
    history.shareWith(&writer, node);
  }
  void flush() {
    // A failed flush fails the test with its reason; the test of an absent database calls
    // writer.flush itself instead.
    std::string err;
    EXPECT_TRUE(writer.flush(&err)) << err;
  }
  ClusterLink link;
  AlertHistory history;
  SharedHistoryWriter writer;
};

class SharedHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uri_ = freshTestDatabase();
    // Without a test database the bodies of these tests are skipped rather than failed.
    if (uri_.empty()) GTEST_SKIP() << kNoTestDatabase;
  }

  PgRows query(const std::string& sql) {
    std::string err;
    // Opened at the first query and kept for the later ones. If opening fails, db_ stays null and
    // the check below reports it without touching the connection.
    if (!db_) db_ = PgConnection::open(uri_, &err);
    PgRows rows;
    EXPECT_TRUE(db_ && db_->exec(sql, {}, &rows, &err)) << sql << ": " << err;
    return rows;
  }

  std::string uri_;
  std::unique_ptr<PgConnection> db_;
};

TEST_F(SharedHistoryTest, TheAlertsOfTwoRelaysReadAsOneHistoryWithWhoTookAndWhoSent) {
  Relay a(uri_, "a"), b(uri_, "relay b");
  // Relay a's writer sends by itself from here on, while b's sends only when flushed. That is why
  // the test later waits for a's alert to appear instead of flushing a.
  a.writer.start();
  const std::string first = a.history.add(alert("disk full"));
  a.history.recordFanOut(first, {{"wecom_robot", {Outcome::Delivered, ""}, true, ""},
                                 {"dingtalk", {Outcome::Refused, "310000 sign not match"}, true, ""},
                                 {"feishu", {Outcome::FailedForNow, "busy"}, true, "ops"}});
  // Same kind and name as the third entry of the fan-out, so this changes that delivery instead of
  // adding a fourth.
  a.history.update(first, "feishu", "ops", HistoryOutcome::PendingRetry, 1, "busy");
  const std::string second = b.history.add(alert("db down"));
  b.history.markSilenced(second, "0123456789abcdef");
  b.flush();
  // b sends the retry of a's alert, which its own history never held.
  ASSERT_TRUE(waitUntil([&] { return sharedAlerts(b.link).size() == 2; }));
  // Overwrites the outcome that a reported: afterwards the delivery reads as delivered, with two
  // attempts, an empty reason and b as the sender, while the alert itself still belongs to a.
  b.history.update(first, "feishu", "ops", HistoryOutcome::Delivered, 2, "");
  b.flush();

  const std::vector<HistoryEntry> entries = sharedAlerts(a.link);
  // Newest first: b's alert was added second. The size is settled here because the entries are
  // indexed below.
  ASSERT_EQ(contents(entries), (std::vector<std::string>{"db down", "disk full"}));
  const HistoryEntry& down = entries[0];
  EXPECT_EQ(down.id, second);
  EXPECT_EQ(down.takenBy, "relay b");
  EXPECT_EQ(down.silencedBy, "0123456789abcdef");
  EXPECT_TRUE(down.deliveries.empty());
  const HistoryEntry& full = entries[1];
  EXPECT_EQ(full.id, first);
  EXPECT_EQ(full.takenBy, "a");
  EXPECT_EQ(full.toUser, "ops");
  EXPECT_EQ(full.groups, "db");
  EXPECT_EQ(full.warnLevel, "3");
  EXPECT_FALSE(full.truncated);
  EXPECT_TRUE(full.silencedBy.empty());
  std::vector<std::string> kinds;
  for (const HistoryDelivery& d : full.deliveries) kinds.push_back(d.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"wecom_robot", "dingtalk", "feishu"})) << "the fan-out's order";
  const HistoryDelivery* refused = deliveryOf(full, "dingtalk");
  EXPECT_EQ(historyOutcomeName(refused->outcome), "refused");
  EXPECT_EQ(refused->attempts, 1);
  EXPECT_EQ(refused->reason, "310000 sign not match");
  EXPECT_EQ(refused->sentBy, "a");
  const HistoryDelivery* retried = deliveryOf(full, "feishu", "ops");
  ASSERT_NE(retried, nullptr);
  EXPECT_EQ(historyOutcomeName(retried->outcome), "delivered");
  EXPECT_EQ(retried->attempts, 2);
  EXPECT_EQ(retried->reason, "");
  EXPECT_EQ(retried->sentBy, "relay b");

  std::map<std::pair<std::string, std::string>, LastOutcome> last;
  std::string err;
  ASSERT_TRUE(readSharedLastOutcomes(a.link, &last, &err)) << err;
  // One outcome per pair of kind and name: wecom_robot, dingtalk, and feishu for "ops", the last
  // of them taken from b's retry.
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(historyOutcomeName(last.at({"feishu", "ops"}).outcome), "delivered");
  EXPECT_EQ(historyOutcomeName(last.at({"dingtalk", ""}).outcome), "refused");
}

// Nothing listens on port 1 of loopback: every connection is refused.
constexpr const char* kNoDatabase = "postgresql://kestrix@127.0.0.1:1/none?connect_timeout=5";

// With one frozen clock, the millisecond and the counter alone would give "1765000000000-1" twice.
// A history that is shared puts a further number in front, which differs between the two relays.
// No database is needed, as the ids are made without one.
TEST(SharedHistoryIds, RelaysStartedInTheSameMillisecondGiveDifferentIds) {
  static int64_t (*const frozen)() = [] { return int64_t{1'765'000'000'000}; };
  ClusterLink link(kNoDatabase, "x");
  SharedHistoryWriter writer(link);
  AlertHistory a(10, 100, frozen), b(10, 100, frozen), alone(10, 100, frozen);
  a.shareWith(&writer, "relay-a");
  b.shareWith(&writer, "relay-b");
  const std::string idA = a.add(alert("x")), idB = b.add(alert("x")), idAlone = alone.add(alert("x"));
  EXPECT_NE(idA, idB);
  EXPECT_EQ(idAlone, "1765000000000-1") << "a relay alone keeps its ids";
  // Digits and "-", as the spool keeps them.
  for (const std::string& id : {idA, idB})
    EXPECT_TRUE(std::regex_match(id, std::regex(R"(\d+-1765000000000-1)"))) << id;
}

TEST_F(SharedHistoryTest, TheTableKeepsTheNewestAlertsAndTheirDeliveries) {
  // Both relays keep three alerts, and the limit holds for the common table: a's 1 and 2 plus b's
  // 3, 4 and 5 leave 5, 4 and 3 after b's flush.
  Relay a(uri_, "a", 3), b(uri_, "b", 3);
  auto addWithDelivery = [](Relay& r, const std::string& content) {
    const std::string id = r.history.add(alert(content));
    r.history.update(id, "mail", "", HistoryOutcome::Delivered, 1, "");
  };
  addWithDelivery(a, "1");
  addWithDelivery(a, "2");
  a.flush();
  addWithDelivery(b, "3");
  addWithDelivery(b, "4");
  addWithDelivery(b, "5");
  b.flush();
  EXPECT_EQ(contents(sharedAlerts(a.link)), (std::vector<std::string>{"5", "4", "3"}));
  // The limit of a read only shortens what is returned; the table still has its three alerts, as
  // the count below shows.
  EXPECT_EQ(contents(sharedAlerts(a.link, 2)), (std::vector<std::string>{"5", "4"}));
  // Every alert here has exactly one delivery, so a count of 3 shows that the deliveries of
  // removed alerts went with them.
  EXPECT_EQ(query("SELECT count(*) FROM kestrix_alert_deliveries").at(0, 0), "3");
  addWithDelivery(a, "6");
  // The flush of a removes alert 3, which b had added, so trimming goes by age and not by owner.
  a.flush();
  EXPECT_EQ(contents(sharedAlerts(b.link)), (std::vector<std::string>{"6", "5", "4"}));
  EXPECT_EQ(query("SELECT count(*) FROM kestrix_alert_deliveries").at(0, 0), "3");
}

TEST_F(SharedHistoryTest, AnyBytesOfAnAlertAreKeptAsJsonInAscii) {
  Relay a(uri_, "节点 a\xFF");
  const std::string fffd = "\xEF\xBF\xBD";
  // The length is given because a plain literal would end at the NUL: 7 bytes of text and blank, 2
  // invalid ones, 5 for " end ", the NUL and 4 for " nul" make 19.
  ResDataSlice odd = alert(std::string("磁盘 \xFF\xFE end \0 nul", 19));
  odd.toUser = "\xC0\xAF";
  const std::string id = a.history.add(odd);
  a.history.update(id, "dingtalk", "运维", HistoryOutcome::Refused, 1, "bad \xE4\xB8 reply");
  a.flush();

  for (const auto& row : query("SELECT body FROM kestrix_alerts").rows)
    for (unsigned char c : row[0]) ASSERT_LT(c, 0x80) << row[0];
  const std::vector<HistoryEntry> entries = sharedAlerts(a.link);
  ASSERT_EQ(entries.size(), 1u);
  // Each invalid byte becomes one replacement character, so two bad bytes give two of them; the
  // NUL is valid and comes back as it was.
  EXPECT_EQ(entries[0].content, "磁盘 " + fffd + fffd + " end " + std::string(1, '\0') + " nul");
  EXPECT_EQ(entries[0].toUser, fffd + fffd);
  EXPECT_EQ(entries[0].takenBy, "节点 a" + fffd);
  ASSERT_EQ(entries[0].deliveries.size(), 1u);
  EXPECT_EQ(entries[0].deliveries[0].name, "运维");
  // The two bytes begin a three-byte character that is cut off, and they too are replaced one by
  // one.
  EXPECT_EQ(entries[0].deliveries[0].reason, "bad " + fffd + fffd + " reply");
}

// Follows the two ways a change can be lost. A flush that cannot reach the database drops its
// batch and logs the numbers of alerts and outcomes; a change that does not fit in the buffer is
// dropped at once and counted in a line of its own.
TEST(SharedHistoryWriter, WhatTheDatabaseOrTheBufferCannotTakeIsDroppedWithOneLine) {
  CapturedLog log;
  ClusterLink away(kNoDatabase, "a");
  SharedHistoryWriter writer(away, SharedHistoryWriter::kKept, 600);
  AlertHistory history(10, 100, tickingClock);
  history.shareWith(&writer, "a");
  const std::string id = history.add(alert("disk full"));
  history.update(id, "mail", "", HistoryOutcome::Delivered, 1, "");
  std::string err;
  EXPECT_FALSE(writer.flush(&err));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(log.linesWith("recent alerts: 1 alerts and 1 outcomes not shared with the cluster: ").size(), 1u)
      << log.text();
  EXPECT_TRUE(writer.flush(&err)) << "the lost batch is gone";
  EXPECT_EQ(log.linesWith("not shared").size(), 1u) << log.text();

  // 600 bytes hold a few of these; the others are dropped and counted.
  for (int i = 0; i < 10; ++i) history.add(alert(std::string(100, 'x')));
  // Fails like the first flush, so its result is not checked; what matters is the lines it logs.
  writer.flush(&err);
  std::smatch full, lost;
  const std::string text = log.text();
  ASSERT_TRUE(std::regex_search(
      text, full,
      std::regex(
          R"(recent alerts: (\d+) changes not shared with the cluster: more waited than the buffer holds)")))
      << text;
  // Asks for "0 outcomes", which keeps it from matching the first batch's line with its 1 outcome.
  ASSERT_TRUE(
      std::regex_search(text, lost, std::regex(R"(recent alerts: (\d+) alerts and 0 outcomes not shared)")))
      << text;
  EXPECT_GT(std::stoi(lost[1]), 0);
  // Each of the ten alerts is counted once, either as not fitting in the buffer or as lost with
  // the batch.
  EXPECT_EQ(std::stoi(full[1]) + std::stoi(lost[1]), 10) << text;
  EXPECT_EQ(log.linesWith("not shared").size(), 3u) << text;
  // The history itself holds every alert.
  EXPECT_EQ(history.newest(100).size(), 10u);
}

}  // namespace
