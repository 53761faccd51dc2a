/*
 * Checks silenceMatches alone, with silences and alerts filled in by hand and neither a store nor
 * a clock involved. A silence has up to three matchers, for groups, levels and a piece of the
 * text: one left empty is passed over, those that are set must all match, and a silence that sets
 * none holds nothing. The second test applies this to the outage text, an alert with content only.
 */
#include "delivery/silence_match.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SilenceMatch, EveryMatcherTheSilenceSetsMustMatch) {
  struct Case {
    const char* what;
    std::string groups, levels, contains;         // the silence
    std::string content, alertGroups, warnLevel;  // the alert
    bool held;
  };
  // Both sides are split into names before they are compared. " web , db " gives web and db,
  // "mq;db web" gives mq, db and web, and one name in common is enough. Names must be equal as a
  // whole, so "db" meets neither "DB" nor "dbs".
  const Case cases[] = {
      {"a listed group", "db", "", "", "disk full", "db", "3", true},
      {"one of several groups, ; and blanks", " web , db ", "", "", "x", "mq;db web", "", true},
      {"no listed group", "db", "", "", "x", "web", "3", false},
      {"groups compare exactly", "db", "", "", "x", "DB,dbs", "", false},
      {"* takes every group", "*", "", "", "x", "web", "", true},
      {"* takes an alert without groups", "*", "", "", "x", "", "", true},
      {"a listed level", "", "3, 4", "", "x", "", " 4 ", true},
      {"no listed level", "", "3,4", "", "x", "db", "5", false},
      {"a level list does not take an alert without a level", "", "3", "", "x", "db", "", false},
      {"the text holds the piece", "", "", "disk", "host-1 disk full", "", "", true},
      {"the piece compares with its case", "", "", "Disk", "host-1 disk full", "", "", false},
      {"a Chinese piece", "", "", "磁盘", "主机1磁盘已满", "", "", true},
      {"group and level both match", "db", "3", "", "x", "db", "3", true},
      {"group matches, level does not", "db", "3", "", "x", "db", "4", false},
      {"level matches, group does not", "db", "3", "", "x", "web", "3", false},
      {"all three match", "*", "1,2", "full", "disk full", "db", "2", true},
      {"all but the piece", "*", "1,2", "empty", "disk full", "db", "2", false},
      {"a silence that sets nothing holds nothing", "", "", "", "x", "db", "3", false},
      {"lists that name nothing hold nothing", " , ", ",", "", "x", "db", "3", false},
  };
  for (const Case& c : cases) {
    // Built anew for each case, with no end time set, so the result depends on the matchers alone.
    Silence s;
    s.groups = c.groups;
    s.levels = c.levels;
    s.contains = c.contains;
    ResDataSlice alert;
    alert.content = c.content;
    alert.groups = c.alertGroups;
    alert.warnLevel = c.warnLevel;
    EXPECT_EQ(silenceMatches(s, alert), c.held) << c.what;
  }
}

// The server watch's outage text has neither groups nor a level.
TEST(SilenceMatch, TheOutageTextIsHeldOnlyByEveryGroupOrItsText) {
  ResDataSlice outage;
  outage.content = "检测到kestrix-server服务无法访问，请检查";
  struct Case {
    std::string groups, levels, contains;
    bool held;
  };
  // "*" stands for every group, even for none, but a list of levels needs a level to compare with.
  // A matching text does not make up for a group that fails, as the last case shows.
  const Case cases[] = {
      {"*", "", "", true},       {"", "", "kestrix-server", true},
      {"db", "", "", false},     {"", "1", "", false},
      {"*", "1", "", false},     {"*", "", "kestrix-server", true},
      {"db", "", "服务", false},
  };
  for (const Case& c : cases) {
    Silence s;
    s.groups = c.groups;
    s.levels = c.levels;
    s.contains = c.contains;
    EXPECT_EQ(silenceMatches(s, outage), c.held) << c.groups << "|" << c.levels << "|" << c.contains;
  }
}

}  // namespace
