/*
 * Keeps the service's counters, gauges and histograms in one Prometheus registry, built on first
 * use, and turns that registry into text on demand. The record functions reach it through
 * metrics() and update one series per call, except recordDelivery, which updates a histogram and a
 * counter. Where labels vary, the series is looked up by its label set at the call: Add returns
 * the existing series for a known set and creates one for a new set. Callers therefore hold no
 * handles and need no set-up call.
 */
#include "common/metrics.h"

#include <map>
#include <memory>
#include <string>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "common/version.h"

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// Delivery times, in seconds: chat posts take well under a second, a mail
// dialogue a few, the alert script up to its limit of 120.
const prometheus::Histogram::BucketBoundaries kDeliveryBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5,
                                                                   5,    10,  30,   60,  120};

// Members are initialised in the order of declaration, so `registry` has to stay first: the
// initialisers below it register with `*registry`. The references point to objects the registry
// owns and stay valid because the shared pointer lives as long as the struct.
struct Metrics {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  // Add({}) creates the series without labels at once, so it is exported as 0 before the first
  // alert arrives.
  prometheus::Counter& received = BuildCounter()
      .Name("kestrix_alerts_received_total")
      .Help("Alert requests that reached the intake, well-formed or not.")
      .Register(*registry)
      .Add({});
  prometheus::Counter& paramsErrors = BuildCounter()
      .Name("kestrix_alerts_params_error_total")
      .Help("Alert requests dropped as \"params error\": not one JSON alert, or too large.")
      .Register(*registry)
      .Add({});
  prometheus::Counter& silenced = BuildCounter()
      .Name("kestrix_alerts_silenced_total")
      .Help("Alerts held back by a silence: logged, sent nowhere.")
      .Register(*registry)
      .Add({});
  // Kept as a family because channel and outcome are known only at the call; it has no series
  // until the first delivery is recorded.
  prometheus::Family<prometheus::Counter>& deliveries = BuildCounter()
      .Name("kestrix_deliveries_total")
      .Help("Deliveries by channel and outcome (delivered, failed_for_now, refused).")
      .Register(*registry);
  // The bucket bounds are not part of the family; recordDelivery passes them when it adds a
  // series.
  prometheus::Family<prometheus::Histogram>& latency = BuildHistogram()
      .Name("kestrix_delivery_duration_seconds")
      .Help("Time one channel took to deliver one alert, whatever the outcome.")
      .Register(*registry);
  prometheus::Gauge& pending = BuildGauge()
      .Name("kestrix_pending_deliveries")
      .Help("Deliveries waiting in the spool for another try.")
      .Register(*registry)
      .Add({});
  // Present only once the first check has run.
  prometheus::Family<prometheus::Gauge>& reachable = BuildGauge()
      .Name("kestrix_server_reachable")
      .Help("1 when the latest check reached the monitoring server, else 0.")
      .Register(*registry);
  // Present only on a relay of a cluster.
  prometheus::Family<prometheus::Gauge>& clusterUp = BuildGauge()
      .Name("kestrix_cluster_database_up")
      .Help("1 while this relay reaches the cluster's database, else 0; the label names the relay.")
      .Register(*registry);
  // Separate from clusterUp because a database can be reachable and still refuse writes: up 1 with
  // writable 0.
  prometheus::Family<prometheus::Gauge>& clusterWritable = BuildGauge()
      .Name("kestrix_cluster_database_writable")
      .Help("1 while the cluster's database takes this relay's writes, 0 while it refuses them (read-only, "
            "or out of disk); the label names the relay.")
      .Register(*registry);
  prometheus::Family<prometheus::Counter>& sourceNotifications = BuildCounter()
      .Name("kestrix_source_notifications_total")
      .Help("Alert sources' notifications by source and outcome (relayed, refused, duplicate, silenced).")
      .Register(*registry);
  // A positive value means the database's clock is ahead: 2.5 says it reads two and a half seconds
  // later than the relay's.
  prometheus::Family<prometheus::Gauge>& clockOffset = BuildGauge()
      .Name("kestrix_cluster_clock_offset_seconds")
      .Help("The cluster database's clock less this relay's, in seconds, as last measured.")
      .Register(*registry);
  prometheus::Family<prometheus::Gauge>& buildInfo = BuildGauge()
      .Name("kestrix_build_info")
      .Help("Always 1; the label names the version of this build.")
      .Register(*registry);

  // The body runs after the member initialisers, so buildInfo is already bound. The information
  // sits in the label; the value stays 1.
  Metrics() { buildInfo.Add({{"version", std::string(kestrixVersion())}}).Set(1); }
};

// The function-local static is built by the first caller, and the language makes other threads
// wait until that is done. This also rules out use before construction during static
// initialisation.
Metrics& metrics() {
  static Metrics m;
  return m;
}

}  // namespace

void recordAlertReceived() { metrics().received.Increment(); }

void recordParamsError() { metrics().paramsErrors.Increment(); }

void recordAlertSilenced() { metrics().silenced.Increment(); }

void recordDelivery(std::string_view channel, std::string_view outcome, double seconds,
                    std::string_view destination) {
  Metrics& m = metrics();
  // The map owns copies of the texts, so the views passed in need to last only for the call.
  std::map<std::string, std::string> labels{{"channel", std::string(channel)}};
  // A default destination keeps the series it has always had: an empty
  // label is no label.
  if (!destination.empty()) labels.emplace("destination", std::string(destination));
  // This must come before `outcome` joins the labels, since the histogram is split by channel and
  // destination only. The buckets matter only when the series is created. A delivery of 0.3
  // seconds counts in the 0.5 bucket and, as the exported buckets are cumulative, in the larger
  // ones.
  m.latency.Add(labels, kDeliveryBuckets).Observe(seconds);
  labels.emplace("outcome", std::string(outcome));
  m.deliveries.Add(labels).Increment();
}

void setPendingDeliveries(double count) { metrics().pending.Set(count); }

// Adding the series here, not in the struct, keeps the metric absent until a check has run, so
// "not checked yet" does not read as "unreachable".
void recordServerReachable(bool reachable) { metrics().reachable.Add({}).Set(reachable ? 1 : 0); }

// Each node name gets its own series, which keeps its last value until that node is recorded
// again.
void recordClusterDatabaseUp(std::string_view node, bool up) {
  metrics().clusterUp.Add({{"node", std::string(node)}}).Set(up ? 1 : 0);
}

void recordClusterDatabaseWritable(std::string_view node, bool writable) {
  metrics().clusterWritable.Add({{"node", std::string(node)}}).Set(writable ? 1 : 0);
}

void recordSourceNotification(std::string_view source, std::string_view outcome) {
  metrics()
      .sourceNotifications.Add({{"source", std::string(source)}, {"outcome", std::string(outcome)}})
      .Increment();
}

void recordClusterClockOffset(std::string_view node, double seconds) {
  metrics().clockOffset.Add({{"node", std::string(node)}}).Set(seconds);
}

std::string metricsText() {
  // Collect takes the current values from the registry; the serializer then writes them out as
  // text.
  return prometheus::TextSerializer().Serialize(metrics().registry->Collect());
}
