// The scheduled jobs: the server check every 300 s and the daily log switch.
#pragma once

#include "core/settings.h"

class Scheduler;

// Creates the scheduler, registers the jobs that `s` asks for and starts
// its loop on a thread of its own; returns at once. When the system refuses
// that thread, logs it and goes on without scheduled jobs.
void startScheduledJobs(const Settings& s);

// Registers the jobs on `scheduler`: the check job "@every 300s" unless
// serverCheckTask is exactly "no", then the daily job "@daily".
void registerScheduledJobs(Scheduler& scheduler, const Settings& s);
