#include "watch/server_watch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "channels/channel_table.h"
#include "common/threads.h"
#include "core/settings.h"
#include "http_peer.h"
#include "test_support.h"
#include "watch/expiring_cache.h"

using namespace std::chrono;

namespace {

// ---- Expiring cache -------------------------------------------------------

template <typename Pred>
bool waitUntil(Pred pred) {
  auto deadline = steady_clock::now() + seconds(10);
  while (!pred() && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(2));
  return pred();
}

struct ManualTime {
  std::atomic<int64_t> offsetSeconds{0};
  system_clock::time_point start = system_clock::now();
  ExpiringCache::Clock clock() {
    return [this] { return start + seconds(offsetSeconds.load()); };
  }
};

TEST(ExpiringCache, EntryExpiresAfterItsTimeEvenBeforeCleanUp) {
  ManualTime time;
  ExpiringCache cache(seconds(7200), milliseconds(0), time.clock());
  EXPECT_FALSE(cache.get("warnMsg"));
  cache.set("warnMsg", "warnMsg");
  EXPECT_EQ(cache.get("warnMsg"), "warnMsg");
  time.offsetSeconds = 7199;
  EXPECT_TRUE(cache.get("warnMsg"));
  time.offsetSeconds = 7201;
  EXPECT_FALSE(cache.get("warnMsg"));
  EXPECT_EQ(cache.size(), 1u);  // not cleaned up yet, but never found
  EXPECT_EQ(cache.deleteExpired(), 1u);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(ExpiringCache, StoringAgainRenewsTheExpiry) {
  ManualTime time;
  ExpiringCache cache(seconds(7200), milliseconds(0), time.clock());
  cache.set("k", "old");
  time.offsetSeconds = 3600;
  cache.set("k", "new");
  time.offsetSeconds = 7201;
  EXPECT_EQ(cache.get("k"), "new");
  time.offsetSeconds = 3600 + 7201;
  EXPECT_FALSE(cache.get("k"));
}

TEST(ExpiringCache, CleanUpThreadRemovesExpiredEntriesOnly) {
  ManualTime time;
  ExpiringCache cache(seconds(10), milliseconds(5), time.clock());
  cache.set("old", "x");
  time.offsetSeconds = 5;
  cache.set("young", "y");
  time.offsetSeconds = 11;
  EXPECT_TRUE(waitUntil([&] { return cache.size() == 1; }));
  EXPECT_EQ(cache.get("young"), "y");
}

TEST(ExpiringCache, RefusedCleanUpThreadIsLoggedAndTheCacheStillWorks) {
  CapturedLog log;
  ManualTime time;
  std::unique_ptr<ExpiringCache> cache;
  {
    RefuseThreadStarts refuse(EAGAIN);
    cache = std::make_unique<ExpiringCache>(seconds(10), milliseconds(5), time.clock());
  }
  EXPECT_NE(log.text().find(": cache: cannot start the clean-up thread, expired entries are not removed: "
                            "Resource temporarily unavailable\n"),
            std::string::npos)
      << log.text();
  cache->set("k", "v");
  EXPECT_EQ(cache->get("k"), "v");
  time.offsetSeconds = 11;
  EXPECT_FALSE(cache->get("k"));
  EXPECT_EQ(cache->deleteExpired(), 1u);
  cache.reset();  // with no thread to wait for
}

TEST(ExpiringCache, ConcurrentUseKeepsEveryEntry) {
  ExpiringCache cache(seconds(7200), milliseconds(1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 500; ++i) {
        std::string key = std::to_string(t) + "-" + std::to_string(i);
        cache.set(key, key);
        if (cache.get(key) != key) throw std::runtime_error("lost " + key);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.size(), 2000u);
}

// ---- Loopback peers -------------------------------------------------------

// A self-signed certificate for 127.0.0.1 with its key.
struct TestCert {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};

  TestCert() {
    key.reset(EVP_EC_gen("P-256"));
    cert.reset(X509_new());
    X509* x = cert.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(x, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(x, key.get(), EVP_sha256());
  }

  void writePem(const std::string& path) const {
    FILE* f = fopen(path.c_str(), "we");
    PEM_write_X509(f, cert.get());
    fclose(f);
  }
};

// An HTTP(S) server on loopback that answers every request with `answer`
// and remembers the request lines it read.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(std::string answer, const TestCert* cert = nullptr) : answer_(std::move(answer)) {
    if (cert) {
      tls_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(tls_, cert->cert.get());
      SSL_CTX_use_PrivateKey(tls_, cert->key.get());
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0)
      throw std::runtime_error("peer cannot listen");
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackPeer() {
    stopping_ = true;
    thread_.join();
    close(fd_);
    if (tls_) SSL_CTX_free(tls_);
  }

  std::string url() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
  std::vector<std::string> requestLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      timeval tv{2, 0};
      setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      handle(conn);
      close(conn);
    }
  }

  void handle(int conn) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, conn);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
      }
    }
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(read(conn, buf, sizeof buf));
      if (n <= 0) break;
      head.append(buf, n);
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(head.substr(0, head.find("\r\n")));
    }
    if (ssl) {
      SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
      SSL_shutdown(ssl);
      SSL_free(ssl);
    } else {
      (void)!write(conn, answer_.data(), answer_.size());
    }
  }

  std::string answer_;
  SSL_CTX* tls_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

