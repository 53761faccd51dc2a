#include "delivery/retry_spool.h"

#include "channels/destination.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channels/robot_signing.h"
#include "common/steady_clock.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real channel units, with senders that record each call and answer
// with the outcomes a test lines up (then with `fallback`). A unit without
// switches is always on; one switched off keeps its keys, which the tests'
// settings leave unset.
class FakeChannels {
 public:
  explicit FakeChannels(std::vector<std::string> switchedOff = {}) {
    for (const Channel& real : channelTable()) {
      const std::string name(real.name);
      const bool isOff = std::find(switchedOff.begin(), switchedOff.end(), name) != switchedOff.end();
      Channel fake = real;
      if (!isOff) fake.keys.switches.clear();
      fake.send = [this, name](const Settings& s, const ResDataSlice& a, HttpClient&) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({name, a});
        tokens_.push_back(s.ddAccessToken);
        if (auto fixed = fixed_.find(a.content); fixed != fixed_.end())
          return Delivery{fixed->second, "stand-in"};
        std::deque<Outcome>& lined = outcomes_[name];
        Outcome o = lined.empty() ? fallback_ : lined.front();
        if (!lined.empty()) lined.pop_front();
        return Delivery{o, o == Outcome::Delivered ? "" : "stand-in"};
      };
      table.push_back(fake);
    }
  }

  void lineUp(const std::string& channel, std::vector<Outcome> outcomes) {
    std::lock_guard<std::mutex> lock(mutex_);
    outcomes_[channel].assign(outcomes.begin(), outcomes.end());
  }
  // Every call that carries the text `content` gets `o`.
  void answerAlways(const std::string& content, Outcome o) {
    std::lock_guard<std::mutex> lock(mutex_);
    fixed_[content] = o;
  }
  void answerFromNowOn(Outcome o) {
    std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = o;
  }
  // The texts each call carried, in order.
  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, alert] : calls_) out.push_back(alert.content);
    return out;
  }
  std::vector<std::pair<std::string, ResDataSlice>> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  // The alerts of the calls whose settings carry the DingTalk token
  // `token`: which robot of the kind a call went to.
  std::vector<ResDataSlice> sentWith(const std::string& token) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ResDataSlice> out;
    for (size_t i = 0; i < calls_.size(); ++i)
      if (tokens_[i] == token) out.push_back(calls_[i].second);
    return out;
  }

  ChannelTable table;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, ResDataSlice>> calls_;
  std::vector<std::string> tokens_;  // the ddAccessToken of each call's settings
  std::map<std::string, std::deque<Outcome>> outcomes_;
  std::map<std::string, Outcome> fixed_;
  Outcome fallback_ = Outcome::Delivered;
};

// The spool's pacing, asked for a destination of `table` by its kind's
// name and its own (empty: the default destination).
class PacingByName {
 public:
  PacingByName(ChannelPacing pacing, const ChannelTable& table) : pacing_(std::move(pacing)), table_(table) {}
  bool begin(std::string_view channel, const std::string& name = "") {
    return pacing_.begin(to(channel, name));
  }
  void end(std::string_view channel, const std::string& name = "") { pacing_.end(to(channel, name)); }

 private:
  Destination to(std::string_view channel, const std::string& name) const {
    Destination d;
    for (const Channel& c : table_)
      if (c.name == channel) d.channel = &c;
    d.name = name;
    d.settings = currentSettings();
    return d;
  }
  ChannelPacing pacing_;
  const ChannelTable& table_;
};

RetryPolicy quick(std::chrono::seconds firstDelay = 1s) {
  RetryPolicy p;
  p.retryFor = 60min;
  p.firstDelay = firstDelay;
  return p;
}

ResDataSlice alert(const std::string& content, const std::string& toUser = "") {
  ResDataSlice a;
  a.content = content;
  a.toUser = toUser;
  a.groups = "g";
  return a;
}

ChannelResult failedForNow(std::string_view channel, bool called = true,
                           const std::string& destination = "") {
  return {channel, {Outcome::FailedForNow, "busy"}, called, destination};
}

// The default DingTalk robot and a second one named "db", told apart by
// their tokens.
Settings twoDingtalkRobots() {
  Settings s;
  s.ddAccessToken = "main-token";
  s.named["ddAccessToken.db"] = "db-token";
  return s;
}

std::vector<std::string> contents(const std::vector<ResDataSlice>& alerts) {
  std::vector<std::string> out;
  for (const ResDataSlice& a : alerts) out.push_back(a.content);
  return out;
}

// The record files of `dir` (folders left out).
std::vector<std::string> files(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(RetrySpool, FailedForNowIsOnDiskAtOnceAndTriedAgainUntilDelivered) {
  CapturedLog log;
  TempDir tmp;
  FakeChannels fake;
  fake.lineUp("wecom_app", {Outcome::FailedForNow, Outcome::Delivered});
  RetrySpool spool(SpoolDirectory(tmp / "spool"), quick(), fake.table);
  spool.start();
  spool.keep(alert("disk full", "ops"), {failedForNow("wecom_app")});
  EXPECT_EQ(files(tmp / "spool").size(), 1u) << "kept before keep returns";
  EXPECT_EQ(spool.pending(), 1u);

  ASSERT_TRUE(waitUntil([&] { return spool.pending() == 0; })) << log.text();
  EXPECT_TRUE(files(tmp / "spool").empty());
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& [name, a] : calls) {
    EXPECT_EQ(name, "wecom_app");
    EXPECT_EQ(a.content, "disk full");
    EXPECT_EQ(a.toUser, "ops") << "the recipient is part of the delivery";
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("wecom_app: failed for now, kept in the spool for retries"), std::string::npos) << text;
  EXPECT_LT(text.find("wecom_app: attempt 2 from the spool"),
            text.find("wecom_app: attempt 3 from the spool"))
      << text;
}

TEST(RetrySpool, RetriesOfOneChannelKeepTheOrderOfFirstAttempts) {
  CapturedLog log;
  TempDir tmp;
  FakeChannels fake;
  fake.answerFromNowOn(Outcome::FailedForNow);
  RetrySpool spool(SpoolDirectory(tmp / "spool"), quick(), fake.table);
  spool.start();
  for (const char* text : {"first", "second", "third"}) spool.keep(alert(text), {failedForNow("mail")});
  ASSERT_TRUE(waitUntil([&] { return fake.texts().size() >= 3; }));
  fake.answerFromNowOn(Outcome::Delivered);
  ASSERT_TRUE(waitUntil([&] { return spool.pending() == 0; })) << log.text();
  // Due together, they are tried in the order in which they came.
  const std::vector<std::string> texts = fake.texts();
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 3),
            (std::vector<std::string>{"first", "second", "third"}));
}

