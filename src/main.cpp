#include <cstdlib>

#include "service/startup.h"
#include "watch/server_watch.h"

int main() {
  // The alert-suppression cache exists, its clean-up running, before
  // start-up begins.
  cacheWarnMsg();
  // runService returns only when the service ends. Connection and job
  // threads may still be running then; the process ends at once, without
  // tearing down process-wide objects under their feet. Log lines are
  // written unbuffered, so nothing is lost.
  std::_Exit(runService());
}
