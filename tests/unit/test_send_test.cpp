#include "service/test_send.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

// A channel without switches is always on; one switched by a key that the
// test's settings leave unset is off.
Channel answering(std::string_view name, Delivery delivery, bool on = true) {
  Channel channel;
  channel.name = name;
  if (!on) channel.keys.switches = {"smtpHost"};
  channel.send = [delivery](const Settings&, const ResDataSlice&, HttpClient&) { return delivery; };
  return channel;
}

TEST(TestSend, OneLinePerChannelAndSuccessOnlyWhenAllDelivered) {
  CapturedLog log;
  struct Case {
    const char* what;
    ChannelTable table;
    std::string lines;
    int status;
  };
  const Case cases[] = {
      {"all delivered",
       {answering("feishu", {}), answering("alert_script", {})},
       "feishu: delivered\nalert_script: delivered\n",
       0},
      {"one for later",
       {answering("dingtalk", {Outcome::FailedForNow, "send too fast"}), answering("mail", {})},
       "dingtalk: failed for now (send too fast)\nmail: delivered\n",
       1},
      {"one refused",
       {answering("wecom_robot", {}), answering("dingtalk", {Outcome::Refused, "sign not match"})},
       "wecom_robot: delivered\ndingtalk: refused (sign not match)\n",
       1},
      {"channels off are not listed",
       {answering("feishu", {}), answering("mail", {}, false)},
       "feishu: delivered\n",
       0},
      {"none on", {}, "no channel is on: nothing was sent\n", 1},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(testSend("t", c.table, out), c.status) << c.what;
    EXPECT_EQ(out, c.lines) << c.what;
  }
}

}  // namespace