std::string answerWithStatus(int status) {
  std::string body = "<html>login</html>";
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A port on loopback where nothing listens.
std::string refusedUrl() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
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

  explicit RecordingChannels(ExpiringCache& c) : cache(&c) {
    for (const Channel& real : channelTable()) {
      std::string name(real.name);
      table.push_back({real.name, real.enabled,
                       [this, name](const ResDataSlice& a, HttpClient&) {
                         record(name, a);
                         return Delivery{};
                       },
                       real.serverWatchToo});
    }
  }
  void record(const std::string& channel, const ResDataSlice& alert) {
    std::string rest = channel == "mail" ? alert.toUser + "|" + settings.httpProxyUrl : "";
    calls.push_back(channel + "|" + alert.content + "|" + rest);
    markerSet.push_back(cache->get("warnMsg").has_value());
    if (channel == throwIn) throw std::runtime_error("sender broke down");
  }
};

Settings everyChannel() {
  Settings s;
  s.cropID = s.secret = s.appID = "w";
  s.qywxAccessToken = "q";
  s.ddAccessToken = "d";
  s.fsWebhook = "http://127.0.0.1:9/hook";
  s.smtpHost = "127.0.0.1";
  s.smtpPort = "25";
  s.smtpUsername = "u";
  s.smtpPassword = "p";
  s.httpProxyUrl = "http://127.0.0.1:3128";
  s.warnScript = "/bin/true";
  return s;
}

const std::string kStartLine = ": -----------检查server服务是否正在运行---------\n";
const std::string kDoneLine = ": -----------检查完成---------\n";
const std::string kErrorLabel = ": 访问server服务错误:  ";

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

class ServerCheck : public ::testing::Test {
 protected:
  ServerCheck() : channels_(cache_) {
    seams_.channels = &channels_.table;
    seams_.cache = &cache_;
  }

  ManualTime time_;
  ExpiringCache cache_{seconds(7200), milliseconds(0), time_.clock()};
  RecordingChannels channels_;
  ScopedSettings settings_{everyChannel()};
  WatchSeams seams_;
  CapturedLog log_;
};

TEST_F(ServerCheck, AnyAnswerCountsAsReachable) {
  struct Case {
    int status;
    std::string suffix;
    std::string requestLine;
  };
  const Case cases[] = {
      {500, "", "GET /login/toLogin HTTP/1.1"},
      {404, "", "GET /login/toLogin HTTP/1.1"},
      {200, "/base/", "GET /base//login/toLogin HTTP/1.1"},
  };
  for (const Case& c : cases) {
    LoopbackPeer peer(answerWithStatus(c.status));
    checkServerActive(peer.url() + c.suffix, seams_);
    EXPECT_EQ(peer.requestLines(), std::vector<std::string>{c.requestLine}) << c.status;
  }
  std::string text = log_.text();
  EXPECT_EQ(count(text, kStartLine), 3u) << text;
  EXPECT_EQ(count(text, kDoneLine), 3u) << text;
  EXPECT_EQ(count(text, kErrorLabel), 0u) << text;
  EXPECT_TRUE(channels_.calls.empty());
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(ServerCheck, ProbeHangsUpAfterTheHeadOfAnEndlessAnswer) {
  HttpPeer peer(PeerTls::None, [](const PeerRequest&) { return PeerReply{200, "", {}, PeerReply::Mode::Endless}; });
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
  const std::string url = refusedUrl();
  const std::string text = kServerDownText;
  const std::vector<std::string> alerted = {
      "wecom_app|" + text + "|",        "wecom_robot|" + text + "|", "dingtalk|" + text + "|",
      "feishu|" + text + "|",           "mail|" + text + "||http://127.0.0.1:3128",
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
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(log[at + kErrorLabel.size()], '\n') << log;
  EXPECT_NE(log[at + kErrorLabel.size()], ' ') << log;
}

TEST_F(ServerCheck, UnusableUrlCountsAsUnreachable) {
  for (const char* url : {"", "ftp://127.0.0.1:1", "http://[::1"}) {
    time_.offsetSeconds += 7201;  // each check finds the marker expired
    checkServerActive(url, seams_);
  }
  EXPECT_EQ(channels_.calls.size(), 15u);
  EXPECT_EQ(count(log_.text(), kErrorLabel), 3u);
}

TEST_F(ServerCheck, FailingSenderIsLoggedAloneAndTheCheckGoesOn) {
  channels_.throwIn = "dingtalk";
  checkServerActive(refusedUrl(), seams_);
  EXPECT_EQ(channels_.calls.size(), 5u);
  EXPECT_NE(log_.text().find(": sender broke down\n"), std::string::npos) << log_.text();
  EXPECT_TRUE(cache_.get("warnMsg"));
}

TEST_F(ServerCheck, UntrustedCertificateCountsAsUnreachable) {
  TestCert cert;
  LoopbackPeer peer(answerWithStatus(200), &cert);

  checkServerActive(peer.url(), seams_);  // the system's roots do not vouch for it
  EXPECT_EQ(channels_.calls.size(), 5u);
  EXPECT_TRUE(peer.requestLines().empty());

  // Trusted through the test seam, the same peer is reachable.
  TempDir dir;
  cert.writePem(dir / "peer.pem");
  seams_.probeOptions.caFile = dir / "peer.pem";
  checkServerActive(peer.url(), seams_);
  EXPECT_EQ(peer.requestLines().size(), 1u);
  std::string log = log_.text();
  EXPECT_EQ(count(log, kErrorLabel), 1u) << log;
  EXPECT_EQ(count(log, kDoneLine), 1u) << log;
}

}  // namespace
