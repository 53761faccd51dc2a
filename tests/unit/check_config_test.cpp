#include "service/check_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "channels/channel_table.h"
#include "delivery/retry.h"

namespace {

bool enabled(std::string_view name, const SettingsTable& table) {
  for (const Channel& channel : channelTable())
    if (channel.name == name) return channel.enabled(settingsFromTable(table));
  ADD_FAILURE() << "no channel " << name;
  return false;
}

// The keys the settings check names for each channel are the ones that
// switch it on: all required keys set turn it on, any one missing turns it
// off, and optional keys alone never do.
TEST(CheckConfig, ChannelKeysAgreeWithTheChannelTable) {
  ASSERT_EQ(channelKeys().size(), channelTable().size());
  for (size_t i = 0; i < channelKeys().size(); ++i) {
    const ChannelKeys& c = channelKeys()[i];
    EXPECT_EQ(c.channel, channelTable()[i].name);
    SettingsTable all;
    for (std::string_view key : c.required) all[std::string(key)] = "v";
    EXPECT_TRUE(enabled(c.channel, all)) << c.channel;
    for (std::string_view key : c.required) {
      SettingsTable less = all;
      less.erase(std::string(key));
      for (std::string_view optional : c.optional) less[std::string(optional)] = "v";
      EXPECT_FALSE(enabled(c.channel, less)) << c.channel << " without " << key;
    }
    for (const auto* keys : {&c.required, &c.optional})
      for (std::string_view key : *keys)
        EXPECT_NE(std::find(knownSettingKeys().begin(), knownSettingKeys().end(), key),
                  knownSettingKeys().end())
            << key;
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
