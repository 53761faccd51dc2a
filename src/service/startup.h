// Start-up of the service and its run until it is stopped or serving fails.
#pragma once

// The settings file, relative to the working directory.
inline constexpr const char* kSettingsFile = "./config/application.properties";

// Runs the service from the current working directory. Returns the process
// exit status: 0 after a stop on SIGTERM or SIGINT (service/stopping), 1
// when start-up or serving fails.
int runService();
