#include "delivery/pacing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// When each send of a run was begun and ended.
struct Sends {
  std::vector<int64_t> begun, ended;
};

// A sender that sends as often as the pacer allows from 0 to `until`, each
// send taking `sendMillis`.
Sends greedy(Pacer& pacer, int64_t until, int64_t sendMillis) {
  Sends run;
  int64_t now = 0;
  while (now < until) {
    const int64_t at = pacer.nextAllowed(now);
    EXPECT_GE(at, now);
    now = at;
    EXPECT_TRUE(pacer.tryBegin(now)) << "the pacer said " << now;
    run.begun.push_back(now);
    now += sendMillis;
    pacer.end(now);
    run.ended.push_back(now);
  }
  return run;
}

// The most sends that began in any `window` ms after another send ended;
// a platform that counts the arrival of each request sees no more.
size_t mostInAnyWindow(const Sends& run, int64_t window) {
  size_t most = 0;
  for (size_t i = 0; i < run.ended.size(); ++i) {
    size_t n = 1;
    for (size_t j = i + 1; j < run.begun.size() && run.begun[j] < run.ended[i] + window; ++j) ++n;
    most = std::max(most, n);
  }
  return most;
}

TEST(Pacing, PlatformWindows) {
  EXPECT_EQ(paceWindowsFor("dingtalk").size(), 1u);
  EXPECT_EQ(paceWindowsFor("dingtalk")[0].count, 20u);
  EXPECT_EQ(paceWindowsFor("dingtalk")[0].millis, 60000);
  EXPECT_EQ(paceWindowsFor("wecom_robot")[0].count, 20u);
  ASSERT_EQ(paceWindowsFor("feishu").size(), 2u);
  EXPECT_EQ(paceWindowsFor("feishu")[0].count, 5u);
  EXPECT_EQ(paceWindowsFor("feishu")[0].millis, 1000);
  EXPECT_EQ(paceWindowsFor("feishu")[1].count, 100u);
  EXPECT_EQ(paceWindowsFor("feishu")[1].millis, 60000);
  for (const char* unpaced : {"wecom_app", "mail", "alert_script"}) {
    Pacer pacer(paceWindowsFor(unpaced));
    EXPECT_FALSE(pacer.paced()) << unpaced;
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(pacer.tryBegin(0));
  }
}

TEST(Pacing, GreedySenderKeepsEveryWindowAndUsesItsAllowance) {
  struct Case {
    const char* channel;
    int64_t sendMillis;
    size_t firstMinute;  // sends begun within the first 60 s
  };
  const Case cases[] = {
      {"dingtalk", 0, 20},
      {"dingtalk", 700, 20},
      {"feishu", 0, 100},
      {"feishu", 30, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + " sending for " + std::to_string(c.sendMillis) + " ms");
    Pacer pacer(paceWindowsFor(c.channel));
    const Sends run = greedy(pacer, 300000, c.sendMillis);
    for (const PaceWindow& w : paceWindowsFor(c.channel)) EXPECT_LE(mostInAnyWindow(run, w.millis), w.count);
    size_t firstMinute = 0;
    for (int64_t t : run.begun) firstMinute += t < 60000;
    EXPECT_EQ(firstMinute, c.firstMinute);
  }
}

TEST(Pacing, SendsAreCountedFromTheirEnd) {
  Pacer pacer(paceWindowsFor("dingtalk"));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pacer.tryBegin(0));
  EXPECT_FALSE(pacer.tryBegin(1)) << "sends under way count";
  EXPECT_EQ(pacer.nextAllowed(1000), 61000) << "under way counts as ending now";
  for (int i = 0; i < 19; ++i) pacer.end(1000);
  pacer.end(9000);  // the slowest answer came after 9 s
  EXPECT_FALSE(pacer.tryBegin(60999));
  EXPECT_EQ(pacer.nextAllowed(2000), 61000);
  EXPECT_TRUE(pacer.tryBegin(61000));
  pacer.cancel();  // that send did not take place
  for (int i = 0; i < 19; ++i) EXPECT_TRUE(pacer.tryBegin(61000)) << i;
  EXPECT_FALSE(pacer.tryBegin(61000)) << "the late answer still holds its place";
  EXPECT_EQ(pacer.nextAllowed(61000), 69000);
}

}  // namespace