// A delivery that keeps failing holds no other of its channel back: each is
// tried on its own schedule.
TEST(RetrySpool, EachDeliveryIsTriedOnItsOwnSchedule) {
  for (const char* channel : {"mail", "wecom_app"}) {
    SCOPED_TRACE(channel);
    CapturedLog log;
    TempDir tmp;
    FakeChannels fake;
    fake.answerAlways("mailbox full", Outcome::FailedForNow);
    RetrySpool spool(SpoolDirectory(tmp / "spool"), quick(), fake.table);
    spool.start();
    spool.keep(alert("mailbox full"), {failedForNow(channel)});
    spool.keep(alert("greylisted once"), {failedForNow(channel)});
    ASSERT_TRUE(waitUntil([&] { return spool.pending() == 1; })) << log.text();
    EXPECT_EQ(log.text().find("given up"), std::string::npos) << log.text();
    const std::vector<std::string> texts = fake.texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "mailbox full") << "the older first";
    EXPECT_EQ(texts[1], "greylisted once");
    const std::vector<std::string> left = files(tmp / "spool");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(readFile(tmp / "spool/" + left[0]).find("mailbox full"), std::string::npos);
  }
}

TEST(RetrySpool, NothingIsKeptButFailedForNowOfARetriedChannel) {
  CapturedLog log;
  TempDir tmp;
  FakeChannels fake;
  RetrySpool spool(SpoolDirectory(tmp / "spool"), quick(), fake.table);
  spool.start();
  spool.keep(alert("x"), {{"feishu", {Outcome::Refused, "bad key"}},
                          {"dingtalk", {}},
                          {"alert_script", {Outcome::FailedForNow, "never run twice"}}});
  EXPECT_EQ(spool.pending(), 0u);
  EXPECT_FALSE(fs::exists(tmp / "spool")) << "nothing to keep creates nothing";
  EXPECT_TRUE(fake.texts().empty());
}

// The cap holds for each destination: one destination's storm gives up its
// own oldest deliveries, never another's, and each give-up is counted.
TEST(RetrySpool, FullSpoolGivesTheOldestOfItsDestinationUp) {
  CapturedLog log;
  TempDir tmp;
  FakeChannels fake;
  fake.answerFromNowOn(Outcome::FailedForNow);
  RetryPolicy policy = quick(300s);
  policy.maxPending = 3;
  RetrySpool spool(SpoolDirectory(tmp / "spool"), policy, fake.table);
  spool.start();
  spool.keep(alert("another team's"), {failedForNow("feishu")});
  for (int i = 0; i < 5; ++i) spool.keep(alert("alert " + std::to_string(i)), {failedForNow("mail")});
  EXPECT_EQ(spool.pending(), 4u);
  EXPECT_EQ(spool.pendingOf("feishu", ""), 1u);
  const std::string text = log.text();
  EXPECT_EQ(count(text, "given up"), 4u) << text;
  for (const char* line : {"mail: delivery given up after 1 attempt (the spool holds its most): alert 0",
                           "mail: delivery given up after 1 attempt (the spool holds its most): alert 1"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(count(text,
                  "mail: the spool holds its most for this destination (3 deliveries), 1 given up, the "
                  "oldest first"),
            2u)
      << text;
  std::vector<std::string> kept;
  for (const std::string& name : files(tmp / "spool")) kept.push_back(readFile(tmp / "spool/" + name));
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_NE(kept[0].find("another team's"), std::string::npos);
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(kept[i + 1].find("alert " + std::to_string(i + 2)), std::string::npos);
}

// A full robot destination merges its texts that wait untried into one
// message before it gives anything up; when they cannot merge, a text
// already tried goes before one that never was.
TEST(RetrySpool, FullRobotDestinationMergesItsHeldBackTextsFirst) {
  CapturedLog log;
  TempDir tmp;
  FakeChannels fake;
  fake.answerFromNowOn(Outcome::FailedForNow);
  RetryPolicy policy = quick(300s);
  policy.maxPending = 3;
  const auto exhausted = [&fake](RetrySpool& spool) {
    PacingByName pacing(spool.pacing(), fake.table);
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(pacing.begin("dingtalk")) << i;
      pacing.end("dingtalk");
    }
    ASSERT_FALSE(pacing.begin("dingtalk")) << "no allowance left: nothing is sent";
  };
  RetrySpool spool(SpoolDirectory(tmp / "spool"), policy, fake.table);
  spool.start();
  exhausted(spool);
  spool.keep(alert("tried"), {failedForNow("dingtalk")});
  for (int i = 0; i < 4; ++i)
    spool.keep(alert("held " + std::to_string(i)), {failedForNow("dingtalk", false)});
  // Full at held 2: held 0 and 1 merge; full at held 3: that message and
  // held 2 merge.
  EXPECT_EQ(spool.pending(), 3u);
  std::string text = log.text();
  EXPECT_EQ(text.find("given up"), std::string::npos) << text;
  EXPECT_EQ(count(text,
                  "dingtalk: the spool holds its most for this destination (3 deliveries), 2 waiting "
                  "texts merged into one message"),
            2u)
      << text;
  std::vector<std::string> kept;
  for (const std::string& name : files(tmp / "spool")) kept.push_back(readFile(tmp / "spool/" + name));
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_NE(kept[0].find("\"tried\""), std::string::npos) << kept[0];
  for (const char* held : {"held 0", "held 1", "held 2"})
    EXPECT_NE(kept[1].find(held), std::string::npos) << held;
  EXPECT_NE(kept[2].find("\"held 3\""), std::string::npos) << kept[2];

  // Texts too long to share a message: the tried one goes first, then the
  // oldest held back, each counted.
  policy.maxPending = 2;
  RetrySpool big(SpoolDirectory(tmp / "big"), policy, fake.table);
  big.start();
  exhausted(big);
  big.keep(alert("tried"), {failedForNow("dingtalk")});
  for (const char* name : {"A", "B", "C"})
    big.keep(alert(name + std::string(15000, 'x')), {failedForNow("dingtalk", false)});
  EXPECT_EQ(big.pending(), 2u);
  text = log.text();
  for (const std::string& line :
       {std::string("dingtalk: delivery given up after 1 attempt (the spool holds its most): tried"),
        "dingtalk: delivery given up after 0 attempts (the spool holds its most): A" + std::string(99, 'x')})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(count(text,
                  "dingtalk: the spool holds its most for this destination (2 deliveries), 1 given up, "
                  "the oldest first"),
            2u)
      << text;
  EXPECT_TRUE(fake.texts().empty()) << "nothing was sent";
}

// Two destinations with the same robot share its allowance.
TEST(RetrySpool, DestinationsOfOneRobotShareItsAllowance) {
  CapturedLog log;
  TempDir tmp;
  Settings s = twoDingtalkRobots();
  s.named["ddAccessToken.oncall"] = "main-token";
  ScopedSettings robots(s);
  FakeChannels fake;
  RetrySpool spool(SpoolDirectory(tmp / "spool"), quick(), fake.table);
  spool.start();
  PacingByName pacing(spool.pacing(), fake.table);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pacing.begin("dingtalk", i % 2 ? "oncall" : "")) << i;
    pacing.end("dingtalk", i % 2 ? "oncall" : "");
  }
  EXPECT_FALSE(pacing.begin("dingtalk")) << "20 in a minute for the robot";
  EXPECT_FALSE(pacing.begin("dingtalk", "oncall")) << "the same robot";
  EXPECT_TRUE(pacing.begin("dingtalk", "db")) << "another robot";
}

