#include "service/check_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "channels/channel_table.h"
#include "delivery/cluster_link.h"
#include "delivery/cluster_schema.h"
#include "delivery/retry.h"
#include "loopback.h"
#include "pg_test_support.h"

namespace {

bool enabled(const Channel& channel, const SettingsTable& table) {
  return channelOn(channel, settingsFromTable(table));
}

// Each unit's keys are settings keys, and they switch it on as it says:
// all switches set turn it on, any one missing turns it off, and shaping
// keys alone never do. A named destination's own keys may carry a name.
TEST(CheckConfig, EachChannelUnitsKeysSwitchItOn) {
  for (const Channel& c : channelTable()) {
    SettingsTable all;
    for (std::string_view key : c.keys.switches) all[std::string(key)] = "v";
    EXPECT_TRUE(enabled(c, all)) << c.name;
    for (std::string_view key : c.keys.switches) {
      SettingsTable less = all;
      less.erase(std::string(key));
      for (std::string_view shape : c.keys.shapes) less[std::string(shape)] = "v";
      EXPECT_FALSE(enabled(c, less)) << c.name << " without " << key;
    }
    for (const auto* keys : {&c.keys.switches, &c.keys.shapes})
      for (std::string_view key : *keys)
        EXPECT_NE(std::find(knownSettingKeys().begin(), knownSettingKeys().end(), key),
                  knownSettingKeys().end())
            << key;
    for (std::string_view key : c.keys.own) {
      const SettingKey* entry = settingKey(key);
      ASSERT_NE(entry, nullptr) << key;
      EXPECT_TRUE(entry->nameable && entry->field) << key;
    }
  }
}

bool reportsProblem(const ConfigReport& report, std::string_view key) {
  return std::any_of(report.problems.begin(), report.problems.end(),
                     [key](const std::string& p) { return p.rfind(key, 0) == 0; });
}

// The check reads the retry settings as the service does: a value the
// service would take is no problem, and one it would log and drop is.
TEST(CheckConfig, RetryNumbersAreJudgedAsTheServiceTakesThem) {
  const char* values[] = {"0",   "10", "4294967295", "4294967296", "0000000000045", "1 0",
                          "1.5", "-3", "+5",         "0x10",       "99999999999",   "１０"};
  for (const char* key : {"retryMinutes", "retryBaseSeconds"}) {
    for (const char* value : values) {
      const SettingsTable table = {{key, value}};
      std::vector<std::string> serviceProblems;
      retryPolicyFromSettings(settingsFromTable(table), &serviceProblems);
      EXPECT_EQ(reportsProblem(checkSettings(table), key), !serviceProblems.empty()) << key << "=" << value;
    }
  }
}

// A table the check finds nothing wrong with, to which each case adds its
// keys.
SettingsTable withoutProblems(const SettingsTable& extra = {}) {
  SettingsTable table = {{"msgPort", "8090"}, {"serverCheckTask", "no"}};
  for (const auto& [key, value] : extra) table[key] = value;
  return table;
}

std::string listed(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += "\n  " + line;
  return out;
}

// Each mistake of named destinations and routes is one problem that names
// the keys to fix.
TEST(CheckConfig, EachMistakeOfNamedKeysIsOneProblemNamingItsKeys) {
  using Keys = std::vector<std::string>;
  struct Case {
    const char* what;
    SettingsTable keys;
    Keys named;  // what the one problem names
  };
  const Case cases[] = {
      {"a secret without its token", {{"ddSecret.db", "s"}}, {"ddSecret.db", "ddAccessToken.db"}},
      {"a name with a blank", {{"ddAccessToken.a b", "x"}}, {"\"ddAccessToken.a b\"", "\"a b\""}},
      {"a name with a dot", {{"ddAccessToken.a.b", "x"}}, {"\"ddAccessToken.a.b\"", "\"a.b\""}},
      {"an empty name", {{"fsWebhook.", "http://127.0.0.1:9/f"}}, {"\"fsWebhook.\""}},
      {"groups of no destination", {{"groups.db", "mysql"}}, {"groups.db", " db"}},
      {"levels of no destination",
       {{"levels.db", "3"}, {"mentionLevels.db", "3"}},
       {"levels.db", "mentionLevels.db"}},
      {"levels that list none", {{"ddAccessToken.db", "t"}, {"levels.db", ","}}, {"levels.db"}},
      {"groups that list none", {{"ddAccessToken.db", "t"}, {"groups.db", " ,"}}, {"groups.db"}},
      {"mentions at no level",
       {{"ddAccessToken.db", "t"}, {"mentionLevels.db", " , "}},
       {"mentionLevels.db"}},
      {"a recipient without the server",
       {{"smtpToUser.db", "dba@x"}},
       {"db mail", "smtpHost", "smtpPort", "smtpUsername", "smtpPassword"}},
      {"groups without a name", {{"groups", "mysql"}}, {"groups", "groups.NAME"}},
      {"levels without a name", {{"levels", "3"}}, {"levels", "levels.NAME"}},
      {"another default route", {{"defaultRoute", "other"}}, {"defaultRoute", "\"other\"", "\"unmatched\""}},
      {"a webhook that is no URL", {{"fsWebhook.web", "hook"}}, {"fsWebhook.web", "URL"}},
      // Route values no alert can match, each with its way out.
      {"groups split as an alert's are",
       {{"ddAccessToken.db", "t"}, {"groups.db", "db;mysql, web"}},
       {"groups.db", "\"db;mysql\"", "\",\""}},
      {"groups joined by blank removal",
       {{"ddAccessToken.db", "t"}, {"groups.db", "db mysql"}},
       {"groups.db", "\"dbmysql\"", "\",\""}},
      {"levels joined by blank removal",
       {{"ddAccessToken.db", "t"}, {"levels.db", "2 3"}},
       {"levels.db", "\"23\""}},
      {"every level as a star",
       {{"ddAccessToken.db", "t"}, {"levels.db", "*"}},
       {"levels.db", "leave levels.db out"}},
      {"mentions at a star",
       {{"ddAccessToken.db", "t"}, {"mentionLevels.db", "3,*"}},
       {"mentionLevels.db", "leave"}},
      {"a DingTalk mention switch it does not know",
       {{"ddAccessToken.db", "t"}, {"ddAtAll.db", "No"}},
       {"ddAtAll.db=No", "ddAtAll.db=no"}},
      {"a default DingTalk mention switch it does not know",
       {{"ddAccessToken", "t"}, {"ddAtAll", "false"}},
       {"ddAtAll=false"}},
      // Two destinations with one robot.
      {"a named DingTalk robot that is the default's",
       {{"ddAccessToken", "SAME"}, {"ddAccessToken.oncall", "SAME"}, {"groups.oncall", "*"}},
       {"ddAccessToken and ddAccessToken.oncall", "same robot"}},
      {"two named Feishu bots with one webhook",
       {{"fsWebhook.a", "https://open.example.com/hook/K1"},
        {"fsWebhook.b", "https://open.example.com/hook/K1"}},
       {"fsWebhook.a and fsWebhook.b", "same robot"}},
  };
  for (const Case& c : cases) {
    const ConfigReport report = checkSettings(withoutProblems(c.keys));
    EXPECT_EQ(report.problems.size(), 1u) << c.what << listed(report.problems);
    if (report.problems.empty()) continue;
    for (const std::string& key : c.named)
      EXPECT_NE(report.problems[0].find(key), std::string::npos)
          << c.what << ": " << key << " in\n  " << report.problems[0];
  }
  // The same keys done right are no problem.
  const ConfigReport right = checkSettings(withoutProblems({{"ddAccessToken.db", "t"},
                                                            {"ddSecret.db", "s"},
                                                            {"ddAccessToken.a_b", "x"},
                                                            {"groups.db", "mysql"},
                                                            {"levels.db", "3"},
                                                            {"mentionLevels.db", "4"},
                                                            {"ddAtAll.db", "no"},
                                                            {"ddAtAll", "yes"},
                                                            {"groups.a_b", "db, web"},
                                                            {"ddAccessToken", "t2"},
                                                            {"qywxAccessToken.db", "t"},
                                                            {"defaultRoute", "unmatched"}}));
  EXPECT_TRUE(right.problems.empty()) << listed(right.problems);
}

// Settings without a named key or a route key get the report they always
// had: one line per channel kind and the four of the service, no routes
// line, and only the problems of the keys without names.
TEST(CheckConfig, SettingsWithoutNamesOrRoutesAddNothingToTheReport) {
  struct Case {
    const char* what;
    SettingsTable keys;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"nothing set", {}, {}},
      {"a robot with its mentions",
       {{"ddAccessToken", "d"},
        {"ddAtMobiles", "138"},
        {"mentionLevels", "3"},
        {"fsWebhook", "http://127.0.0.1:9/f"}},
       {}},
      {"a half-configured channel",
       {{"smtpHost", "127.0.0.1"}},
       {"mail is half configured: smtpHost set but smtpPort, smtpUsername, smtpPassword missing; the channel "
        "stays off"}},
  };
  std::vector<std::string> expectedLabels;
  for (const Channel& channel : channelTable()) expectedLabels.emplace_back(channel.name);
  for (const char* label : {"intake", "server check", "proxy", "admin port"})
    expectedLabels.emplace_back(label);
  for (const Case& c : cases) {
    const ConfigReport report = checkSettings(withoutProblems(c.keys));
    std::vector<std::string> labels;
    for (const std::string& line : report.status) labels.push_back(line.substr(0, line.find(':')));
    EXPECT_EQ(labels, expectedLabels) << c.what << listed(report.status);
    EXPECT_EQ(report.problems, c.problems) << c.what << listed(report.problems);
  }
}

