// The monotonic clock in milliseconds, which schedules, pacing and retry
// waits follow, so that a step of the wall clock moves none of them.
#pragma once

#include <chrono>
#include <cstdint>

inline int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