TEST(RetrySpool, UnwritableSpoolIsOneLineForTheAlertAndKeepsNothing) {
  CapturedLog log;
  TempDir tmp;
  std::ofstream(tmp / "spool") << "not a folder";
  FakeChannels fake;
  RetrySpool spool(SpoolDirectory(tmp / "spool"), quick(), fake.table);
  spool.start();
  const size_t before = log.text().size();
  spool.keep(alert("x"), {failedForNow("feishu"), {"dingtalk", {}}, failedForNow("mail")});
  EXPECT_EQ(spool.pending(), 0u);
  const std::string text = log.text().substr(before);
  EXPECT_EQ(
      count(text, "spool: cannot keep this alert for retries (feishu, mail), it is not retried: mkdir "), 1u)
      << text;
  EXPECT_EQ(count(text, "\n"), 1u) << text;
}

// Writes a record file as an earlier run of the service left it.
void leave(const SpoolDirectory& dir, const std::string& channel, const std::string& content,
           int64_t firstAttempt, uint64_t sequence, const std::string& destination = "",
           const std::string& warnLevel = "") {
  SpoolRecord r;
  r.channel = channel;
  r.destination = destination;
  r.warnLevel = warnLevel;
  r.content = content;
  r.attempts = 1;
  r.firstAttempt = firstAttempt;
  r.sequence = sequence;
  std::string err;
  ASSERT_TRUE(dir.write(r, &err)) << err;
}

TEST(RetrySpool, ARestartResumesEveryFileAndSetsTheUnusableAside) {
  CapturedLog log;
  TempDir tmp;
  const SpoolDirectory dir(tmp / "spool");
  {
    FakeChannels failing;
    failing.answerFromNowOn(Outcome::FailedForNow);
    RetrySpool first(dir, quick(300s), failing.table);
    first.start();
    first.keep(alert("survives", "ops"), {failedForNow("mail")});
  }  // the process ends with the delivery pending
  const int64_t now = epochMillis();
  leave(dir, "wecom_robot", "its channel is off now", now, 100);
  leave(dir, "feishu", "too old", now - 2 * 3600 * 1000, 101);
  std::ofstream(tmp / "spool/junk.json") << "{\"version\":1,";
  std::ofstream(tmp / "spool/1765000000000-000001-nothing.json")
      << R"({"version":1,"channel":"nothing","content":"x","toUser":"","attempts":1,"firstAttempt":1765000000000,"sequence":1})";

  FakeChannels fake({"wecom_robot"});
  RetrySpool second(dir, quick(), fake.table);
  second.start();
  ASSERT_TRUE(waitUntil([&] { return second.pending() == 0; })) << log.text();
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "mail");
  EXPECT_EQ(calls[0].second.content, "survives");
  EXPECT_EQ(calls[0].second.toUser, "ops");
  EXPECT_TRUE(files(tmp / "spool").empty());
  EXPECT_EQ(files(tmp / "spool/bad"),
            (std::vector<std::string>{"1765000000000-000001-nothing.json", "junk.json"}));
  const std::string text = log.text();
  EXPECT_NE(text.find("spool: junk.json cannot be used (not a JSON document), moved to " + tmp / "spool/bad"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("spool: 1 pending deliveries of wecom_robot set aside in " + tmp / "spool/orphaned" +
                      ": its destination is gone; move them back into " + tmp / "spool" + " to send them"),
            std::string::npos)
      << text;
  EXPECT_EQ(files(tmp / "spool/orphaned").size(), 1u);
  EXPECT_NE(text.find("feishu: delivery given up after 1 attempt (retryMinutes have passed): too old"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("mail: attempt 2 from the spool"), std::string::npos) << text;
}

TEST(RetrySpool, WaitingRobotTextsGoOutMergedOldestFirst) {
  CapturedLog log;
  TempDir tmp;
  const SpoolDirectory dir(tmp / "spool");
  const int64_t now = epochMillis();
  for (int i = 0; i < 5; ++i) leave(dir, "dingtalk", "host-" + std::to_string(i) + " down", now, 10 - i);
  FakeChannels fake;
  RetrySpool spool(dir, quick(), fake.table);
  spool.start();
  ASSERT_TRUE(waitUntil([&] { return spool.pending() == 0; })) << log.text();
  EXPECT_EQ(fake.texts(),
            std::vector<std::string>{
                "[5 alerts]\nhost-4 down\n\nhost-3 down\n\nhost-2 down\n\nhost-1 down\n\nhost-0 down"});
  EXPECT_NE(log.text().find("dingtalk: attempt 2 from the spool, 5 alerts in one message"),
            std::string::npos);
}

TEST(RetrySpool, HeldBackRobotWaitsForItsAllowance) {
  CapturedLog log;
  TempDir tmp;
  FakeChannels fake;
  RetrySpool spool(SpoolDirectory(tmp / "spool"), quick(), fake.table);
  spool.start();
  PacingByName pacing(spool.pacing(), fake.table);
  EXPECT_TRUE(pacing.begin("mail")) << "e-mail is not paced";
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pacing.begin("dingtalk")) << i;
    pacing.end("dingtalk");
  }
  EXPECT_FALSE(pacing.begin("dingtalk")) << "20 in a minute";
  EXPECT_TRUE(pacing.begin("feishu")) << "each robot has its own allowance";
  pacing.end("feishu");
  // The held text is due at once; the witness, kept after it, 1 s later.
  spool.keep(alert("held"), {failedForNow("dingtalk", false)});
  spool.keep(alert("witness"), {failedForNow("mail")});
  EXPECT_NE(log.text().find(
                "dingtalk: rate limit reached, the alert waits in the spool for the robot's next message"),
            std::string::npos)
      << log.text();
  ASSERT_TRUE(waitUntil([&] { return spool.pending() == 1; })) << log.text();
  EXPECT_EQ(fake.texts(), std::vector<std::string>{"witness"}) << "no send before the allowance";
}

