#include "channels/robot_signing.h"

#include <gtest/gtest.h>

// The check values for the time 1700000000 s and the secret "secret": the
// DingTalk signature percent-encoded in the query, the Feishu one plain.
TEST(RobotSigning, CheckValues) {
  EXPECT_EQ(dingtalkSignedQuery("secret", 1700000000000),
            "&timestamp=1700000000000&sign=OuzzJR5%2BxZ4%2FEYwqtNt6sMYZQMTa%2FHEGvc9miJe7XzY%3D");
  EXPECT_EQ(feishuSign("secret", 1700000000), "fiWS2+gh28DOydAv7hzONH/mDn9+b1Y4Y5ivXWXy8vA=");
}
