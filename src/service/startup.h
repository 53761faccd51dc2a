// Start-up of the service and its run until serving fails.
#pragma once

// The settings file, relative to the working directory.
inline constexpr const char* kSettingsFile = "./config/application.properties";

// Runs the service from the current working directory. Returns the process
// exit status: it returns only when start-up or serving fails.
int runService();
