// Pacing: each chat robot keeps to its platform's published rate, counted
// over sliding windows of time. A send takes a place in every window of
// its channel when it begins and is counted from the moment it ends, since
// the platform may count it as late as its answer; a send still under way
// counts as ending now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "channels/channel_table.h"

// The windows of the channel named `channel`, as its unit gives them; none
// for a channel that is not paced. DingTalk robot and WeCom group robot: 20
// in 60 s; Feishu bot: 5 in 1 s and 100 in 60 s.
std::vector<PaceWindow> paceWindowsFor(std::string_view channel);

// The sends of one channel against its windows. Times are ms on the
// monotonic clock, so that a step of the wall clock moves no window. Not
// locked: its owner serialises the calls.
class Pacer {
 public:
  explicit Pacer(std::vector<PaceWindow> windows) : windows_(std::move(windows)) {}

  // True, and the place taken, when a send may begin at `now`.
  bool tryBegin(int64_t now);
  // One send that began has ended at `now`.
  void end(int64_t now);
  // One send that began did not take place after all.
  void cancel() {
    if (underWay_ > 0) --underWay_;
  }
  // The earliest time from `now` on at which a send may begin, if no other
  // begins first; a send under way is taken to end at `now`.
  int64_t nextAllowed(int64_t now) const;

  bool paced() const { return !windows_.empty(); }

 private:
  // Sends that fall in the window of `window` reaching back from `now`.
  size_t countIn(const PaceWindow& window, int64_t now) const;
  void forgetBefore(int64_t now);

  std::vector<PaceWindow> windows_;
  std::multiset<int64_t> ended_;  // when each counted send ended
  size_t underWay_ = 0;           // sends begun and not yet ended
};