TEST(RetrySpool, DeliveryIsGivenUpWhenRetryMinutesHavePassed) {
  CapturedLog log;
  TempDir tmp;
  const SpoolDirectory dir(tmp / "spool");
  RetryPolicy policy = quick();
  policy.retryFor = 1min;
  leave(dir, "mail", "hopeless", epochMillis() - 57'000, 1);
  FakeChannels fake;
  fake.answerFromNowOn(Outcome::FailedForNow);
  RetrySpool spool(dir, policy, fake.table);
  spool.start();
  ASSERT_TRUE(waitUntil([&] { return spool.pending() == 0; })) << log.text();
  EXPECT_GE(fake.texts().size(), 1u);
  EXPECT_TRUE(files(tmp / "spool").empty());
  const std::string text = log.text();
  const std::string line = "mail: delivery given up after " + std::to_string(fake.texts().size() + 1) +
                           " attempts (retryMinutes have passed): hopeless";
  EXPECT_NE(text.find(line), std::string::npos) << text;
}

// A reload's retry settings reach the deliveries already waiting: a
// shorter retryMinutes gives up one whose time has now run out, at once
// rather than after its long back-off.
TEST(RetrySpool, ARetryPolicyOfAReloadAppliesToTheWaitingDeliveries) {
  CapturedLog log;
  TempDir tmp;
  FakeChannels fake;
  fake.answerFromNowOn(Outcome::FailedForNow);
  RetryPolicy policy = quick(600s);
  RetrySpool spool(SpoolDirectory(tmp / "spool"), policy, fake.table);
  spool.start();
  spool.keep(alert("waits"), {failedForNow("mail")});
  ASSERT_EQ(spool.pending(), 1u);
  policy.retryFor = 0min;
  spool.setPolicy(policy);
  ASSERT_TRUE(waitUntil([&] { return spool.pending() == 0; })) << log.text();
  EXPECT_NE(log.text().find("mail: delivery given up after 1 attempt (retryMinutes have passed): waits"),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(fake.texts().empty()) << "not tried again: its time ran out";
}

// The log's day file read through a descriptor opened beforehand, to watch
// while the process has none to spare.
class OpenLog {
 public:
  explicit OpenLog(const CapturedLog& log) {
    logLine("test: the log is watched");
    for (const auto& e : fs::directory_iterator(log.dir()))
      if (e.path().extension() == ".log") fd_ = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
  }
  OpenLog(const OpenLog&) = delete;
  OpenLog& operator=(const OpenLog&) = delete;
  ~OpenLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool waitFor(const std::string& needle) const {
    return waitUntil([&] {
      std::string text(1 << 20, '\0');
      const ssize_t n = ::pread(fd_, text.data(), text.size(), 0);
      return n > 0 && text.substr(0, static_cast<size_t>(n)).find(needle) != std::string::npos;
    });
  }

 private:
  int fd_ = -1;
};

TEST(RetrySpool, AFileThatCannotBeReadForNowKeepsItsDelivery) {
  CapturedLog log;
  TempDir tmp;
  FakeChannels fake;
  fake.answerFromNowOn(Outcome::FailedForNow);
  RetrySpool spool(SpoolDirectory(tmp / "spool"), quick(), fake.table);
  spool.start();
  spool.keep(alert("disk full", "ops"), {failedForNow("wecom_app")});
  const std::vector<std::string> kept = files(tmp / "spool");
  ASSERT_EQ(kept.size(), 1u);
  {
    OpenLog watched(log);
    NoFreeDescriptors none;
    ASSERT_TRUE(watched.waitFor(kept[0] + " cannot be read"));
  }
  fake.answerFromNowOn(Outcome::Delivered);
  ASSERT_TRUE(waitUntil([&] { return spool.pending() == 0 && files(tmp / "spool").empty(); })) << log.text();
  const auto calls = fake.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().second.content, "disk full");
  EXPECT_EQ(calls.back().second.toUser, "ops");
  EXPECT_FALSE(fs::exists(tmp / "spool/bad"));
  const std::string text = log.text();
  EXPECT_NE(text.find("spool: " + kept[0] + " cannot be read for now (open " + tmp / "spool/" + kept[0] +
                      ": Too many open files), it is tried again later"),
            std::string::npos)
      << text;
}

TEST(RetrySpool, AWallClockStepMovesNeitherPacingNorRetryWaits) {
  for (const int64_t step : {-600'000, 600'000}) {
    SCOPED_TRACE("the wall clock stepped by " + std::to_string(step) + " ms");
    CapturedLog log;
    TempDir tmp;
    FakeChannels fake;
    std::atomic<int64_t> offset{0};
    RetrySpool spool(SpoolDirectory(tmp / "spool"), quick(), fake.table,
                     [&offset] { return epochMillis() + offset.load(); });
    spool.start();
    PacingByName pacing(spool.pacing(), fake.table);
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(pacing.begin("dingtalk")) << i;
      pacing.end("dingtalk");
    }
    spool.keep(alert("witness"), {failedForNow("mail")});
    offset = step;
    EXPECT_FALSE(pacing.begin("dingtalk")) << "20 in the last minute";
    ASSERT_TRUE(waitUntil([&] { return spool.pending() == 0; })) << "the retry waits its 1 s\n" << log.text();
    EXPECT_EQ(fake.texts(), std::vector<std::string>{"witness"});
  }
}

