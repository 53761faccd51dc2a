#include <cstdlib>

#include "service/command_line.h"
#include "service/startup.h"
#include "watch/server_watch.h"

int main(int argc, char** argv) {
  // An option runs its command and ends the process; it never serves.
  if (argc > 1) std::_Exit(runCommand(argc, argv));
  // The alert-suppression cache exists, its clean-up running, before
  // start-up begins.
  cacheWarnMsg();
  // runService returns only when the service ends: its stop has waited for
  // the fan-outs and the retry sends under way, within its bound.
  // Connection and job threads may still be running then; the process ends at once, without
  // tearing down process-wide objects under their feet. Log lines are
  // written unbuffered, so nothing is lost.
  std::_Exit(runService());
}
