/*
 * Calls checkServerActive against loopback HTTP peers and against addresses that cannot be
 * reached, then looks at the log lines, the recorded channel calls and the marker in the cache.
 * The fixture hands everything in through WatchSeams: recording copies of the channels, markers
 * kept in an ExpiringCache, and a cache clock that is moved by hand. A probe that gets a reply
 * logs a start and a done line; one that fails logs a start and an error line, and sends the
 * outage text unless the "warnMsg" marker is still live. The recording channels read that same
 * cache, which is how a test sees that the marker was stored before the sending began.
 */
#include "watch/server_watch.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "channels/channel_table.h"
#include "core/settings.h"
#include "http_peer.h"
#include "test_support.h"
#include "watch/expiring_cache.h"
#include "watch/outage_markers.h"

using namespace std::chrono;

namespace {

// ---- Peers ----------------------------------------------------------------

PeerReply answerWithStatus(int status) {
  return PeerReply{status, "<html>login</html>", {}, PeerReply::Mode::Answer};
}

std::string refusedUrl() { return "http://127.0.0.1:" + std::to_string(closedPort()); }

// Method and target are joined into one string, so a single vector comparison checks the number,
// the order and the exact path of the requests.
std::vector<std::string> requestLines(const HttpPeer& peer) {
  std::vector<std::string> lines;
  for (const PeerRequest& r : peer.requests()) lines.push_back(r.method + " " + r.target);
  return lines;
}

// ---- The check ------------------------------------------------------------

// Channels that record each call ("channel|text|recipient") and whether
// the marker was already stored when they ran; every one is switched on.
struct RecordingChannels {
  std::vector<std::string> calls;
  std::vector<bool> markerSet;
  ExpiringCache* cache = nullptr;
  std::string throwIn;  // the channel that raises an error, if any
  ChannelTable table;

  // Each real Channel is copied and only its send is replaced, so the other fields and the order
  // of the table stay as in channelTable(). The lambdas hold `this`, so the object must stay in
  // place: entries in a copied or moved table would still record into the old one.
  explicit RecordingChannels(ExpiringCache& c) : cache(&c) {
    for (const Channel& real : channelTable()) {
      std::string name(real.name);
      Channel recording = real;
      recording.send = [this, name](const Settings&, const ResDataSlice& a, HttpClient&) {
        record(name, a);
        return Delivery{};
      };
      table.push_back(recording);
    }
  }
  void record(const std::string& channel, const ResDataSlice& alert) {
    std::string rest = channel == "mail" ? alert.toUser + "|" + currentSettings()->httpProxyUrl : "";
    calls.push_back(channel + "|" + alert.content + "|" + rest);
    markerSet.push_back(cache->get("warnMsg").has_value());
    // Thrown after the call and the marker are recorded, so a channel that fails still counts
    // among the calls.
    if (channel == throwIn) throw std::runtime_error("sender broke down");
  }
};

const std::string kStartLine = ": -----------检查server服务是否正在运行---------\n";
const std::string kDoneLine = ": -----------检查完成---------\n";
// Has no line end, unlike the two above, because the failure's own text follows on the same line.
const std::string kErrorLabel = ": 访问server服务错误:  ";

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Members are built in the order they are declared: the cache takes its clock from time_, and the
// markers and channels then refer to the cache. seams_ holds the addresses of channels_.table and
// markers_, so a reordering has to keep each one after what it uses.
class ServerCheck : public ::testing::Test {
 protected:
  ServerCheck() : channels_(cache_) {
    seams_.channels = &channels_.table;
    seams_.markers = &markers_;
  }

