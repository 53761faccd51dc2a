/*
 * Checks which channels a fan-out calls, in what order, and what result it gives for each, with
 * nothing delivered. A Recorder copies the channel table and swaps only the senders, so the copied
 * entries still decide from the settings whether they are on. Each test installs its settings
 * first, builds a Recorder, then hands its table to fanOut and compares the recorded calls and the
 * results.
 */
#include "channels/channel_table.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "channels/destination.h"
#include "test_support.h"
#include "transport/http_client.h"

namespace {

// The real table's names and switches, with senders that record the
// channel's name instead of delivering.
struct Recorder {
  std::vector<std::string> calls;
  ChannelTable table;
  // Compared at the moment of the call, so a test can set it after the table is built.
  std::string throwIn;

  Recorder() {
    for (const Channel& real : channelTable()) {
      std::string name(real.name);
      Channel recording = real;
      // The sender keeps a pointer to this Recorder, so a Recorder must stay where it was built: a
      // copy's senders would still write to the first one's calls.
      recording.send = [this, name](const Settings&, const ResDataSlice&, HttpClient&) {
        // Recorded before the throw, so a failing channel is still listed among the calls.
        calls.push_back(name);
        if (name == throwIn) throw std::runtime_error("broke");
        return Delivery{};
      };
      table.push_back(recording);
    }
  }
};

TEST(ChannelTable, SettingsSwitchChannelsOnInTableOrder) {
  const std::vector<std::string> every = {"wecom_app", "wecom_robot", "dingtalk",
                                          "feishu",    "mail",        "alert_script"};
  struct Case {
    const char* what;
    void (*change)(Settings&);
    std::vector<std::string> called;
  };
  const Case cases[] = {
      {"every channel", [](Settings&) {}, every},
      {"nothing set", [](Settings& s) { s = Settings{}; }, {}},
      {"no appID", [](Settings& s) { s.appID.clear(); },
       {"wecom_robot", "dingtalk", "feishu", "mail", "alert_script"}},
      {"no secret", [](Settings& s) { s.secret.clear(); },
       {"wecom_robot", "dingtalk", "feishu", "mail", "alert_script"}},
      {"no smtpPassword", [](Settings& s) { s.smtpPassword.clear(); },
       {"wecom_app", "wecom_robot", "dingtalk", "feishu", "alert_script"}},
      {"no smtpPort", [](Settings& s) { s.smtpPort.clear(); },
       {"wecom_app", "wecom_robot", "dingtalk", "feishu", "alert_script"}},
      {"robots only",
       [](Settings& s) {
         // Starting from empty settings and carrying over three values leaves the other three
         // channels without theirs.
         Settings only;
         only.qywxAccessToken = s.qywxAccessToken;
         only.ddAccessToken = s.ddAccessToken;
         only.fsWebhook = s.fsWebhook;
         s = only;
       },
       {"wecom_robot", "dingtalk", "feishu"}},
  };
  for (const Case& c : cases) {
    Settings s = everyChannelOn();
    c.change(s);
    ScopedSettings guard(s);
    Recorder r;
    HttpClient client = HttpClient::direct();
    fanOut(*currentSettings(), ResDataSlice{}, client, r.table);
    EXPECT_EQ(r.calls, c.called) << c.what;
  }
}

TEST(ChannelTable, ServerWatchSkipsTheScriptAndAFailingSenderStopsNoOther) {
  ScopedSettings guard(everyChannelOn());
  CapturedLog log;
  Recorder r;
  r.throwIn = "dingtalk";
  HttpClient client = HttpClient::direct();
  std::vector<ChannelResult> results =
      fanOut(*currentSettings(), ResDataSlice{}, client, r.table, ScriptChannel::Exclude);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"wecom_app", "wecom_robot", "dingtalk", "feishu", "mail"}));
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[2].name, "dingtalk");
  // The exception ends as an ordinary result: Refused, with the text of what() as the reason.
  EXPECT_EQ(results[2].delivery.outcome, Outcome::Refused);
  EXPECT_EQ(results[2].delivery.reason, "broke");
  EXPECT_EQ(results[3].delivery.outcome, Outcome::Delivered);
  EXPECT_NE(log.text().find(": broke\n"), std::string::npos) << log.text();
}

TEST(ChannelTable, PacingHoldsAChannelBackWithoutCallingIt) {
  ScopedSettings guard(everyChannelOn());
  Recorder r;
  std::vector<std::string> begun, ended;
  // The first callback is asked before each channel and can say no; the second hears only of
  // channels that were called. Here dingtalk is asked about, gets no call and no end.
  ChannelPacing pacing{[&](const Destination& to) {
                         begun.emplace_back(to.channel->name);
                         return to.channel->name != "dingtalk";
                       },
                       [&](const Destination& to) { ended.emplace_back(to.channel->name); }};
  HttpClient client = HttpClient::direct();
  std::vector<ChannelResult> results =
      fanOut(*currentSettings(), ResDataSlice{}, client, r.table, ScriptChannel::Include, pacing);
  EXPECT_EQ(r.calls,
            (std::vector<std::string>{"wecom_app", "wecom_robot", "feishu", "mail", "alert_script"}));
  EXPECT_EQ(begun, (std::vector<std::string>{"wecom_app", "wecom_robot", "dingtalk", "feishu", "mail",
                                             "alert_script"}));
  EXPECT_EQ(ended, r.calls) << "told of every call it allowed, once";
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[2].name, "dingtalk");
  // A channel held back still has its place in the results; called tells it apart from one that
  // was tried and failed for now.
  EXPECT_FALSE(results[2].called);
  EXPECT_EQ(results[2].delivery.outcome, Outcome::FailedForNow);
  EXPECT_TRUE(results[3].called);
}

}  // namespace
