/*
 * Drives AlertHistory through its life cycle: add() stores an alert and returns an id,
 * recordFanOut(), update() and markSilenced() use that id to change the entry, and newest() and
 * lastOutcomes() read the result back. The constructor takes the number of alerts kept, the byte
 * limit for the content and a clock, so the tests can use tiny limits and set the time themselves.
 * Entries come back newest first, so the alert added first is at the higher index.
 */
#include "delivery/alert_history.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Stands still, so `received` can be compared exactly, and ids must differ even between alerts
// added at the same instant.
int64_t fixedClock() { return 1'765'000'000'000; }

// The other three fields get distinct fixed values, so a mix-up between them would show.
ResDataSlice alert(const std::string& content) {
  ResDataSlice a;
  a.content = content;
  a.toUser = "ops";
  a.groups = "db,web";
  a.warnLevel = "3";
  return a;
}

std::vector<std::string> contents(const std::vector<HistoryEntry>& entries) {
  std::vector<std::string> out;
  for (const HistoryEntry& e : entries) out.push_back(e.content);
  return out;
}

// Finds a delivery by kind and name together; an empty name is a destination of its own, not a
// wildcard. The pointer leads into `e` and is valid only as long as that entry; nullptr means no
// such delivery.
const HistoryDelivery* deliveryOf(const HistoryEntry& e, const std::string& kind,
                                  const std::string& name = "") {
  for (const HistoryDelivery& d : e.deliveries)
    if (d.kind == kind && d.name == name) return &d;
  return nullptr;
}

TEST(AlertHistory, KeepsTheLastAlertsNewestFirst) {
  AlertHistory history(3, 100, fixedClock);
  std::vector<std::string> ids;
  // With room for three, alert 4 pushes out alert 1 and alert 5 pushes out alert 2, so ids.front()
  // below names an alert already gone.
  for (int i = 1; i <= 5; ++i) ids.push_back(history.add(alert("alert " + std::to_string(i))));
  EXPECT_EQ(contents(history.newest(10)), (std::vector<std::string>{"alert 5", "alert 4", "alert 3"}));
  EXPECT_EQ(contents(history.newest(2)), (std::vector<std::string>{"alert 5", "alert 4"}));
  EXPECT_TRUE(history.newest(0).empty());
  const HistoryEntry newest = history.newest(1).front();
  EXPECT_EQ(newest.id, ids.back());
  EXPECT_EQ(newest.received, fixedClock());
  EXPECT_EQ(newest.toUser, "ops");
  EXPECT_EQ(newest.groups, "db,web");
  EXPECT_EQ(newest.warnLevel, "3");
  EXPECT_TRUE(newest.silencedBy.empty());
  // Every id is its own, and one that fell out changes nothing.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  history.update(ids.front(), "feishu", "", HistoryOutcome::Delivered, 2, "");
  for (const HistoryEntry& e : history.newest(10)) EXPECT_TRUE(e.deliveries.empty()) << e.content;
}

TEST(AlertHistory, TextIsCutOnACharacterBoundary) {
  // `kept` is the longest beginning of whole characters within the limit. "ab告警" has 8 bytes; a
  // cut at 7 would split the second character, so it moves back to 5 and leaves "ab告". "a告警" has
  // exactly 7 and stays whole.
  struct Case {
    std::string text, kept;
    bool truncated;
  };
  // A limit of 7 bytes; "告" and "警" take three bytes each.
  const Case cases[] = {
      {"", "", false},
      {"disk 75", "disk 75", false},
      {"disk 75%", "disk 75", true},
      {"告警 ok", "告警 ", true},
      {"a告警", "a告警", false},
      {"ab告警", "ab告", true},
      {"abcdef告", "abcdef", true},
      {"abc\xff\xfe告", "abc\xff\xfe", true},  // a stray byte counts as one
  };
  AlertHistory history(10, 7, fixedClock);
  for (const Case& c : cases) {
    history.add(alert(c.text));
    const HistoryEntry e = history.newest(1).front();
    EXPECT_EQ(e.content, c.kept) << c.text;
    EXPECT_EQ(e.truncated, c.truncated) << c.text;
  }
}

