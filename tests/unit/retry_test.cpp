/*
 * Pins the retry arithmetic: how the wait doubles up to its cap, how the give-up time bounds the
 * next attempt, how settings text becomes a policy, and how the line about a given-up delivery is
 * cut. Times are plain millisecond counts handed in by the tests, so nothing here waits or reads a
 * clock.
 */
#include "delivery/retry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(RetryDelay, DoublesFromTheBaseUpToFiveMinutes) {
  struct Case {
    int attempts;
    std::chrono::seconds base;
    std::chrono::milliseconds want;
  };
  // The wait is base * 2^(attempts - 1), cut to 300 s: attempt 6 gives 5 * 32 = 160, attempt 7
  // would give 320 and yields 300. At 1000 attempts unbounded doubling would overflow, so the cap
  // has to hold there too.
  const Case cases[] = {
      {1, 5s, 5s},   {2, 5s, 10s},    {3, 5s, 20s},    {4, 5s, 40s},     {5, 5s, 80s},
      {6, 5s, 160s}, {7, 5s, 300s},   {8, 5s, 300s},   {1000, 5s, 300s}, {1, 1s, 1s},
      {4, 1s, 8s},   {1, 300s, 300s}, {3, 200s, 300s},
  };
  for (const Case& c : cases)
    EXPECT_EQ(retryDelay(c.attempts, c.base), c.want) << c.attempts << " attempts, base " << c.base.count();
}

TEST(RetryDelay, NextAttemptNeverLiesPastTheGiveUp) {
  RetryPolicy policy;
  policy.retryFor = 1min;
  SpoolRecord r;
  r.firstAttempt = 1'000'000;
  r.attempts = 1;
  EXPECT_EQ(nextAttemptAt(r, 1'000'000, policy), 1'005'000);
  r.attempts = 6;  // 160 s would reach past the minute
  // The wait alone would end at 1'030'000 + 160'000 = 1'190'000; the give-up time, firstAttempt
  // plus 60'000 ms, comes earlier and wins.
  EXPECT_EQ(nextAttemptAt(r, 1'030'000, policy), 1'060'000);
  EXPECT_EQ(giveUpAt(r, policy), 1'060'000);
  r.attempts = 0;  // held back before any attempt: the first wait
  EXPECT_EQ(nextAttemptAt(r, 1'000'000, policy), 1'005'000);
}

TEST(RetryPolicy, SettingsSwitchRetriesOnOnlyWithAWholeNumber) {
  struct Case {
    std::string minutes, base;
    std::chrono::minutes retryFor;
    std::chrono::seconds firstDelay;
    size_t problems;
  };
  // Minutes that are not a whole number leave retries off, while a bad base only falls back to 5
  // s. A base of 3600 is cut to 300 without counting as a problem.
  const Case cases[] = {
      {"", "", 0min, 5s, 0},         {"0", "", 0min, 5s, 0},           {"60", "", 60min, 5s, 0},
      {"1440", "2", 1440min, 2s, 0}, {"1.5", "", 0min, 5s, 1},         {"-5", "", 0min, 5s, 1},
      {"60m", "", 0min, 5s, 1},      {"99999999999", "", 0min, 5s, 1}, {"60", "0", 60min, 5s, 1},
      {"60", "x", 60min, 5s, 1},     {"60", "3600", 60min, 300s, 0},   {"a", "b", 0min, 5s, 2},
  };
  for (const Case& c : cases) {
    Settings s;
    s.retryMinutes = c.minutes;
    s.retryBaseSeconds = c.base;
    std::vector<std::string> problems;
    RetryPolicy p = retryPolicyFromSettings(s, &problems);
    const std::string what = "retryMinutes=" + c.minutes + " retryBaseSeconds=" + c.base;
    EXPECT_EQ(p.retryFor, c.retryFor) << what;
    EXPECT_EQ(p.on(), c.retryFor.count() > 0) << what;
    EXPECT_EQ(p.firstDelay, c.firstDelay) << what;
    ASSERT_EQ(problems.size(), c.problems) << what;
    // Picks the rows whose minutes were refused. With both values bad, as in "a" and "b", the
    // complaint about the minutes has to come first.
    if (!c.minutes.empty() && c.problems > 0 && c.retryFor.count() == 0) {
      EXPECT_NE(problems[0].find("retryMinutes"), std::string::npos) << problems[0];
    }
  }
}

TEST(RetryPolicy, SettingsFileKeysReachTheRecordWithoutBlanks) {
  Settings s = settingsFromTable({{"retryMinutes", "6 0"}, {"retryBaseSeconds", " 2"}});
  EXPECT_EQ(s.retryMinutes, "60");
  EXPECT_EQ(s.retryBaseSeconds, "2");
}

TEST(GivenUpLine, NamesChannelAttemptsAndAtMostTheFirstHundredBytes) {
  SpoolRecord r;
  r.channel = "feishu";
  r.attempts = 9;
  r.content = std::string(98, 'x') + "中文";  // 中 would end at byte 101
  EXPECT_EQ(givenUpLine(r, "retryMinutes have passed"),
            "feishu: delivery given up after 9 attempts (retryMinutes have passed): " + std::string(98, 'x'));
  r.content = "short";
  EXPECT_EQ(givenUpLine(r, "why"), "feishu: delivery given up after 9 attempts (why): short");
}

}  // namespace
