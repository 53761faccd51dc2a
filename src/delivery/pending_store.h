// The pending deliveries: every delivery that failed for now or waits for
// its robot's allowance, kept until it is delivered, refused or given up,
// and the threads that try them again. Two stores keep them: the disk
// (`RetrySpool`, the "./spool/" directory of one relay) and the database
// of a cluster (`DatabaseSpool`, shared by its relays). `deliveries` picks
// one from the settings at start-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "channels/channel_table.h"
#include "core/alert.h"
#include "core/settings.h"
#include "delivery/retry.h"

class PendingStore {
 public:
  virtual ~PendingStore() = default;

  // Reads what an earlier run left and starts the retries.
  virtual void start() = 0;
  // For the service's stop: no further attempt starts; what waits stays
  // for the next start. Returns at once.
  virtual void stop() = 0;
  // The fan-out's pacing of the robots.
  virtual ChannelPacing pacing() = 0;
  // After one alert's fan-out: keeps every delivery that failed for now or
  // was held back before it returns. `historyId` is the alert's entry in
  // the recent alerts. False when the service is stopping and a delivery
  // is not where the next start finds it (one held in memory then counts
  // as not kept): its caller must not be told the alert is taken.
  virtual bool keep(const ResDataSlice& alert, const std::vector<ChannelResult>& results,
                    std::string_view historyId = {}) = 0;
  // For the service's stop, after stop() and the fan-outs: waits until the
  // sends under way have ended and their outcomes are settled (what was
  // delivered leaves the store), or `deadline`; then writes each delivery
  // held in memory to the store once more, with one line for those that
  // still cannot be written.
  virtual void finishStop(std::chrono::steady_clock::time_point deadline) = 0;
  // A reload's retry settings.
  virtual void setPolicy(const RetryPolicy& policy) = 0;
  // After a reload: the retries follow the destinations of `s`.
  virtual void follow(const Settings& s) = 0;
  // Deliveries waiting; those of one destination (empty: the default one).
  virtual size_t pending() const = 0;
  virtual size_t pendingOf(std::string_view channel, std::string_view destination) const = 0;
};
