#include <gtest/gtest.h>

#include "core/settings.h"

TEST(SettingsTrim, PlaceholderUntilTables) { EXPECT_EQ(trimWhiteSpace(" a "), "a"); }
