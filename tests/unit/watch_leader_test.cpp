#include "watch/watch_leader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "loopback.h"
#include "pg_test_support.h"
#include "test_support.h"

using namespace std::chrono;

namespace {

const std::string kOurs = "server watch: this relay runs the server check";
const std::string kTheirs = "server watch: another relay runs the server check";

TEST(WatchLeader, OneRelayRunsTheCheckAndAnotherTakesOverWhenItDies) {
  const std::string uri = freshTestDatabase();
  if (uri.empty()) GTEST_SKIP() << kNoTestDatabase;
  CapturedLog log;
  std::string err;
  auto a = std::make_unique<WatchLeader>(uri, milliseconds(20));
  ASSERT_TRUE(a->start(&err)) << err;
  ASSERT_TRUE(log.waitFor(kOurs));
  WatchLeader b(uri, milliseconds(20));
  ASSERT_TRUE(b.start(&err)) << err;
  ASSERT_TRUE(log.waitFor(kTheirs));
  EXPECT_TRUE(a->runsCheck());
  EXPECT_FALSE(b.runsCheck());

  a.reset();  // its connection closes, and its session ends in the server
  EXPECT_TRUE(waitUntil([&] { return b.runsCheck(); }));
  // One line for each relay's start, one for b's change; none for the
  // tries in between.
  ASSERT_TRUE(waitUntil([&] { return log.linesWith(kOurs).size() == 2; })) << log.text();
  EXPECT_EQ(log.linesWith(kTheirs).size(), 1u) << log.text();
}

TEST(WatchLeader, ARelayWhoseSessionEndsHandsOverItsTurn) {
  const std::string uri = freshTestDatabase();
  if (uri.empty()) GTEST_SKIP() << kNoTestDatabase;
  CapturedLog log;
  WatchLeader a(uri), b(uri);
  a.round();
  b.round();
  ASSERT_TRUE(a.runsCheck());
  ASSERT_FALSE(b.runsCheck());
  // The server ends a's session, as it does when a's host vanishes.
  runPsql(uri,
          "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND database = "
          "(SELECT oid FROM pg_database WHERE datname = current_database())");
  EXPECT_TRUE(waitUntil([&] {
    b.round();
    return b.runsCheck();
  }));
  a.round();  // finds its connection dead, and the lock b's
  EXPECT_FALSE(a.runsCheck());
  EXPECT_EQ(log.linesWith(kOurs).size(), 2u) << log.text();
  EXPECT_EQ(log.linesWith(kTheirs).size(), 2u) << log.text();
}

// A relay paused (here: one that stops taking its turns) keeps its
// connection, and so its lock, alive: the server ends its idle session
// after a few intervals, and the next relay's try takes over.
TEST(WatchLeader, APausedRelayLosesItsTurnAfterAFewIdleIntervals) {
  const std::string uri = freshTestDatabase();
  if (uri.empty()) GTEST_SKIP() << kNoTestDatabase;
  CapturedLog log;
  WatchLeader a(uri, milliseconds(300)), b(uri, milliseconds(300));
  a.round();
  b.round();
  ASSERT_TRUE(a.runsCheck());
  ASSERT_FALSE(b.runsCheck());
  EXPECT_TRUE(waitUntil([&] {
    b.round();
    return b.runsCheck();
  })) << log.text();
  a.round();  // resumed: its session is gone, and the lock is b's
  EXPECT_FALSE(a.runsCheck());
}

TEST(WatchLeader, ARelayThatCannotReachTheDatabaseRunsTheCheck) {
  CapturedLog log;
  WatchLeader alone("postgresql://relay:SECRET@127.0.0.1:" + std::to_string(closedPort()) + "/kestrix");
  EXPECT_TRUE(alone.runsCheck()) << "before its first try";
  alone.round();
  alone.round();
  EXPECT_TRUE(alone.runsCheck());
  const auto lines = log.linesWith(kOurs + ", the cluster database is unreachable: ");
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_EQ(lines[0].find("SECRET"), std::string::npos) << lines[0];
}

}  // namespace
