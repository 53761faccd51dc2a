/*
 * Checks which destinations an alert reaches, from a raw settings table to the labels of the
 * chosen destinations. A table is parsed into Settings, destinationsOf turns these into the
 * default and the named destinations, and routeAlert picks among them by the alert's groups, its
 * level and its origin. The later tests look at the steps before routing: what settings a named
 * destination ends up with, and which keys with a name suffix are kept at all.
 */
#include "channels/route.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channels/channel_table.h"
#include "channels/destination.h"

namespace {

ResDataSlice alertOf(const std::string& groups, const std::string& warnLevel) {
  ResDataSlice a;
  a.content = "disk full";
  a.groups = groups;
  a.warnLevel = warnLevel;
  return a;
}

// The destinations an alert goes to, as listings name them.
std::vector<std::string> routed(const SettingsTable& table, const ResDataSlice& alert,
                                Origin origin = Origin::Intake) {
  // routeAlert returns pointers to Destination objects, so the settings and the full list stay in
  // local variables until the labels have been copied into strings.
  const Settings s = settingsFromTable(table);
  const std::vector<Destination> all = destinationsOf(s, channelTable());
  std::vector<std::string> out;
  for (const Destination* to : routeAlert(alert, all, s.defaultRoute, origin))
    out.push_back(destinationLabel(to->channel->name, to->name));
  return out;
}

using Labels = std::vector<std::string>;

TEST(Route, AlertFieldsAndRouteSettingsChooseTheDestinations) {
  const SettingsTable plain = {{"ddAccessToken", "d"}, {"warnScript", "/bin/true"}};
  const SettingsTable db = {{"ddAccessToken", "d"}, {"ddAccessToken.db", "d1"}, {"warnScript", "/bin/true"}};
  // Each table below copies an earlier one and adds keys, so a change to db or teams also changes
  // the cases built on them.
  SettingsTable teams = db;
  // A groups list replaces the match on the name: with "mysql,pg" set, an alert for group "db" no
  // longer reaches the destination db.
  teams["groups.db"] = "mysql,pg";
  teams["fsWebhook.web"] = "http://127.0.0.1:9/w";
  teams["groups.web"] = "nginx";
  SettingsTable levels = db;
  levels["levels.db"] = "3, 4";
  SettingsTable everything = db;
  everything["groups.db"] = "*";
  SettingsTable unmatched = teams;
  unmatched["defaultRoute"] = "unmatched";
  SettingsTable twoKinds = db;
  twoKinds["fsWebhook.db"] = "http://127.0.0.1:9/f";
  twoKinds["fsWebhook"] = "http://127.0.0.1:9/g";
  twoKinds["ddAccessToken.a"] = "d2";
  // Two names now take group "db": a through this list and db through its own name, for both of
  // its kinds.
  twoKinds["groups.a"] = "db";
  struct Case {
    const char* what;
    const SettingsTable* table;
    std::string groups, level;
    Labels expected;
  };
  // The expected labels are compared in order: kind by kind, within a kind the default first and
  // then the names sorted. With "x; nginx pg", pg selects db and nginx selects web, while x
  // matches nothing and does no harm.
  const Case cases[] = {
      {"no names: every alert to every default", &plain, "db", "3", {"dingtalk", "alert_script"}},
      {"no groups.NAME: the name alone", &db, "db", "", {"dingtalk", "db dingtalk", "alert_script"}},
      {"another group", &db, "web", "", {"dingtalk", "alert_script"}},
      {"letter case counts", &db, "DB", "", {"dingtalk", "alert_script"}},
      {"groups split at , ; and blanks",
       &teams,
       "x; nginx pg",
       "",
       {"dingtalk", "db dingtalk", "web feishu", "alert_script"}},
      {"no group of the list", &teams, "db", "", {"dingtalk", "alert_script"}},
      {"listed level", &levels, "db", "4", {"dingtalk", "db dingtalk", "alert_script"}},
      {"level trimmed", &levels, "db", " 3 ", {"dingtalk", "db dingtalk", "alert_script"}},
      {"level not listed", &levels, "db", "2", {"dingtalk", "alert_script"}},
      {"empty level with levels set", &levels, "db", "", {"dingtalk", "alert_script"}},
      {"* takes an alert without groups", &everything, "", "", {"dingtalk", "db dingtalk", "alert_script"}},
      {"unmatched: a routed alert skips the defaults, not the script",
       &unmatched,
       "mysql",
       "",
       {"db dingtalk", "alert_script"}},
      {"unmatched: an alert no route takes", &unmatched, "other", "", {"dingtalk", "alert_script"}},
      {"one name, two kinds; named ones in name order",
       &twoKinds,
       "db",
       "",
       {"dingtalk", "a dingtalk", "db dingtalk", "feishu", "db feishu", "alert_script"}},
  };
  for (const Case& c : cases) EXPECT_EQ(routed(*c.table, alertOf(c.groups, c.level)), c.expected) << c.what;
}

// The alert has neither group nor level. ops takes it because its list contains "*", even beside
// another entry; both destinations named db wait for group "db" and are left out. The default
// still gets it although ops matched and defaultRoute is "unmatched", and the alert script does
// not.
TEST(Route, TheServerWatchReachesTheDefaultsAndTheRoutesOfEveryGroup) {
  SettingsTable table = {{"ddAccessToken", "d"},      {"ddAccessToken.db", "d1"},
                         {"ddAccessToken.ops", "d2"}, {"groups.ops", "x,*"},
                         {"warnScript", "/bin/true"}, {"defaultRoute", "unmatched"},
                         {"qywxAccessToken.db", "q"}};
  EXPECT_EQ(routed(table, alertOf("", ""), Origin::ServerWatch), (Labels{"dingtalk", "ops dingtalk"}));
}

TEST(Route, ANamedDestinationTakesOnlyItsOwnKeysAndWhatItsKindShares) {
  const Settings s = settingsFromTable({
      {"ddAccessToken", "d"},
      {"ddSecret", "SEC"},
      {"ddAtMobiles", "138"},
      {"ddAccessToken.db", "d1"},
      {"mentionLevels.db", "3"},
      {"smtpHost", "127.0.0.1"},
      {"smtpPort", "25"},
      {"smtpUsername", "u"},
      {"smtpPassword", "p"},
      {"smtpToUser", "all@x"},
      {"smtpToUser.db", "dba@x;lead@x"},
      {"userID.db", "dba"},
      {"fsSecret.db", "only-a-secret"},
  });
  // The view for one name puts the suffixed values into the plain fields. ddSecret and ddAtMobiles
  // have no .db key and must come out empty, since a default's secret would not belong to the
  // token d1.
  const Settings dd = namedSettings(s, dingtalkChannel(), "db");
  EXPECT_EQ(dd.ddAccessToken, "d1");
  EXPECT_EQ(dd.ddSecret, "") << "no secret of the default";
  EXPECT_EQ(dd.ddAtMobiles, "") << "no mention of the default";
  EXPECT_EQ(dd.mentionLevels, "3");
  const Settings mail = namedSettings(s, mailChannel(), "db");
  EXPECT_EQ(mail.smtpToUser, "dba@x;lead@x");
  EXPECT_EQ(mail.smtpHost, "127.0.0.1") << "the server is shared";

  Labels labels;
  for (const Destination& to : destinationsOf(s, channelTable()))
    labels.push_back(destinationLabel(to.channel->name, to.name));
  EXPECT_EQ(labels, (Labels{"dingtalk", "db dingtalk", "mail", "db mail"}))
      << "userID.db without cropID, secret and appID is off; fsSecret.db without fsWebhook.db too";

  // Recipients carried by the alert itself count for default destinations only; a named one gets a
  // copy with toUser emptied and so keeps to its own list.
  ResDataSlice alert = alertOf("db", "");
  alert.toUser = "someone@x";
  for (const Destination& to : destinationsOf(s, channelTable()))
    EXPECT_EQ(alertFor(to, alert).toUser, to.named() ? "" : "someone@x") << to.name;
}

// A name may hold letters, digits, "-" and "_", up to 32 characters: the alphabet plus 012345 is
// exactly 32 and stays, one digit more is dropped. msgPort.db goes because that key takes no name.
// Blanks vanish from the values kept, so "a b" becomes "ab".
TEST(Route, NamedKeysAreReadWhenTheirKeyMayCarryANameAndTheNameIsWellFormed) {
  const Settings s = settingsFromTable({
      {"ddAccessToken.db-1_x", "a b"},
      {"ddAccessToken.bad name", "x"},
      {"ddAccessToken.a.b", "x"},
      {"ddAccessToken.", "x"},
      {"ddAccessToken.abcdefghijklmnopqrstuvwxyz0123456", "x"},
      {"ddAccessToken.abcdefghijklmnopqrstuvwxyz012345", "x"},
      {"msgPort.db", "80"},
      {"groups.db", " a , b "},
  });
  EXPECT_EQ(s.named,
            (std::map<std::string, std::string>{{"ddAccessToken.abcdefghijklmnopqrstuvwxyz012345", "x"},
                                                {"ddAccessToken.db-1_x", "ab"},
                                                {"groups.db", "a,b"}}));
}

}  // namespace
