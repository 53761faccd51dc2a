// The scheduled jobs: the server check every 300 s and the daily log switch.
#pragma once

#include <string>

#include "core/settings.h"

class Scheduler;

// Creates the scheduler, registers the jobs that `s` asks for and starts
// its loop on a thread of its own; returns at once. When the system refuses
// that thread, logs it and goes on without scheduled jobs.
void startScheduledJobs(const Settings& s);

// Registers the jobs on `scheduler`: the check job "@every 300s" unless
// serverCheckTask is exactly "no", then the daily job "@daily".
void registerScheduledJobs(Scheduler& scheduler, const Settings& s);

// The problem of a server check that runs without serverUrl while a channel
// that its unreachable alert goes through is on: every check fails, and
// that alert goes out every two hours. Empty when there is none. Start-up
// logs it and the settings check reports it.
std::string serverCheckProblem(const Settings& s);
