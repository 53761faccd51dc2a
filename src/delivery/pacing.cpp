/*
 * Decides whether a send may begin by counting, for each window, the ended sends still inside it
 * plus those under way. A place taken by tryBegin must be given back through end or cancel.
 * nextAllowed only predicts and reserves nothing, so tryBegin still decides.
 */
#include "delivery/pacing.h"

#include <algorithm>

std::vector<PaceWindow> paceWindowsFor(std::string_view channel) {
  const Channel* unit = channelNamed(channel);
  return unit ? unit->pace : std::vector<PaceWindow>{};
}

size_t Pacer::countIn(const PaceWindow& window, int64_t now) const {
  // A send that ended exactly window.millis ago is already out, so a place is free at the very
  // time nextAllowed returns.
  const auto first = ended_.upper_bound(now - window.millis);
  return static_cast<size_t>(std::distance(first, ended_.end())) + underWay_;
}

bool Pacer::tryBegin(int64_t now) {
  for (const PaceWindow& window : windows_)
    if (countIn(window, now) >= window.count) return false;
  ++underWay_;
  return true;
}

void Pacer::end(int64_t now) {
  if (underWay_ > 0) --underWay_;
  ended_.insert(now);
  forgetBefore(now);
}

int64_t Pacer::nextAllowed(int64_t now) const {
  int64_t at = now;
  for (const PaceWindow& window : windows_) {
    const size_t counted = countIn(window, now);
    if (counted < window.count) continue;
    // The window has room once the oldest (counted - count + 1) of its
    // sends have left it; a send under way leaves last, as ending now.
    const size_t leaving = counted - window.count;
    auto it = ended_.upper_bound(now - window.millis);
    const size_t endedIn = counted - underWay_;
    // With 20 per 60000 ms, 17 ended and 3 under way, leaving is 0: an oldest end at 10000 gives
    // 70000.
    const int64_t oldest = leaving < endedIn ? *std::next(it, static_cast<long>(leaving)) : now;
    at = std::max(at, oldest + window.millis);
  }
  return at;
}

void Pacer::forgetBefore(int64_t now) {
  int64_t longest = 0;
  for (const PaceWindow& window : windows_) longest = std::max(longest, window.millis);
  ended_.erase(ended_.begin(), ended_.upper_bound(now - longest));
}