// While the spool cannot be written for a want that passes, a delivery
// that failed for now is kept in memory, and written once it can be.
TEST(RetrySpool, DeliveryThatCannotBeWrittenForNowIsKeptInMemory) {
  CapturedLog log;
  TempDir tmp;
  FakeChannels fake;
  fake.answerFromNowOn(Outcome::FailedForNow);
  RetrySpool spool(SpoolDirectory(tmp / "spool"), quick(), fake.table);
  spool.start();
  {
    NoFreeDescriptors none;
    spool.keep(alert("disk full", "ops"), {failedForNow("mail"), failedForNow("wecom_robot", false)});
    EXPECT_EQ(spool.pending(), 2u);
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("mail: failed for now, the spool cannot be written (open " + tmp / "spool/.tmp-"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("wecom_robot: rate limit reached, the spool cannot be written (open "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Too many open files), kept in memory for retries; a restart loses it"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Too many open files), the alert waits in memory for the robot's next message; a "
                      "restart loses it"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("not retried"), std::string::npos) << text;
  // The failed attempts write them to the spool.
  ASSERT_TRUE(waitUntil([&] { return files(tmp / "spool").size() == 2; })) << log.text();
  ASSERT_TRUE(log.waitFor("kept in memory is in the spool now"));
  fake.answerFromNowOn(Outcome::Delivered);
  ASSERT_TRUE(waitUntil([&] { return spool.pending() == 0 && files(tmp / "spool").empty(); })) << log.text();
  for (const auto& [name, a] : fake.calls()) {
    EXPECT_EQ(a.content, "disk full");
    EXPECT_EQ(a.toUser, name == "mail" ? "ops" : "") << name;
  }
}

// While the service stops, a delivery that can only be held in memory is
// still kept, but keep() tells its caller that it is not kept for good;
// the stop writes what memory holds once more, or names what it cannot.
TEST(RetrySpool, AtTheStopWhatMemoryHoldsIsWrittenOnceMoreOrNamed) {
  for (const bool descriptorsBack : {true, false}) {
    SCOPED_TRACE(descriptorsBack ? "descriptors back at the stop" : "still none at the stop");
    CapturedLog log;
    TempDir tmp;
    FakeChannels fake;
    RetrySpool spool(SpoolDirectory(tmp / "spool"), quick(600s), fake.table);
    spool.start();
    {
      NoFreeDescriptors none;
      EXPECT_TRUE(spool.keep(alert("before the stop"), {failedForNow("mail")}));
    }
    spool.stop();
    EXPECT_TRUE(spool.keep(alert("on disk"), {failedForNow("mail")}));
    {
      NoFreeDescriptors none;
      EXPECT_FALSE(
          spool.keep(alert("during the stop"), {failedForNow("mail"), failedForNow("wecom_robot", false)}));
      EXPECT_EQ(spool.pending(), 4u);
      if (!descriptorsBack) spool.finishStop(std::chrono::steady_clock::now() + 10s);
    }
    if (descriptorsBack) spool.finishStop(std::chrono::steady_clock::now() + 10s);
    const std::string text = log.text();
    EXPECT_NE(text.find("wecom_robot: not called as the service stops, the spool cannot be written (open "),
              std::string::npos)
        << text;
    if (descriptorsBack) {
      EXPECT_EQ(files(tmp / "spool").size(), 4u);
      EXPECT_NE(
          text.find("spool: at the stop, 3 deliveries kept in memory are written to the spool for the next "
                    "start"),
          std::string::npos)
          << text;
    } else {
      EXPECT_EQ(files(tmp / "spool").size(), 1u);
      EXPECT_NE(
          text.find("spool: at the stop, 3 deliveries kept in memory cannot be written to the spool and are "
                    "lost (wecom_robot, mail): open "),
          std::string::npos)
          << text;
    }
    EXPECT_TRUE(fake.texts().empty());
  }
}

// Held back by pacing, a text is kept in memory when the spool cannot be
// written at all; it has its attempt, but is not retried from memory alone.
TEST(RetrySpool, HeldBackRobotTextIsNeverDroppedUntried) {
  CapturedLog log;
  TempDir tmp;
  std::ofstream(tmp / "spool") << "not a folder";
  FakeChannels fake;
  fake.lineUp("feishu", {Outcome::FailedForNow});
  RetryPolicy policy = quick();
  policy.maxMemoryBytes = 16;
  RetrySpool spool(SpoolDirectory(tmp / "spool"), policy, fake.table);
  spool.start();
  PacingByName pacing(spool.pacing(), fake.table);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pacing.begin("feishu")) << i;
    pacing.end("feishu");
  }
  ASSERT_FALSE(pacing.begin("feishu")) << "5 in a second";
  spool.keep(alert("held"), {failedForNow("feishu", false)});
  spool.keep(alert("beyond the memory's share"), {failedForNow("feishu", false)});
  ASSERT_TRUE(log.waitFor("feishu: delivery given up after 1 attempt (the spool cannot be written: mkdir "))
      << log.text();
  EXPECT_TRUE(waitUntil([&] { return spool.pending() == 0; }));
  EXPECT_EQ(fake.texts(), std::vector<std::string>{"held"});
  const std::string text = log.text();
  EXPECT_NE(text.find("feishu: rate limit reached, the spool cannot be written (mkdir " + tmp / "spool" +
                      ": Not a directory), the alert waits in memory for the robot's next message"),
            std::string::npos)
      << text;
  const std::vector<std::string> notKept =
      log.linesWith("spool: cannot keep this alert for retries (feishu)");
  ASSERT_EQ(notKept.size(), 1u) << text;
  EXPECT_NE(notKept[0].find("it is not retried: mkdir "), std::string::npos) << notKept[0];
  EXPECT_NE(notKept[0].find("; the texts kept in memory take their most"), std::string::npos) << notKept[0];
  EXPECT_EQ(readFile(tmp / "spool"), "not a folder");
}