  ManualTime time_;
  // An entry lives for 7200 seconds of the manual clock, which is why the tests step to 7000 for a
  // live marker and to 7201 for an expired one.
  ExpiringCache cache_{seconds(7200), milliseconds(0), time_.clock()};
  CachedMarkers markers_{cache_};
  RecordingChannels channels_;
  ScopedSettings settings_{everyChannelOn()};
  WatchSeams seams_;
  CapturedLog log_;
};

TEST_F(ServerCheck, AnyAnswerCountsAsReachable) {
  struct Case {
    int status;
    std::string suffix;
    std::string requestLine;
  };
  // The login path is appended to the URL as it stands, so a base ending in "/" gives a double
  // slash: "/base/" becomes "/base//login/toLogin". A 500 or a 404 is as good as a 200 here, as
  // the status does not matter.
  const Case cases[] = {
      {500, "", "GET /login/toLogin"},
      {404, "", "GET /login/toLogin"},
      {200, "/base/", "GET /base//login/toLogin"},
  };
  for (const Case& c : cases) {
    HttpPeer peer(PeerTls::None, [&c](const PeerRequest&) { return answerWithStatus(c.status); });
    checkServerActive(peer.base() + c.suffix, seams_);
    EXPECT_EQ(requestLines(peer), std::vector<std::string>{c.requestLine}) << c.status;
  }
  // The log gathers the lines of the whole loop, hence three of each for three cases, while every
  // case has a peer of its own.
  std::string text = log_.text();
  EXPECT_EQ(count(text, kStartLine), 3u) << text;
  EXPECT_EQ(count(text, kDoneLine), 3u) << text;
  EXPECT_EQ(count(text, kErrorLabel), 0u) << text;
  EXPECT_TRUE(channels_.calls.empty());
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(ServerCheck, ProbeHangsUpAfterTheHeadOfAnEndlessAnswer) {
  HttpPeer peer(PeerTls::None, [](const PeerRequest&) {
    return PeerReply{200, "", {}, PeerReply::Mode::Endless};
  });
  // The call has to return although the body goes on, so the probe must settle on the head of the
  // answer alone.
  checkServerActive(peer.base(), seams_);
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/login/toLogin");
  // The peer's writes failed long before its bound: nobody read the body.
  EXPECT_LT(peer.endlessBytesSent(), PeerReply::kEndlessBodyBound);
  std::string text = log_.text();
  EXPECT_EQ(count(text, kDoneLine), 1u) << text;
  EXPECT_EQ(count(text, kErrorLabel), 0u) << text;
  EXPECT_TRUE(channels_.calls.empty());
}

TEST_F(ServerCheck, UnreachableServerAlertsOncePerMarkerLifetime) {
  // The port is picked once, so that all three checks below probe the same address.
  const std::string url = refusedUrl();
  const std::string text = kServerDownText;
  const std::vector<std::string> alerted = {
      "wecom_app|" + text + "|",
      "wecom_robot|" + text + "|",
      "dingtalk|" + text + "|",
      "feishu|" + text + "|",
      "mail|" + text + "||http://127.0.0.1:3128",
  };

  checkServerActive(url, seams_);
  EXPECT_EQ(channels_.calls, alerted);  // channels 1 to 5, never the script
  EXPECT_EQ(channels_.markerSet, std::vector<bool>(5, true));

  time_.offsetSeconds = 7000;  // marker still fresh: error line only
  checkServerActive(url, seams_);
  EXPECT_EQ(channels_.calls.size(), 5u);

  time_.offsetSeconds = 7201;  // marker expired: alert again
  checkServerActive(url, seams_);
  EXPECT_EQ(channels_.calls.size(), 10u);

  std::string log = log_.text();
  EXPECT_EQ(count(log, kStartLine), 3u) << log;
  EXPECT_EQ(count(log, kErrorLabel), 3u) << log;
  EXPECT_EQ(count(log, kDoneLine), 0u) << log;
  // The failure's text follows the two blanks.
  size_t at = log.find(kErrorLabel);
  // An assertion that stops the test, because `at` is used as an index right after.
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(log[at + kErrorLabel.size()], '\n') << log;
  EXPECT_NE(log[at + kErrorLabel.size()], ' ') << log;
}

TEST_F(ServerCheck, UnusableUrlCountsAsUnreachable) {
  for (const char* url : {"", "ftp://127.0.0.1:1", "http://[::1"}) {
    // The offset grows to 7201, 14402 and 21603, each more than 7200 past the marker set just
    // before, so three checks reach five channels each and give 15 calls.
    time_.offsetSeconds += 7201;  // each check finds the marker expired
    checkServerActive(url, seams_);
  }
  EXPECT_EQ(channels_.calls.size(), 15u);
  EXPECT_EQ(count(log_.text(), kErrorLabel), 3u);
}

TEST_F(ServerCheck, FailingSenderIsLoggedAloneAndTheCheckGoesOn) {
  // The third of the five channels fails; the count of 5 shows that the two after it still ran.
  // The marker also stays set in spite of the failure.
  channels_.throwIn = "dingtalk";
  checkServerActive(refusedUrl(), seams_);
  EXPECT_EQ(channels_.calls.size(), 5u);
  EXPECT_NE(log_.text().find(": sender broke down\n"), std::string::npos) << log_.text();
  EXPECT_TRUE(cache_.get("warnMsg"));
}

TEST_F(ServerCheck, UntrustedCertificateCountsAsUnreachable) {
  HttpPeer peer(PeerTls::Trusted, [](const PeerRequest&) { return answerWithStatus(200); });

  // The TLS handshake fails before any HTTP is sent, so the peer sees no request although
  // something did connect to it.
  checkServerActive(peer.base(), seams_);  // the system's roots do not vouch for the test CA
  EXPECT_EQ(channels_.calls.size(), 5u);
  EXPECT_TRUE(peer.requests().empty());

  // Trusted through the test seam, the same peer is reachable.
  seams_.probeOptions.caFile = TestPki::get().caFile;
  // The marker of the first check is still live, but a check that reaches the server logs its done
  // line all the same.
  checkServerActive(peer.base(), seams_);
  EXPECT_EQ(peer.requests().size(), 1u);
  std::string log = log_.text();
  EXPECT_EQ(count(log, kErrorLabel), 1u) << log;
  EXPECT_EQ(count(log, kDoneLine), 1u) << log;
}

}  // namespace