// The report names keys and routes, never the values of tokens and secrets.
TEST(CheckConfig, TheReportNeverShowsASecretOfANamedDestination) {
  const SettingsTable table = withoutProblems({
      {"ddAccessToken", "token-of-the-default"},
      {"ddAccessToken.db", "token-of-db"},
      {"ddSecret.db", "secret-of-db"},
      {"fsWebhook.web", "http://127.0.0.1:9/hook-of-web"},
      {"fsSecret.web", "secret-of-web"},
      {"qywxAccessToken.ops", "token-of-ops"},
      {"ddSecret.lone", "secret-without-token"},
      {"ddSecret.bad name", "secret-of-a-bad-name"},
      {"groups.db", "mysql"},
      {"levels.db", "3"},
      {"mentionLevels.db", "3"},
  });
  const ConfigReport report = checkSettings(table);
  std::string all;
  for (const auto* lines : {&report.status, &report.problems})
    for (const std::string& line : *lines) all += line + "\n";
  for (const char* value : {"token-of", "secret-of", "secret-without", "hook-of-web"})
    EXPECT_EQ(all.find(value), std::string::npos) << value << " in\n" << all;
  EXPECT_NE(
      all.find("db dingtalk: on (set: ddAccessToken.db, ddSecret.db; groups: mysql; levels: 3; mentions at "
               "levels: 3)"),
      std::string::npos)
      << all;
}

}  // namespace

