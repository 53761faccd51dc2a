#include "watch/outage_markers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "delivery/cluster_link.h"
#include "loopback.h"
#include "pg_test_support.h"
#include "test_support.h"
#include "transport/pg_connection.h"
#include "watch/expiring_cache.h"

using namespace std::chrono;

namespace {

const std::string kKey = "warnMsg";

// One relay's markers: a link of its own to the database, its own cache,
// and the wall clock all the relays of a test share.
struct Relay {
  Relay(const std::string& uri, const std::string& node, ManualTime& time)
      : link(uri, node),
        cache(seconds(7200), milliseconds(0), time.clock()),
        markers(link, cache, seconds(7200), time.clock()) {}
  ClusterLink link;
  ExpiringCache cache;
  DatabaseMarkers markers;
};

std::string markerHolder(const std::string& uri) {
  std::string err;
  std::unique_ptr<PgConnection> db = PgConnection::open(uri, &err);
  PgRows rows;
  if (!db || !db->exec("SELECT value FROM kestrix_marks WHERE key = $1", {kKey}, &rows, &err)) return err;
  return rows.empty() ? "" : rows.at(0, 0);
}

TEST(OutageMarkers, ARelaysMarkerHoldsForEveryRelayUntilItsEnd) {
  const std::string uri = freshTestDatabase();
  if (uri.empty()) GTEST_SKIP() << kNoTestDatabase;
  ManualTime time;
  Relay a(uri, "a", time), b(uri, "b", time);

  EXPECT_FALSE(b.markers.held(kKey));
  EXPECT_TRUE(a.markers.take(kKey));
  EXPECT_EQ(markerHolder(uri), "a");
  for (int64_t offset : {0, 7199}) {
    time.offsetSeconds = offset;
    for (Relay* r : {&a, &b}) {
      EXPECT_TRUE(r->markers.held(kKey)) << r->link.node() << " at " << offset;
      EXPECT_FALSE(r->markers.take(kKey)) << r->link.node() << " at " << offset;
    }
  }

  time.offsetSeconds = 7201;  // a's marker has ended: the next relay to take it sends
  EXPECT_FALSE(a.markers.held(kKey));
  EXPECT_TRUE(b.markers.take(kKey));
  EXPECT_FALSE(a.markers.take(kKey));
  EXPECT_TRUE(a.markers.held(kKey));
  EXPECT_EQ(markerHolder(uri), "b");
}

TEST(OutageMarkers, OfRelaysTakingAtOnceOneGetsIt) {
  const std::string uri = freshTestDatabase();
  if (uri.empty()) GTEST_SKIP() << kNoTestDatabase;
  ManualTime time;
  constexpr int kRelays = 6;
  std::vector<std::unique_ptr<Relay>> relays;
  for (int i = 0; i < kRelays; ++i) relays.push_back(std::make_unique<Relay>(uri, std::to_string(i), time));
  // Each relay connects first, so that the takes meet in the database.
  for (auto& r : relays) EXPECT_FALSE(r->markers.held(kKey));

  for (int round = 0; round < 3; ++round) {
    time.offsetSeconds = round * 7201;
    std::atomic<int> taken{0};
    std::latch ready(kRelays);
    std::vector<std::thread> threads;
    for (auto& r : relays)
      threads.emplace_back([&, relay = r.get()] {
        ready.arrive_and_wait();
        if (relay->markers.take(kKey)) ++taken;
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(taken.load(), 1) << "round " << round;
  }
}

TEST(OutageMarkers, WithoutTheDatabaseARelayKeepsToItsOwnMarkers) {
  // Nothing listens there: every statement fails at once.
  ManualTime time;
  CapturedLog log;
  Relay alone("postgresql://relay:SECRET@127.0.0.1:" + std::to_string(closedPort()) + "/kestrix", "a", time);
  EXPECT_FALSE(alone.markers.held(kKey));
  EXPECT_TRUE(alone.markers.take(kKey));
  EXPECT_TRUE(alone.markers.held(kKey));
  EXPECT_FALSE(alone.markers.take(kKey));
  time.offsetSeconds = 7201;
  EXPECT_TRUE(alone.markers.take(kKey));
  EXPECT_TRUE(log.linesWith("cannot take the marker").empty()) << "the link has said it once";

  const std::string uri = freshTestDatabase();
  if (uri.empty()) GTEST_SKIP() << kNoTestDatabase;
  // A relay that took a marker in the database keeps to it when the
  // database fails it; another relay, finding none, sends by itself.
  Relay a(uri, "a", time), b(uri, "b", time);
  ASSERT_TRUE(a.markers.take(kKey));
  runPsql(uri, "DROP TABLE kestrix_marks");
  EXPECT_TRUE(a.markers.held(kKey));
  EXPECT_FALSE(a.markers.take(kKey));
  EXPECT_FALSE(b.markers.held(kKey));
  EXPECT_TRUE(b.markers.take(kKey));
  EXPECT_FALSE(b.markers.take(kKey));
  EXPECT_EQ(log.linesWith("cluster database: cannot take the marker warnMsg, this relay's own markers hold:")
                .size(),
            1u)
      << log.text();
}

}  // namespace
