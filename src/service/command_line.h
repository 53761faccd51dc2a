// The command line. Without arguments the service runs; each option runs
// one command that ends the process.
#pragma once

// Runs the command that the arguments name (argc > 1) and returns the
// process exit status: the command's own, or 2 for arguments it does not
// understand, with one line on standard error. Opens no listener.
int runCommand(int argc, char** argv);