namespace {

// The console answers whoever reaches the admin port: without a token, an
// address other hosts reach is worth a warning, loopback is not.
TEST(CheckConfig, AConsoleOpenToOtherHostsWithoutATokenIsWarnedOf) {
  struct Case {
    const char* address;
    const char* token;
    bool warned;
  };
  const Case cases[] = {{"", "", false},        {"127.0.0.1", "", false}, {"::1", "", false},
                        {"0.0.0.0", "", true},  {"::", "", true},         {"10.1.2.3", "", true},
                        {"0.0.0.0", "t", false}};
  for (const Case& c : cases) {
    SettingsTable table = {{"adminPort", "9100"}, {"adminToken", c.token}};
    if (*c.address) table["adminAddress"] = c.address;
    if (!*c.token) table.erase("adminToken");
    const ConfigReport report = checkSettings(table);
    const bool warned = std::any_of(report.status.begin(), report.status.end(), [](const std::string& line) {
      return line.starts_with("warning: the console");
    });
    EXPECT_EQ(warned, c.warned) << c.address << " token " << c.token;
    EXPECT_TRUE(report.problems.empty()) << c.address;
  }
}

}  // namespace

namespace {

bool anyHolds(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// A clusterDatabase libpq cannot read is a problem, as at start-up and at a
// reload; the report never shows its password, not even where libpq's
// reason quotes it. (Values are read without blanks, so the key=value form
// holds one key.)
TEST(CheckConfig, AClusterDatabaseLibpqCannotReadIsAProblemWithoutItsPassword) {
  struct Case {
    const char* uri;
    const char* reason;  // in the problem; empty: no problem
  };
  const Case cases[] = {
      {"postgresql://relay:SECRET@[::1/kestrix", "in URI: \"***\""},
      {"postgresql://relay:SE%zzCRET@db/kestrix", "invalid percent-encoded token: \"***\""},
      {"postgresql://relay@db/kestrix?password=SE%zzCRET", "invalid percent-encoded token: \"***\""},
      {"postgresql://relay:SECRET@db/kestrix?sslmode=%zz", "invalid percent-encoded token: \"***\""},
      {"postgresql://relay:SECRET@db/kestrix?bogus=1", "invalid URI query parameter: \"***\""},
      {"password='SECRET", "unterminated quoted string"},
      {"postgresql://relay:SECRET@db1,db2/kestrix?target_session_attrs=read-write", ""},
  };
  for (const Case& c : cases) {
    const ConfigReport report = checkSettings(withoutProblems({{"clusterDatabase", c.uri}}));
    const std::string all = listed(report.status) + listed(report.problems);
    if (*c.reason) {
      ASSERT_EQ(report.problems.size(), 1u) << c.uri << all;
      EXPECT_TRUE(report.problems[0].starts_with("clusterDatabase is no connection string libpq reads: "))
          << all;
      EXPECT_NE(report.problems[0].find(c.reason), std::string::npos) << all;
      EXPECT_EQ(report.database, "") << "nothing to connect to";
    } else {
      EXPECT_TRUE(report.problems.empty()) << all;
      EXPECT_EQ(report.database, c.uri);
    }
    EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
    EXPECT_EQ(all.find("SE%zzCRET"), std::string::npos) << all;
  }
  // The key=value form cannot come through the settings file, which loses
  // the blanks between its keys.
  const ConfigReport keyValue = checkSettings(withoutProblems({{"clusterDatabase", "password=SECRET"}}));
  ASSERT_EQ(keyValue.problems.size(), 1u) << listed(keyValue.problems);
  EXPECT_TRUE(keyValue.problems[0].starts_with("clusterDatabase is no postgresql:// URI"));
  EXPECT_EQ((listed(keyValue.status) + listed(keyValue.problems)).find("SECRET"), std::string::npos);
}

TEST(CheckConfig, TheClusterLineNamesTheDatabaseAndTheRelay) {
  const SettingsTable table = withoutProblems({{"clusterDatabase", "postgresql://relay:SECRET@db/kestrix"}});
  SettingsTable named = table;
  named["clusterNode"] = "relay-a";
  EXPECT_EQ(checkSettings(named).status.back(),
            "cluster: database postgresql://relay@db/kestrix as relay \"relay-a\"");
  const std::string unnamed = checkSettings(table).status.back();
  EXPECT_TRUE(unnamed.starts_with("cluster: database postgresql://relay@db/kestrix as relay ")) << unnamed;
  EXPECT_TRUE(unnamed.ends_with(":<process id> (clusterNode not set)")) << unnamed;

  // Without clusterDatabase the report is what it was before the cluster.
  SettingsTable alone = withoutProblems({{"clusterNode", "relay-a"}});
  const ConfigReport report = checkSettings(alone);
  alone.erase("clusterNode");
  EXPECT_EQ(report.status, checkSettings(alone).status);
  EXPECT_FALSE(anyHolds(report.status, "cluster")) << listed(report.status);
  EXPECT_EQ(report.database, "");
}

// --check-config's own line: the schema version the database holds, or
// why it cannot be reached, which is no problem of the settings.
TEST(CheckConfig, TheProbeTellsTheSchemaVersionOrWhyTheDatabaseIsUnreachable) {
  ConfigReport unreachable;
  probeClusterDatabase("postgresql://relay:SECRET@127.0.0.1:" + std::to_string(closedPort()) + "/kestrix",
                       unreachable);
  ASSERT_EQ(unreachable.status.size(), 1u);
  EXPECT_TRUE(unreachable.status[0].starts_with("cluster database: unreachable: ")) << unreachable.status[0];
  EXPECT_EQ(unreachable.status[0].find("SECRET"), std::string::npos) << unreachable.status[0];
  EXPECT_TRUE(unreachable.problems.empty());

  const std::string uri = freshTestDatabase();
  if (uri.empty()) GTEST_SKIP() << kNoTestDatabase;
  const std::string build = "(this build's: " + std::to_string(kClusterSchemaVersion) + ")";
  ConfigReport fresh;
  probeClusterDatabase(uri, fresh);
  EXPECT_EQ(fresh.status, std::vector<std::string>{"cluster database: reachable, schema version 0 " + build});

  ClusterLink link(uri, "a");  // the first relay's start brings the schema
  std::string err;
  ASSERT_TRUE(link.run([](PgConnection&, std::string*) { return true; }, &err)) << err;
  ConfigReport started;
  probeClusterDatabase(uri, started);
  EXPECT_EQ(started.status, std::vector<std::string>{"cluster database: reachable, schema version " +
                                                     std::to_string(kClusterSchemaVersion) + " " + build});
  EXPECT_TRUE(started.problems.empty());

  runPsql(uri, "UPDATE kestrix_schema SET version = version + 1");
  ConfigReport newer;
  probeClusterDatabase(uri, newer);
  ASSERT_EQ(newer.problems.size(), 1u);
  EXPECT_TRUE(newer.problems[0].starts_with("the cluster database holds schema version " +
                                            std::to_string(kClusterSchemaVersion + 1) +
                                            ", newer than this build's"))
      << newer.problems[0];
}

}  // namespace
