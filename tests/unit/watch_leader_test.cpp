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

// The lease ends as if its holder had stood still past it.
void runOut(const std::string& uri) {
  runPsql(uri, "UPDATE kestrix_leases SET lease_until = clock_timestamp() - interval '1 second'");
}

TEST(WatchLeader, OneRelayRunsTheCheckAndAnotherTakesOverWhenItStops) {
  const std::string uri = freshTestDatabase();
  if (uri.empty()) GTEST_SKIP() << kNoTestDatabase;
  CapturedLog log;
  std::string err;
  // Leases of 6 s, renewed every 2 s: a busy machine still renews in time.
  auto a = std::make_unique<WatchLeader>(uri, "a", seconds(2));
  ASSERT_TRUE(a->start(&err)) << err;
  ASSERT_TRUE(log.waitFor(kOurs));
  WatchLeader b(uri, "b", seconds(2));
  ASSERT_TRUE(b.start(&err)) << err;
  ASSERT_TRUE(log.waitFor(kTheirs));
  EXPECT_TRUE(a->runsCheck());
  EXPECT_FALSE(b.runsCheck());

  a.reset();  // its session ends
  EXPECT_TRUE(waitUntil([&] { return b.runsCheck(); }));
  // One line for each relay's start, one for b's change; none for the
  // tries in between.
  ASSERT_TRUE(waitUntil([&] { return log.linesWith(kOurs).size() == 2; })) << log.text();
  EXPECT_EQ(log.linesWith(kTheirs).size(), 1u) << log.text();
}

// The holder's turn ends with its lease, or with its session (a relay
// that died): either way the next relay's try takes it over, and the one
// that lost it does not check.
TEST(WatchLeader, ARelayWhoseLeaseRunsOutOrWhoseSessionEndsHandsOverItsTurn) {
  const std::string uri = freshTestDatabase();
  if (uri.empty()) GTEST_SKIP() << kNoTestDatabase;
  CapturedLog log;
  WatchLeader a(uri, "a"), b(uri, "b");
  a.round();
  b.round();
  ASSERT_TRUE(a.runsCheck());
  ASSERT_FALSE(b.runsCheck());

  runOut(uri);
  b.round();
  EXPECT_TRUE(b.confirm());
  EXPECT_FALSE(a.confirm()) << "its lease is b's now";
  a.round();
  EXPECT_FALSE(a.runsCheck());

  // The server ends b's session, as it does when b dies.
  runPsql(uri, "SELECT pg_terminate_backend(holder_pid) FROM kestrix_leases");
  EXPECT_TRUE(waitUntil([&] {
    a.round();
    return a.runsCheck();
  }));
  b.round();  // a fresh session finds the lease a's
  EXPECT_FALSE(b.runsCheck());
  EXPECT_EQ(log.linesWith(kOurs).size(), 3u) << log.text();
  EXPECT_EQ(log.linesWith(kTheirs).size(), 2u) << log.text();
}

// A relay paused (here: one that stops taking its turns) stops renewing
// its lease; the next relay's try takes over once it has run out, and the
// paused one, awake again, does not check.
TEST(WatchLeader, APausedRelayLosesItsTurnOnceItsLeaseRunsOut) {
  const std::string uri = freshTestDatabase();
  if (uri.empty()) GTEST_SKIP() << kNoTestDatabase;
  CapturedLog log;
  WatchLeader a(uri, "a", milliseconds(300)), b(uri, "b", milliseconds(300));
  a.round();
  b.round();
  ASSERT_TRUE(a.runsCheck());
  ASSERT_FALSE(b.runsCheck());
  EXPECT_TRUE(waitUntil([&] {
    b.round();
    return b.runsCheck();
  })) << log.text();
  EXPECT_FALSE(a.confirm());
  a.round();
  EXPECT_FALSE(a.runsCheck());
}

// Awake after its lease ran out, before any other relay took it: the
// check it was about to run is skipped, and its next round takes the
// lease again.
TEST(WatchLeader, ARelayWakingPastItsLeaseSkipsTheCheckUntilItsNextRound) {
  const std::string uri = freshTestDatabase();
  if (uri.empty()) GTEST_SKIP() << kNoTestDatabase;
  CapturedLog log;
  WatchLeader a(uri, "a");
  EXPECT_TRUE(a.confirm()) << "its first try takes the free lease";
  runOut(uri);
  EXPECT_FALSE(a.confirm());
  EXPECT_FALSE(a.runsCheck());
  EXPECT_EQ(log.linesWith("server watch: this relay's turn ran out while it stood still").size(), 1u)
      << log.text();
  a.round();
  EXPECT_TRUE(a.confirm());
}

TEST(WatchLeader, ARelayThatCannotReachTheDatabaseRunsTheCheck) {
  CapturedLog log;
  WatchLeader alone("postgresql://relay:SECRET@127.0.0.1:" + std::to_string(closedPort()) + "/kestrix", "a");
  EXPECT_TRUE(alone.runsCheck()) << "before its first try";
  alone.round();
  alone.round();
  EXPECT_TRUE(alone.runsCheck());
  EXPECT_TRUE(alone.confirm());
  const auto lines = log.linesWith(kOurs + ", the cluster database is unreachable: ");
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_EQ(lines[0].find("SECRET"), std::string::npos) << lines[0];
}

}  // namespace
