#include "service/check_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "channels/channel_table.h"
#include "delivery/retry.h"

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

}  // namespace
