#include "service/startup.h"

#include <malloc.h>
#include <systemd/sd-daemon.h>

#include <csignal>
#include <exception>

#include "channels/message_template.h"
#include "common/log.h"
#include "common/open_files.h"
#include "common/version.h"
#include "core/settings.h"
#include "delivery/cluster_link.h"
#include "delivery/deliveries.h"
#include "delivery/shared_history.h"
#include "delivery/silences.h"
#include "service/admin.h"
#include "service/check_config.h"
#include "service/console_alerts.h"
#include "service/intake.h"
#include "service/jobs.h"
#include "service/reload.h"
#include "service/stopping.h"
#include "transport/http_client.h"
#include "transport/http_server.h"
#include "transport/io_threads.h"

namespace {

constexpr const char* kLogDirectory = "./log/";

// One line: the limit on open descriptors the service runs with, raised
// to the hard limit when the soft one is lower.
void raiseAndLogOpenFileLimit() {
  std::string before, after, err;
  if (!raiseOpenFileLimit(&before, &after, &err))
    logLine(fmt::format("open files: at most {}; cannot raise it to the hard limit: {}", after, err));
  else if (before != after)
    logLine(fmt::format("open files: at most {} (raised from {})", after, before));
  else
    logLine(fmt::format("open files: at most {}", after));
}

// Start-up proper; a fatal error on the way is thrown to the guard.
int startAndServe() {
  InitLog(kLogDirectory);
  raiseAndLogOpenFileLimit();
  // The I/O threads and the server live as long as the process: requests
  // may still be in progress while the process ends.
  IoThreads& io = *new IoThreads;
  StopSignals& stopSignals = watchStopSignals(io);
  watchReloadSignal(io);
  openIntake(io);
  HttpServer& server = *new HttpServer(io, handler, refuseLargeBody, intakeLimits());
  bool cut = false;
  Settings read = settingsFromTable(initConfig(kSettingsFile, &cut));
  std::string err;
  if (!readMessageTemplates(&read, &err)) {
    logLine(err);
    return 1;
  }
  installSettings(std::move(read));
  const SettingsSnapshot settings = currentSettings();
  logLine(fmt::format("kestrix-msg-release v{} started successfully.", kestrixVersion()),
          "https://kestrix.example.org (c) 2026 the kestrix-msg authors");
  if (std::string problem = serverCheckProblem(*settings); !problem.empty()) logLine(problem);
  if (std::string warning = openConsoleWarning(*settings); !warning.empty()) logLine(warning);
  // Started all the same, with the lines before the cut: there are no
  // settings in force to keep instead.
  if (cut) logLine("warning: " + endsMidLineText(kSettingsFile) + ": its last setting may be cut too");
  if (!settings->clusterDatabase.empty() && !checkDatabaseUri(settings->clusterDatabase, &err)) {
    logLine("clusterDatabase is no connection string libpq reads:", err);
    return 1;
  }
  if (!server.listen(settings->msgPort, &err)) {
    logLine(err);
    return 1;
  }
  // Nothing is sent, and the spool is not read, before the port is ours.
  startClusterLink(*settings);
  if (ClusterLink* link = clusterLink()) startSharedHistory(*link);
  openSilences();
  setActiveSilences([] { return silenceStore().active().size(); });
  startRetries(*settings);
  startScheduledJobs(*settings);
  markIntakeListening();
  startAdminPort(*settings, io);
  openReloads();
  // A service manager waiting for readiness learns it now; without one
  // this does nothing.
  sd_notify(0, "READY=1");
  return serveUntilStopped(server, stopSignals);
}

}  // namespace

int runService() {
  // A peer that closes its end must cost one failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // One allocator arena for each thread that allocates on every request
  // (the I/O threads and the transport thread); the fan-out workers share
  // them. The allocator's default, eight per core, leaves a storm's memory
  // spread over many arenas long after it.
  mallopt(M_ARENA_MAX, static_cast<int>(ioThreadCount()) + 1);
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
