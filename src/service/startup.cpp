#include "service/startup.h"

#include <systemd/sd-daemon.h>

#include <csignal>
#include <exception>

#include "common/log.h"
#include "common/version.h"
#include "delivery/deliveries.h"
#include "transport/http_client.h"
#include "transport/http_server.h"
#include "service/admin.h"
#include "service/intake.h"
#include "service/jobs.h"
#include "core/settings.h"

namespace {

constexpr const char* kLogDirectory = "./log/";

// Start-up proper; a fatal error on the way is thrown to the guard.
int startAndServe() {
  InitLog(kLogDirectory);
  // The server lives as long as the process: connection threads may still
  // be using it while the process ends.
  HttpServer& server = *new HttpServer(handler);
  settings = settingsFromTable(initConfig(kSettingsFile));
  startRetries(settings);
  startScheduledJobs(settings);
  logLine(fmt::format("kestrix-msg-release v{} started successfully.", kestrixVersion()),
          "https://kestrix.example.org (c) 2026 the kestrix-msg authors");
  std::string err = server.listen(settings.msgPort);
  if (err.empty()) {
    markIntakeListening();
    startAdminPort(settings);
    // A service manager waiting for readiness learns it now; without one
    // this does nothing.
    sd_notify(0, "READY=1");
    err = server.serve();
  }
  logLine(err);
  return 1;
}

}  // namespace

int runService() {
  // A peer that closes its end must cost one failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The TLS and HTTP libraries are set up before any other thread exists.
  initHttpTransport();
  try {
    return startAndServe();
  } catch (const std::exception& e) {
    logLine(e.what());
  } catch (...) {
    logLine("fatal error during start-up");
  }
  return 1;
}
