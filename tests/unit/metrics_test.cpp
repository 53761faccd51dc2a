#include "common/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>

#include "channels/channel_table.h"
#include "http_peer.h"
#include "test_support.h"
#include "transport/http_client.h"
#include "watch/expiring_cache.h"
#include "watch/server_watch.h"

namespace {

// The value of the sample whose name and labels read `series`, or -1 when
// the exposition has no such sample.
double sample(const std::string& series) {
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
  ChannelTable table = {
      standIn("metrics_ok", [](const Settings&, const ResDataSlice&, HttpClient&) { return Delivery{}; }),
      standIn("metrics_later",
              [](const Settings&, const ResDataSlice&, HttpClient&) {
                return Delivery{Outcome::FailedForNow, "busy"};
              }),
      standIn("metrics_broken",
              [](const Settings&, const ResDataSlice&, HttpClient&) -> Delivery {
                throw std::runtime_error("broke");
              }),
  };
  HttpClient client = HttpClient::direct();
  fanOut(ResDataSlice{}, client, table);
  fanOut(ResDataSlice{}, client, table);

  EXPECT_EQ(sample(R"(kestrix_deliveries_total{channel="metrics_ok",outcome="delivered"})"), 2);
  EXPECT_EQ(sample(R"(kestrix_deliveries_total{channel="metrics_later",outcome="failed_for_now"})"), 2);
  EXPECT_EQ(sample(R"(kestrix_deliveries_total{channel="metrics_broken",outcome="refused"})"), 2);
  EXPECT_EQ(sample(R"(kestrix_deliveries_total{channel="metrics_ok",outcome="refused"})"), -1);
  EXPECT_EQ(sample(R"(kestrix_delivery_duration_seconds_count{channel="metrics_broken"})"), 2);
  EXPECT_EQ(sample(R"(kestrix_delivery_duration_seconds_bucket{channel="metrics_ok",le="+Inf"})"), 2);
}

TEST(Metrics, ServerCheckLeavesItsLatestResult) {
  CapturedLog log;
  ExpiringCache cache(std::chrono::seconds(7200), std::chrono::milliseconds(0));
  ChannelTable none;
  WatchSeams seams;
  seams.cache = &cache;
  seams.channels = &none;
  HttpPeer peer;

  checkServerActive("http://127.0.0.1:" + std::to_string(closedPort()), seams);
  EXPECT_EQ(sample("kestrix_server_reachable"), 0);
  checkServerActive(peer.base(), seams);
  EXPECT_EQ(sample("kestrix_server_reachable"), 1);
}

TEST(Metrics, BuildInfoCarriesTheVersionAndPendingStartsAtZero) {
  EXPECT_EQ(sample(R"(kestrix_build_info{version=")" KESTRIX_TEST_VERSION R"("})"), 1);
  EXPECT_EQ(sample("kestrix_pending_deliveries"), 0);
  setPendingDeliveries(3);
  EXPECT_EQ(sample("kestrix_pending_deliveries"), 3);
  setPendingDeliveries(0);
}

}  // namespace
