/*
 * Drives deliveries, server checks and the pending count, then reads the results back from the
 * text exposition by series name and labels. Counters live as long as the process, so a test
 * either uses channel names of its own and expects absolute values, or takes the counts before and
 * compares the difference. The channels are lambdas that return a fixed outcome or throw, so
 * fanning out to them sends nothing.
 */
#include "common/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "channels/channel_table.h"
#include "http_peer.h"
#include "test_support.h"
#include "transport/http_client.h"
#include "watch/expiring_cache.h"
#include "watch/outage_markers.h"
#include "watch/server_watch.h"

namespace {

// The value of the sample whose name and labels read `series`, or -1 when
// the exposition has no such sample.
double sample(const std::string& series) {
  // The series must start the line and be followed by a blank, so a name that is only the
  // beginning of a longer one does not match.
  std::istringstream lines(metricsText());
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  return -1;
}

// A channel without switches is always on.
Channel standIn(std::string_view name, Sender send) {
  Channel channel;
  channel.name = name;
  channel.send = std::move(send);
  return channel;
}

TEST(Metrics, FanOutCountsEveryChannelByOutcomeAndTimesIt) {
  CapturedLog log;
  // The three channels cover the ways a sender can end: a default Delivery counts as delivered, a
  // returned failure under its own outcome, and an exception as refused.
  ChannelTable table = {
      standIn("metrics_ok", [](const Settings&, const ResDataSlice&, HttpClient&) { return Delivery{}; }),
      standIn("metrics_later",
              [](const Settings&, const ResDataSlice&, HttpClient&) {
                return Delivery{Outcome::FailedForNow, "busy"};
              }),
      standIn("metrics_broken",
              [](const Settings&, const ResDataSlice&, HttpClient&) -> Delivery {
                // This does not leave fanOut: the later calls still run, and the broken channel is
                // counted and timed like the others.
                throw std::runtime_error("broke");
              }),
  };
  HttpClient client = HttpClient::direct();
  fanOut(*currentSettings(), ResDataSlice{}, client, table);
  fanOut(*currentSettings(), ResDataSlice{}, client, table);

  EXPECT_EQ(sample(R"(kestrix_deliveries_total{channel="metrics_ok",outcome="delivered"})"), 2);
  EXPECT_EQ(sample(R"(kestrix_deliveries_total{channel="metrics_later",outcome="failed_for_now"})"), 2);
  EXPECT_EQ(sample(R"(kestrix_deliveries_total{channel="metrics_broken",outcome="refused"})"), 2);
  // An outcome that never occurred has no series at all, which is not the same as a series at 0.
  EXPECT_EQ(sample(R"(kestrix_deliveries_total{channel="metrics_ok",outcome="refused"})"), -1);
  EXPECT_EQ(sample(R"(kestrix_delivery_duration_seconds_count{channel="metrics_broken"})"), 2);
  // The +Inf bucket holds every observation however long it took, so it equals the number of
  // deliveries.
  EXPECT_EQ(sample(R"(kestrix_delivery_duration_seconds_bucket{channel="metrics_ok",le="+Inf"})"), 2);
}

// A sample that the exposition lacks counts as 0: other tests of the
// process may have counted the same series before.
double count(const std::string& series) { return std::max(0.0, sample(series)); }

// A named destination's deliveries have series of their own, with its name
// as a label; the default destination of the kind keeps its series without
// one.
TEST(Metrics, ANamedDestinationCountsUnderItsOwnLabel) {
  CapturedLog log;
  Settings robots;
  robots.ddAccessToken = "main-token";
  robots.named["ddAccessToken.db"] = "db-token";
  ScopedSettings named(robots);
  // The channel tells the destinations apart by the token in the settings it is handed: db-token
  // fails for now, the main token delivers. Each destination thus leaves a different outcome, and
  // a count under the wrong label would show.
  Channel robot = standIn("dingtalk", [](const Settings& s, const ResDataSlice&, HttpClient&) {
    return s.ddAccessToken == "db-token" ? Delivery{Outcome::FailedForNow, "busy"} : Delivery{};
  });
  // Lists ddAccessToken as a key of this channel, which ties the named setting ddAccessToken.db to
  // it.
  robot.keys.own = {"ddAccessToken"};
  const ChannelTable table = {robot};
  const std::string deliveries = "kestrix_deliveries_total";
  const std::string defaultDelivered = deliveries + R"({channel="dingtalk",outcome="delivered"})";
  const std::string defaultFailed = deliveries + R"({channel="dingtalk",outcome="failed_for_now"})";
  const std::string namedDelivered =
      deliveries + R"({channel="dingtalk",destination="db",outcome="delivered"})";
  const std::string namedFailed =
      deliveries + R"({channel="dingtalk",destination="db",outcome="failed_for_now"})";
  const std::string namedTimed =
      R"(kestrix_delivery_duration_seconds_count{channel="dingtalk",destination="db"})";
  const std::string defaultTimed = R"(kestrix_delivery_duration_seconds_count{channel="dingtalk"})";
  // Taken before the fan-out, since dingtalk is a real channel's name and its series may already
  // have counts.
  std::map<std::string, double> before;
  for (const std::string* series :
       {&defaultDelivered, &defaultFailed, &namedDelivered, &namedFailed, &namedTimed, &defaultTimed})
    before[*series] = count(*series);

  ResDataSlice alert;
  alert.groups = "db";
  HttpClient client = HttpClient::direct();
  // An alert for the group db goes to the default destination and to the one named db, two
  // deliveries a round, so two rounds add 2 to each destination's series.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(fanOut(*currentSettings(), alert, client, table).size(), 2u);

  EXPECT_EQ(count(defaultDelivered) - before[defaultDelivered], 2);
  EXPECT_EQ(count(namedFailed) - before[namedFailed], 2);
  EXPECT_EQ(count(defaultFailed) - before[defaultFailed], 0) << "the named one's outcomes stay its own";
  EXPECT_EQ(count(namedDelivered) - before[namedDelivered], 0);
  EXPECT_EQ(count(namedTimed) - before[namedTimed], 2);
  EXPECT_EQ(count(defaultTimed) - before[defaultTimed], 2);
  EXPECT_EQ(metricsText().find("destination=\"\""), std::string::npos) << "no empty label";
}

TEST(Metrics, ServerCheckLeavesItsLatestResult) {
  CapturedLog log;
  ExpiringCache cache(std::chrono::seconds(7200), std::chrono::milliseconds(0));
  CachedMarkers markers(cache);
  // With no channels in the table, an alert about the unreachable server has nowhere to go.
  ChannelTable none;
  WatchSeams seams;
  seams.markers = &markers;
  seams.channels = &none;
  HttpPeer peer;

  // A closed port first, then a live peer: the gauge must go to 0 and then to 1, so it holds the
  // latest result and does not add up.
  checkServerActive("http://127.0.0.1:" + std::to_string(closedPort()), seams);
  EXPECT_EQ(sample("kestrix_server_reachable"), 0);
  checkServerActive(peer.base(), seams);
  EXPECT_EQ(sample("kestrix_server_reachable"), 1);
}

TEST(Metrics, BuildInfoCarriesTheVersionAndPendingStartsAtZero) {
  // The version macro is a string literal that the compiler joins with the raw strings around it
  // into one series name.
  EXPECT_EQ(sample(R"(kestrix_build_info{version=")" KESTRIX_TEST_VERSION R"("})"), 1);
  EXPECT_EQ(sample("kestrix_pending_deliveries"), 0);
  setPendingDeliveries(3);
  EXPECT_EQ(sample("kestrix_pending_deliveries"), 3);
  // Back to 0, the value this test expects at its start, for whatever reads the gauge next in this
  // process.
  setPendingDeliveries(0);
}

}  // namespace