TEST(RetrySpool, FileInPlaceIsKeptWhenItsFolderCannotBeFlushed) {
  CapturedLog log;
  TempDir tmp;
  fs::create_directory(tmp / "spool");
  std::atomic<int> failures{1};
  const SpoolDirectory dir(tmp / "spool", [&failures](const std::string& path, std::string* err) {
    if (failures.fetch_sub(1) <= 0) return true;
    *err = "fsync " + path + ": Input/output error";
    return false;
  });
  FakeChannels fake;
  fake.lineUp("mail", {Outcome::FailedForNow});
  RetrySpool spool(dir, quick(), fake.table);
  spool.start();
  spool.keep(alert("disk full"), {failedForNow("mail")});
  const std::vector<std::string> kept = files(tmp / "spool");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(spool.pending(), 1u);
  ASSERT_TRUE(waitUntil([&] { return spool.pending() == 0 && files(tmp / "spool").empty(); })) << log.text();
  EXPECT_EQ(fake.texts(), (std::vector<std::string>{"disk full", "disk full"}));
  const std::string text = log.text();
  EXPECT_NE(text.find("mail: failed for now, kept in the spool for retries"), std::string::npos) << text;
  EXPECT_NE(text.find("spool: " + kept[0] + " is kept, but the folder could not be flushed: fsync " +
                      tmp / "spool" + ": Input/output error"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("not retried"), std::string::npos) << text;
}

// Two robots of one kind are retried apart: the named one's deliveries are
// written under its name, resume after a restart in its own lane, and go
// out merged with its own settings while the default one keeps failing.
TEST(RetrySpool, ANamedRobotIsRetriedAndMergedInItsOwnLaneAcrossARestart) {
  CapturedLog log;
  TempDir tmp;
  ScopedSettings robots(twoDingtalkRobots());
  const SpoolDirectory dir(tmp / "spool");
  {
    FakeChannels untouched;
    RetrySpool first(dir, quick(300s), untouched.table);
    first.start();
    first.keep(alert("main down"), {failedForNow("dingtalk")});
    first.keep(alert("db down"), {failedForNow("dingtalk", true, "db")});
    first.keep(alert("db slow"), {failedForNow("dingtalk", true, "db")});
    EXPECT_TRUE(untouched.texts().empty());
  }  // the process ends with the three pending
  const std::vector<std::string> kept = files(tmp / "spool");
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_TRUE(kept[0].ends_with("-dingtalk.json")) << kept[0];
  EXPECT_TRUE(kept[1].ends_with("-dingtalk.db.json")) << kept[1];
  EXPECT_TRUE(kept[2].ends_with("-dingtalk.db.json")) << kept[2];

  FakeChannels fake;
  fake.answerAlways("main down", Outcome::FailedForNow);
  RetrySpool second(dir, quick(), fake.table);
  second.start();
  ASSERT_TRUE(waitUntil([&] {
    return second.pending() == 1 && !fake.sentWith("db-token").empty() &&
           !fake.sentWith("main-token").empty();
  })) << log.text();
  EXPECT_EQ(contents(fake.sentWith("db-token")), std::vector<std::string>{"[2 alerts]\ndb down\n\ndb slow"})
      << "merged in the named robot's lane alone";
  for (const std::string& text : contents(fake.sentWith("main-token"))) EXPECT_EQ(text, "main down");
  // The default's file is rewritten after each of its attempts, so one
  // may be caught while its new version is still under a temporary name.
  EXPECT_TRUE(waitUntil([&] { return files(tmp / "spool") == std::vector<std::string>{kept[0]}; }))
      << "the default's delivery waits on";
  const std::string text = log.text();
  EXPECT_NE(text.find("[db] dingtalk: attempt 2 from the spool, 2 alerts in one message"), std::string::npos)
      << text;
  EXPECT_NE(text.find(": dingtalk: attempt 2 from the spool\n"), std::string::npos) << text;
}

TEST(RetrySpool, EachRobotOfAKindHasItsOwnAllowance) {
  CapturedLog log;
  TempDir tmp;
  ScopedSettings robots(twoDingtalkRobots());
  FakeChannels fake;
  RetrySpool spool(SpoolDirectory(tmp / "spool"), quick(), fake.table);
  spool.start();
  PacingByName pacing(spool.pacing(), fake.table);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pacing.begin("dingtalk")) << i;
    pacing.end("dingtalk");
  }
  EXPECT_FALSE(pacing.begin("dingtalk")) << "20 in a minute";
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pacing.begin("dingtalk", "db"))
        << i << ": the default's sends leave the named one's allowance";
    pacing.end("dingtalk", "db");
  }
  EXPECT_FALSE(pacing.begin("dingtalk", "db")) << "its own 20 in a minute";
  spool.keep(alert("held"), {failedForNow("dingtalk", false, "db")});
  EXPECT_NE(
      log.text().find(
          "[db] dingtalk: rate limit reached, the alert waits in the spool for the robot's next message"),
      std::string::npos)
      << log.text();
  const std::vector<std::string> kept = files(tmp / "spool");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].ends_with("-dingtalk.db.json")) << kept[0];
}

// A file left for a destination that the settings no longer hold, of its
// name or of its kind under that name, is set aside at start, with one line
// for each destination; one whose destination is still there is sent with
// that destination's settings.
TEST(RetrySpool, ADeliveryOfANamedDestinationThatIsGoneIsSetAsideAtStart) {
  CapturedLog log;
  TempDir tmp;
  ScopedSettings robots(twoDingtalkRobots());
  const SpoolDirectory dir(tmp / "spool");
  const int64_t now = epochMillis();
  leave(dir, "dingtalk", "for a robot renamed since", now, 1, "gone");
  leave(dir, "dingtalk", "another for it", now, 2, "gone");
  leave(dir, "feishu", "for a kind the name no longer has", now, 3, "db");
  leave(dir, "dingtalk", "for the robot still there", now, 4, "db");
  FakeChannels fake;
  RetrySpool spool(dir, quick(), fake.table);
  spool.start();
  ASSERT_TRUE(waitUntil([&] { return spool.pending() == 0; })) << log.text();
  EXPECT_EQ(contents(fake.sentWith("db-token")), std::vector<std::string>{"for the robot still there"});
  EXPECT_EQ(fake.texts().size(), 1u);
  EXPECT_TRUE(files(tmp / "spool").empty());
  const std::vector<std::string> aside = files(tmp / "spool/orphaned");
  ASSERT_EQ(aside.size(), 3u);
  EXPECT_TRUE(aside[0].ends_with("-dingtalk.gone.json")) << aside[0];
  EXPECT_TRUE(aside[2].ends_with("-feishu.db.json")) << aside[2];
  EXPECT_FALSE(fs::exists(tmp / "spool/bad")) << "the files are sound";
  const std::string text = log.text();
  EXPECT_EQ(text.find("given up"), std::string::npos) << text;
  for (const std::string& label : {"[gone] dingtalk", "[db] feishu"}) {
    const std::string line = " pending deliveries of " + label + " set aside in " + tmp / "spool/orphaned";
    EXPECT_EQ(count(text, line), 1u) << line << "\n" << text;
  }
  EXPECT_NE(text.find("spool: 2 pending deliveries of [gone] dingtalk set aside"), std::string::npos) << text;

  // Moved back once the destination is there again, it is sent.
  Settings renamedBack = twoDingtalkRobots();
  renamedBack.named["ddAccessToken.gone"] = "gone-token";
  ScopedSettings back(renamedBack);
  for (const std::string& name : {aside[0], aside[1]})
    fs::rename(tmp / "spool/orphaned/" + name, tmp / "spool/" + name);
  RetrySpool again(dir, quick(), fake.table);
  again.start();
  ASSERT_TRUE(waitUntil([&] { return fake.sentWith("gone-token").size() == 1; })) << log.text();
  EXPECT_EQ(contents(fake.sentWith("gone-token")),
            std::vector<std::string>{"[2 alerts]\nfor a robot renamed since\n\nanother for it"});
}

