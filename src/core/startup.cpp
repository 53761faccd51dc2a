/*
 * Starts the service in order: logging, then the settings, then the scheduled jobs that need them.
 */
#include "core/startup.h"

#include "common/log.h"
#include "core/jobs.h"
#include "core/settings.h"

int runService() {
  InitLog("./log/");
  settings = settingsFromTable(initConfig("./config/application.properties"));
  startScheduledJobs(settings);
  logLine("kestrix-msg-release v1.5.3 started successfully.");
  return 1;
}
