#include "core/startup.h"
#include "watch/server_watch.h"

int main() {
  // The alert-suppression cache exists, its clean-up running, before
  // start-up begins.
  cacheWarnMsg();
  return runService();
}