// After a reload the lanes follow the new destinations: a changed token
// goes with the next attempt, a new robot gets a lane of its own, and the
// files of a robot that is gone are set aside for the operator, with one
// line; a failure for it after the reload is not kept.
TEST(RetrySpool, LanesFollowTheDestinationsOfAReload) {
  CapturedLog log;
  TempDir tmp;
  ScopedSettings robots(twoDingtalkRobots());
  FakeChannels fake;
  fake.answerFromNowOn(Outcome::FailedForNow);
  RetrySpool spool(SpoolDirectory(tmp / "spool"), quick(), fake.table);
  spool.start();
  spool.keep(alert("main down"), {failedForNow("dingtalk")});
  spool.keep(alert("db down"), {failedForNow("dingtalk", true, "db")});
  Settings next;
  next.ddAccessToken = "new-main-token";
  next.named["ddAccessToken.ops"] = "ops-token";
  spool.follow(next);
  const std::string aside = "spool: 1 pending deliveries of [db] dingtalk set aside in " +
                            tmp / "spool/orphaned" + ": its destination is gone after the reload";
  ASSERT_TRUE(log.waitFor(aside)) << log.text();
  spool.keep(alert("ops down"), {failedForNow("dingtalk", true, "ops")});
  spool.keep(alert("db late"), {failedForNow("dingtalk", true, "db")});
  fake.answerFromNowOn(Outcome::Delivered);
  ASSERT_TRUE(waitUntil([&] { return spool.pending() == 0; })) << log.text();
  EXPECT_EQ(contents(fake.sentWith("new-main-token")), std::vector<std::string>{"main down"});
  EXPECT_EQ(contents(fake.sentWith("ops-token")), std::vector<std::string>{"ops down"});
  EXPECT_TRUE(files(tmp / "spool").empty());
  EXPECT_EQ(files(tmp / "spool/orphaned").size(), 1u);
  const std::string text = log.text();
  EXPECT_EQ(count(text, aside), 1u) << text;
  EXPECT_EQ(text.find("given up"), std::string::npos) << text;
  EXPECT_NE(
      text.find("[db] dingtalk: failed for now, not kept for retries: its destination is gone after the "
                "reload"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("[ops] dingtalk: failed for now, kept in the spool for retries"), std::string::npos)
      << text;
}

// The alert's level is kept only for a destination whose mentions depend
// on it; a named destination does not take the default's mentionLevels.
TEST(RetrySpool, TheLevelIsKeptForADestinationThatMentionsAtSomeLevels) {
  CapturedLog log;
  TempDir tmp;
  Settings s = twoDingtalkRobots();
  s.mentionLevels = "4";
  s.named["mentionLevels.db"] = "3";
  s.named["ddAccessToken.ops"] = "ops-token";
  ScopedSettings robots(s);
  FakeChannels fake;
  RetrySpool spool(SpoolDirectory(tmp / "spool"), quick(300s), fake.table);
  spool.start();
  ResDataSlice a = alert("disk full");
  a.warnLevel = "2";
  spool.keep(a, {failedForNow("dingtalk"), failedForNow("dingtalk", true, "db"),
                 failedForNow("dingtalk", true, "ops")});
  std::map<std::string, std::string> levels;  // destination -> warnLevel of its record
  for (const std::string& name : files(tmp / "spool")) {
    SpoolRecord r;
    std::string err;
    ASSERT_TRUE(decodeSpoolRecord(readFile(tmp / "spool/" + name), &r, &err)) << name << ": " << err;
    levels[r.destination] = r.warnLevel;
  }
  EXPECT_EQ(levels, (std::map<std::string, std::string>{{"", "2"}, {"db", "2"}, {"ops", ""}}));
}

// Merged texts mention people when one of them is at a level that does:
// the message goes with the first such level, else with the first level.
TEST(RetrySpool, AMergedMessageTakesTheFirstLevelThatMentions) {
  struct Case {
    std::vector<std::string> levels;  // of the waiting texts, oldest first
    std::string sent;
  };
  const Case cases[] = {
      {{"1", "3", "4"}, "3"},
      {{"4", "1"}, "4"},
      {{"1", "2"}, "1"},
      {{" 3 ", "1"}, " 3 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.levels));
    CapturedLog log;
    TempDir tmp;
    Settings s = twoDingtalkRobots();
    s.named["mentionLevels.db"] = "3,4";
    ScopedSettings robots(s);
    const SpoolDirectory dir(tmp / "spool");
    const int64_t now = epochMillis();
    for (size_t i = 0; i < c.levels.size(); ++i)
      leave(dir, "dingtalk", "alert " + std::to_string(i), now, i + 1, "db", c.levels[i]);
    FakeChannels fake;
    RetrySpool spool(dir, quick(), fake.table);
    spool.start();
    ASSERT_TRUE(waitUntil([&] { return spool.pending() == 0; })) << log.text();
    const std::vector<ResDataSlice> sent = fake.sentWith("db-token");
    ASSERT_EQ(sent.size(), 1u) << "one merged message";
    EXPECT_EQ(sent[0].warnLevel, c.sent);
  }
}

// The recent alerts follow each delivery of the spool: kept after a failed
// first attempt it is pending a retry; its retries, a merged message's for
// every alert in it, and a give-up update the entry of its alert.
std::optional<HistoryDelivery> historyOf(const AlertHistory& history, const std::string& id,
                                         const std::string& kind) {
  for (const HistoryEntry& e : history.newest(AlertHistory::kCapacity))
    if (e.id == id)
      for (const HistoryDelivery& d : e.deliveries)
        if (d.kind == kind) return d;
  return std::nullopt;
}

std::string outcomeIn(const AlertHistory& history, const std::string& id, const std::string& kind) {
  const std::optional<HistoryDelivery> d = historyOf(history, id, kind);
  return d ? std::string(historyOutcomeName(d->outcome)) + " after " + std::to_string(d->attempts) : "none";
}

TEST(RetrySpool, RetriesUpdateTheEntryOfTheirAlert) {
  CapturedLog log;
  TempDir tmp;
  FakeChannels fake;
  fake.lineUp("wecom_app", {Outcome::FailedForNow, Outcome::Delivered});
  AlertHistory history;
  RetrySpool spool(SpoolDirectory(tmp / "spool"), quick(), fake.table, epochMillis, history);
  spool.start();
  const std::string id = history.add(alert("disk full"));
  const std::string bystander = history.add(alert("other"));
  spool.keep(alert("disk full"), {failedForNow("wecom_app")}, id);
  EXPECT_EQ(outcomeIn(history, id, "wecom_app"), "pending_retry after 1");
  EXPECT_NE(readFile(tmp / "spool/" + files(tmp / "spool").at(0)).find("\"historyId\":\"" + id + "\""),
            std::string::npos);
  ASSERT_TRUE(waitUntil([&] { return spool.pending() == 0; })) << log.text();
  EXPECT_EQ(outcomeIn(history, id, "wecom_app"), "delivered after 3");
  EXPECT_EQ(outcomeIn(history, bystander, "wecom_app"), "none");
}

TEST(RetrySpool, AMergedRetryUpdatesEveryAlertOfItsMessage) {
  CapturedLog log;
  TempDir tmp;
  const SpoolDirectory dir(tmp / "spool");
  AlertHistory history;
  std::vector<std::string> ids;
  const int64_t now = epochMillis();
  for (int i = 0; i < 3; ++i) {
    ids.push_back(history.add(alert("host-" + std::to_string(i) + " down")));
    SpoolRecord r;
    r.channel = "dingtalk";
    r.content = "host-" + std::to_string(i) + " down";
    r.attempts = 1;
    r.firstAttempt = now;
    r.sequence = static_cast<uint64_t>(i + 1);
    r.historyId = ids.back();
    std::string err;
    ASSERT_TRUE(dir.write(r, &err)) << err;
  }
  FakeChannels fake;
  RetrySpool spool(dir, quick(), fake.table, epochMillis, history);
  spool.start();
  ASSERT_TRUE(waitUntil([&] { return spool.pending() == 0; })) << log.text();
  ASSERT_EQ(fake.texts().size(), 1u) << "one message";
  for (const std::string& id : ids) EXPECT_EQ(outcomeIn(history, id, "dingtalk"), "delivered after 2") << id;
}

TEST(RetrySpool, AGiveUpAndARefusalShowInTheEntries) {
  CapturedLog log;
  TempDir tmp;
  FakeChannels fake;
  fake.answerFromNowOn(Outcome::Refused);
  RetryPolicy policy = quick(300s);
  policy.maxPending = 1;
  AlertHistory history;
  RetrySpool spool(SpoolDirectory(tmp / "spool"), policy, fake.table, epochMillis, history);
  spool.start();
  const std::string oldest = history.add(alert("oldest"));
  const std::string newer = history.add(alert("newer"));
  spool.keep(alert("oldest"), {failedForNow("mail")}, oldest);
  // The second kept gives the first up; not called, it is tried at once.
  spool.keep(alert("newer"), {failedForNow("mail", false)}, newer);
  EXPECT_EQ(outcomeIn(history, oldest, "mail"), "given_up after 1");
  EXPECT_EQ(historyOf(history, oldest, "mail")->reason, "the spool holds its most");
  ASSERT_TRUE(waitUntil([&] { return spool.pending() == 0; })) << log.text();
  EXPECT_EQ(outcomeIn(history, newer, "mail"), "refused after 1");
  EXPECT_EQ(historyOf(history, newer, "mail")->reason, "stand-in");
}

// A delivery kept with a hold has no attempt before it ends, though a
// hand-over takes it; each delivery with an id that leaves is heard, with
// how it left.
TEST(RetrySpool, AHeldDeliveryWaitsForItsHoldAndEachDepartureIsHeard) {
  CapturedLog log;
  TempDir tmp;
  FakeChannels fake;
  fake.answerAlways("refused", Outcome::Refused);
  RetrySpool spool(SpoolDirectory(tmp / "spool"), quick(), fake.table);
  spool.giveDeliveryIds();
  std::mutex mutex;
  std::map<std::string, RetrySpool::Left> left;
  spool.onLeave([&](const std::string& id, RetrySpool::Left how) {
    std::lock_guard<std::mutex> lock(mutex);
    left[id] = how;
  });
  auto heard = [&](const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    return left.count(id) ? std::optional<RetrySpool::Left>(left[id]) : std::nullopt;
  };
  const std::string held = newDeliveryId(), free = newDeliveryId(), refused = newDeliveryId();
  spool.start();
  // Both are due after the same first wait; the older goes first unless held.
  spool.keep(alert("held"), {failedForNow("wecom_app")}, {}, {held}, steadyMillis() + 600'000);
  spool.keep(alert("free"), {failedForNow("wecom_app")}, {}, {free});
  ASSERT_TRUE(waitUntil([&] { return heard(free).has_value(); })) << log.text();
  EXPECT_EQ(heard(free), RetrySpool::Left::Delivered);
  EXPECT_EQ(fake.texts(), std::vector<std::string>{"free"});
  EXPECT_EQ(spool.pending(), 1u);

  std::vector<std::string> handed;
  EXPECT_EQ(spool.handOver([&](const std::vector<SpoolRecord>& records) {
    for (const SpoolRecord& r : records) handed.push_back(r.id);
    return true;
  }),
            1u);
  EXPECT_EQ(handed, std::vector<std::string>{held});
  EXPECT_EQ(heard(held), RetrySpool::Left::HandedOver);

  // Once its hold has passed, a held delivery is tried as any other.
  spool.keep(alert("refused"), {failedForNow("wecom_app")}, {}, {refused}, steadyMillis() + 1500);
  ASSERT_TRUE(waitUntil([&] { return heard(refused).has_value(); })) << log.text();
  EXPECT_EQ(heard(refused), RetrySpool::Left::Refused);
  EXPECT_EQ(fake.texts(), (std::vector<std::string>{"free", "refused"}));
  EXPECT_TRUE(files(tmp / "spool").empty());
}

}  // namespace