TEST(AlertHistory, FanOutOutcomesThenRetriesUpdateTheirDelivery) {
  AlertHistory history(10, 100, fixedClock);
  const std::string id = history.add(alert("disk full"));
  history.add(alert("other"));
  // Each row gives kind, outcome with reason, whether a send was attempted, and destination name.
  // The two dingtalk rows differ in name and must stay separate deliveries.
  history.recordFanOut(id, {{"dingtalk", {Outcome::Delivered, ""}, true, ""},
                            {"dingtalk", {Outcome::FailedForNow, "busy"}, true, "db"},
                            {"feishu", {Outcome::FailedForNow, "held back"}, false, ""},
                            {"mail", {Outcome::Refused, "550 no such user"}, true, ""}});
  // The count passed in replaces the stored one: the fan-out already counted one attempt, and
  // adding this 1 would give 2 where 1 is expected.
  history.update(id, "dingtalk", "db", HistoryOutcome::PendingRetry, 1, "busy");
  // The empty reason must also wipe "held back" from the fan-out.
  history.update(id, "feishu", "", HistoryOutcome::Delivered, 1, "");
  // The fan-out had no wecom_app row, so this update has to create the delivery.
  history.update(id, "wecom_app", "", HistoryOutcome::GivenUp, 4, "retryMinutes have passed");

  const std::vector<HistoryEntry> entries = history.newest(2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].deliveries.empty()) << "another alert's entry stays as it was";
  const HistoryEntry& e = entries[1];
  ASSERT_EQ(e.id, id);
  struct Expected {
    std::string kind, name;
    HistoryOutcome outcome;
    int attempts;
    std::string reason;
  };
  const Expected expected[] = {
      {"dingtalk", "", HistoryOutcome::Delivered, 1, ""},
      {"dingtalk", "db", HistoryOutcome::PendingRetry, 1, "busy"},
      {"feishu", "", HistoryOutcome::Delivered, 1, ""},
      {"mail", "", HistoryOutcome::Refused, 1, "550 no such user"},
      {"wecom_app", "", HistoryOutcome::GivenUp, 4, "retryMinutes have passed"},
  };
  // Four deliveries from the fan-out plus the one update() added. The loop below looks them up by
  // kind and name, so it would miss a duplicate or extra one without this count.
  ASSERT_EQ(e.deliveries.size(), std::size(expected));
  for (const Expected& x : expected) {
    const HistoryDelivery* d = deliveryOf(e, x.kind, x.name);
    ASSERT_NE(d, nullptr) << x.kind << " " << x.name;
    EXPECT_EQ(historyOutcomeName(d->outcome), historyOutcomeName(x.outcome)) << x.kind << " " << x.name;
    EXPECT_EQ(d->attempts, x.attempts) << x.kind << " " << x.name;
    EXPECT_EQ(d->reason, x.reason) << x.kind << " " << x.name;
  }
}

TEST(AlertHistory, HeldBackIsNotAnAttempt) {
  AlertHistory history(10, 100, fixedClock);
  const std::string id = history.add(alert("x"));
  // The same outcome as a failed send, but with the attempted flag false: it must read back as
  // held_back with 0 attempts.
  history.recordFanOut(id, {{"wecom_robot", {Outcome::FailedForNow, "held back"}, false, ""}});
  const HistoryDelivery d = history.newest(1).front().deliveries.at(0);
  EXPECT_EQ(historyOutcomeName(d.outcome), "held_back");
  EXPECT_EQ(d.attempts, 0);
}

TEST(AlertHistory, LastOutcomeOfEachDestinationOutlivesItsAlerts) {
  int64_t now = 1000;
  // The lambda captures nothing, so it reaches the local `now` through a static pointer. The
  // assignment is a statement of its own because a static's initializer runs only once: if the
  // test were repeated in one process, the pointer would still lead to the old, dead `now`.
  static int64_t* clock = nullptr;
  clock = &now;
  AlertHistory history(1, 100, [] { return *clock; });
  const std::string first = history.add(alert("first"));
  history.recordFanOut(first, {{"mail", {Outcome::FailedForNow, "timeout"}, true, ""},
                               {"feishu", {Outcome::Delivered, ""}, true, "web"}});
  now = 2000;
  history.add(alert("second"));  // the first leaves the history
  // No entry is left for this id, yet the outcome must still reach lastOutcomes(), stamped with
  // the time of the update: mail moves to 2000 while feishu, not updated, keeps 1000.
  history.update(first, "mail", "", HistoryOutcome::Delivered, 2, "");
  const auto last = history.lastOutcomes();
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(historyOutcomeName(last.at({"mail", ""}).outcome), "delivered");
  EXPECT_EQ(last.at({"mail", ""}).at, 2000);
  EXPECT_EQ(historyOutcomeName(last.at({"feishu", "web"}).outcome), "delivered");
  EXPECT_EQ(last.at({"feishu", "web"}).at, 1000);
}

TEST(AlertHistory, SilencedEntryNamesItsSilence) {
  AlertHistory history(10, 100, fixedClock);
  const std::string id = history.add(alert("maintenance"));
  history.add(alert("other"));
  history.markSilenced(id, "s-1");
  // Index 1 is the silenced alert and index 0 the later one, whose empty `silencedBy` shows that
  // the mark touched only its own id.
  const std::vector<HistoryEntry> entries = history.newest(2);
  EXPECT_EQ(entries[1].silencedBy, "s-1");
  EXPECT_EQ(entries[0].silencedBy, "");
}

TEST(AlertHistory, OtherFieldsAndReasonsAreBoundedToo) {
  AlertHistory history(10, 100, fixedClock);
  ResDataSlice big = alert("x");
  // One MiB in each field. The limit of 100 given above is for the content; the checks below ask
  // only that these fields and the reason stay within 1024 bytes, not where they are cut.
  big.toUser = big.groups = big.warnLevel = std::string(1 << 20, 'u');
  const std::string id = history.add(big);
  history.recordFanOut(id, {{"mail", {Outcome::Refused, std::string(1 << 20, 'r')}, true, ""}});
  const HistoryEntry e = history.newest(1).front();
  EXPECT_LE(e.toUser.size(), 1024u);
  EXPECT_LE(e.groups.size(), 1024u);
  EXPECT_LE(e.warnLevel.size(), 1024u);
  EXPECT_LE(e.deliveries.at(0).reason.size(), 1024u);
}

}  // namespace
