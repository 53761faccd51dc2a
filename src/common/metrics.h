// The service's metrics, kept in one process-wide registry and read by the
// admin port as Prometheus text. Every layer records through the plain
// functions below; all of them are safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

// One alert request reached the intake, well-formed or not.
void recordAlertReceived();
// One alert request was dropped as "params error:".
void recordParamsError();
// One alert was held back by a silence: logged, sent nowhere.
void recordAlertSilenced();
// One destination of a channel finished one delivery with `outcome`
// ("delivered", "failed_for_now" or "refused") after `seconds`. A named
// destination adds its `destination` label; a default one has none.
void recordDelivery(std::string_view channel, std::string_view outcome, double seconds,
                    std::string_view destination = {});
// The number of deliveries waiting in the spool for another try.
void setPendingDeliveries(double count);
// The result of the latest reachability check of the monitoring server.
void recordServerReachable(bool reachable);
// Whether the relay `node` of a cluster reaches the cluster's database.
void recordClusterDatabaseUp(std::string_view node, bool up);
void recordClusterDatabaseWritable(std::string_view node, bool writable);
// One notification of an alert source ("alertmanager", "grafana") ended
// with `outcome`: "relayed", "refused", "duplicate" or "silenced".
void recordSourceNotification(std::string_view source, std::string_view outcome);
// The database's clock less this relay's, in seconds, as last measured.
void recordClusterClockOffset(std::string_view node, double seconds);

// Every metric in the Prometheus text exposition format.
std::string metricsText();

// The content type of metricsText().
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
