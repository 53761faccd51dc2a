#include "service/admin.h"

#include <atomic>

#include "common/log.h"
#include "common/metrics.h"
#include "delivery/cluster_link.h"
#include "service/console.h"

namespace {

std::atomic<bool> intakeListening{false};

HttpAnswer text(unsigned status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body)};
}

HttpAnswer readiness() {
  if (!intakeListening.load()) return text(503, "not ready: the intake is not listening yet\n");
  if (!logFileOpen()) return text(503, "not ready: the day's log file is not open\n");
  // A relay whose cluster database is away or refuses writes still takes
  // alerts (they wait in ./spool/): it stays ready, and says so.
  if (const ClusterLink* link = clusterLink()) {
    if (!link->up())
      return text(200, "ready: the cluster database is unreachable, deliveries wait in ./spool/\n");
    if (!link->writable())
      return text(200, "ready: the cluster database refuses writes, deliveries wait in ./spool/\n");
  }
  return text(200, "ready\n");
}

// The admin port is open to whoever reaches it: a request is judged from
// its head, must arrive in time, and few connections are open at once.
ServerLimits adminLimits() {
  ServerLimits limits;
  limits.headDeadline = std::chrono::seconds(10);
  limits.bodyDeadline = std::chrono::seconds(10);
  limits.wholeBody = true;
  limits.idleDeadline = std::chrono::seconds(60);
  limits.maxConnections = 64;
  limits.bodyLimit = kConsoleBodyLimit;
  limits.tooLarge = consoleTooLarge();
  limits.judgeHead = judgeConsoleHead;
  limits.dropCutShort = true;
  return limits;
}

}  // namespace

void markIntakeListening() { intakeListening.store(true); }

HttpAnswer adminAnswer(std::string_view method, std::string_view path) {
  if (method != "GET" && method != "HEAD") return text(404, "not found\n");
  if (path == "/-/healthy") return text(200, "OK\n");
  if (path == "/-/ready") return readiness();
  if (path == "/metrics") return {200, std::string(kMetricsContentType), metricsText()};
  return text(404, "not found\n");
}

void startAdminPort(const Settings& s, IoThreads& io) {
  if (s.adminPort.empty()) return;
  const std::string address = s.adminAddress.empty() ? kDefaultAdminAddress : s.adminAddress;
  // The server lives as long as the process, like the intake's.
  HttpServer& server = *new HttpServer(io, consoleHandler(s), {}, adminLimits());
  std::string err;
  if (!server.listenOn(address, s.adminPort, &err)) {
    logLine("admin port not opened:", err);
    return;
  }
  logLine("admin port listening on", address, "port", server.boundPort());
  server.start([](const std::string& failure) { logLine("admin port stopped:", failure); });
}
