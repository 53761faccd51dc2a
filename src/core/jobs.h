// The scheduled jobs: the server check every 300 s and the daily log switch.
#pragma once

#include "core/settings.h"

// Creates the scheduler, registers the jobs that `s` asks for and starts
// its loop on a thread of its own; returns at once.
void startScheduledJobs(const Settings& s);
