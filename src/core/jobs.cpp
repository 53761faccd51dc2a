// Placeholder until the scheduler lands.
#include "core/jobs.h"
void startScheduledJobs(const Settings&) {}
