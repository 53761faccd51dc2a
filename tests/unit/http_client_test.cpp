#include "transport/http_client.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "transport/proxy_env.h"
#include "transport/transfer_loop.h"
#include "common/threads.h"
#include "http_peer.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

HttpClientOptions trusting(std::chrono::milliseconds timeout = 60000ms) {
  return HttpClientOptions{TestPki::get().caFile, timeout};
}

// A peer whose every request at "/hop/N" is redirected with `status` to
// "/hop/N+1" until "/hop/<last>", which answers "arrived".
HttpPeer::Handler hops(int status, int last) {
  return [status, last](const PeerRequest& r) {
    int n = std::atoi(r.target.c_str() + 5);
    if (n >= last) return PeerReply{200, "arrived", {}, PeerReply::Mode::Answer};
    return PeerReply{status, "moving", {{"Location", "/hop/" + std::to_string(n + 1)}}, PeerReply::Mode::Answer};
  };
}

void expectNoUrl(const std::string& error, const std::vector<std::string>& secrets) {
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find("://"), std::string::npos) << error;
  for (const std::string& s : secrets) EXPECT_EQ(error.find(s), std::string::npos) << error;
}

}  // namespace

TEST(HttpClientPost, SendsExactBytesWithContentTypeAndReadsAnyStatus) {
  struct Case {
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"{}", 200},
      {"", 200},
      {std::string(3000, 'x') + std::string("\0\xff\"\\", 4), 200},
      {"{\"a\":1}", 404},
      {"{\"a\":1}", 500},
  };
  for (const Case& c : cases) {
    HttpPeer peer(PeerTls::None, [&](const PeerRequest&) {
      return PeerReply{c.status, "answer " + std::to_string(c.status), {}, PeerReply::Mode::Answer};
    });
    HttpClient client = HttpClient::direct();
    HttpResult r = client.post(peer.base() + "/p/q?x=1&y=2", "application/json", c.body);
    ASSERT_TRUE(r.answered) << r.error;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "answer " + std::to_string(c.status));
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/p/q?x=1&y=2");
    EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
    EXPECT_EQ(reqs[0].headers["content-length"], std::to_string(c.body.size()));
    EXPECT_EQ(reqs[0].headers.count("expect"), 0u);
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

TEST(HttpClientTls, VerifiesTheServerAgainstTheTrustedCa) {
  HttpPeer good(PeerTls::Trusted);
  HttpPeer rogue(PeerTls::Rogue);
  HttpClient client = HttpClient::forAlert("", trusting());
  HttpResult ok = client.post(good.base() + "/hook", "application/json", "{}");
  EXPECT_TRUE(ok.answered) << ok.error;
  EXPECT_EQ(ok.body, "ok");

  HttpResult bad = client.post(rogue.base() + "/hook/ROGUEPATH?key=ROGUEKEY", "application/json", "{}");
  EXPECT_FALSE(bad.answered);
  EXPECT_TRUE(bad.body.empty());
  expectNoUrl(bad.error, {"ROGUEPATH", "ROGUEKEY"});
  EXPECT_TRUE(rogue.requests().empty());

  // Without the test CA the trusted peer is a stranger too.
  HttpClient system = HttpClient::direct();
  EXPECT_FALSE(system.post(good.base() + "/hook", "application/json", "{}").answered);
}

TEST(HttpClientRedirects, FollowsUpToTenRequestsInAll) {
  struct Case {
    int status;
    int last;  // the hop that answers 200
    bool answered;
    const char* finalMethod;
    bool bodyKept;
  };
  const std::vector<Case> cases = {
      {302, 1, true, "GET", false},   // a POST followed by 302 becomes a GET
      {307, 1, true, "POST", true},   // 307 repeats the POST with its body
      {308, 9, true, "POST", true},   // nine redirects: the tenth request answers
      {302, 10, false, "", false},    // the tenth redirect answer is a failure
  };
  for (const Case& c : cases) {
    HttpPeer peer(PeerTls::None, hops(c.status, c.last));
    HttpClient client = HttpClient::direct();
    HttpResult r = client.post(peer.base() + "/hop/0?key=HOPKEY", "application/json", "{\"k\":1}");
    auto reqs = peer.requests();
    EXPECT_EQ(r.answered, c.answered) << c.status << " " << c.last << " " << r.error;
    if (c.answered) {
      EXPECT_EQ(r.body, "arrived");
      ASSERT_EQ(reqs.size(), static_cast<size_t>(c.last + 1));
      EXPECT_EQ(reqs.back().method, c.finalMethod);
      EXPECT_EQ(reqs.back().body, c.bodyKept ? "{\"k\":1}" : "");
    } else {
      EXPECT_EQ(reqs.size(), 10u);
      EXPECT_TRUE(r.body.empty());
      expectNoUrl(r.error, {"HOPKEY", "/hop/"});
    }
  }
}

TEST(HttpClientSchemes, OnlyHttpAndHttpsAreEverFetched) {
  HttpPeer toFile(PeerTls::None, [](const PeerRequest&) {
    return PeerReply{302, "", {{"Location", "file:///etc/passwd"}}, PeerReply::Mode::Answer};
  });
  HttpClient client = HttpClient::direct();
  for (const std::string& url :
       {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1:1/x"), toFile.base() + "/r",
        std::string("not a url"), std::string("")}) {
    HttpResult r = client.post(url, "application/json", "{}");
    EXPECT_FALSE(r.answered) << url;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << url;
    expectNoUrl(r.error, {"/etc/passwd"});
  }
}

TEST(HttpClientTimeout, CutOffBodyIsAnAnswerSilencePassesTheLimitAsAFailure) {
  HttpPeer peer(PeerTls::None, [](const PeerRequest& r) {
    if (r.target == "/partial") return PeerReply{200, "part of it", {}, PeerReply::Mode::PartialBody};
    return PeerReply{200, "", {}, PeerReply::Mode::Silent};
  });
  // The head must arrive within the limit, which a busy machine may take a
  // while to deliver; the rest of the body never comes.
  HttpClient patient = HttpClient::direct(HttpClientOptions{"", 5000ms});
  HttpResult partial = patient.get(peer.base() + "/partial");
  EXPECT_TRUE(partial.answered);
  EXPECT_EQ(partial.status, 200);
  EXPECT_EQ(partial.body, "part of it");

  HttpClient client = HttpClient::direct(HttpClientOptions{"", 300ms});
  auto start = std::chrono::steady_clock::now();
  HttpResult silent = client.post(peer.base() + "/silent?token=SILENTTOKEN", "application/json", "{}");
  EXPECT_FALSE(silent.answered);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  expectNoUrl(silent.error, {"SILENTTOKEN"});
}

TEST(HttpClientProbe, AnyAnswerEndsAtItsHeadAndNoBodyIsKept) {
  HttpPeer peer(PeerTls::None, [](const PeerRequest& r) {
    if (r.target == "/moved") return PeerReply{302, "moving", {{"Location", "/endless"}}, PeerReply::Mode::Answer};
    if (r.target == "/error") return PeerReply{500, "error page", {}, PeerReply::Mode::Answer};
    return PeerReply{200, "", {}, PeerReply::Mode::Endless};
  });
  struct Case {
    std::string target;
    long status;
  };
  // An endless body would keep a reading client until its time-out.
  const std::vector<Case> cases = {{"/endless", 200}, {"/moved", 200}, {"/error", 500}};
  HttpClient client = HttpClient::direct();
  for (const Case& c : cases) {
    HttpResult r = client.probe(peer.base() + c.target);
    EXPECT_TRUE(r.answered) << c.target << ": " << r.error;
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_TRUE(r.body.empty()) << c.target << ": " << r.body.size() << " bytes kept";
  }
  std::vector<std::string> targets;
  for (const PeerRequest& req : peer.requests()) {
    EXPECT_EQ(req.method, "GET");
    targets.push_back(req.target);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"/endless", "/moved", "/endless", "/error"}));

  HttpClient quick = HttpClient::direct(HttpClientOptions{"", 300ms});
  HttpResult none = quick.probe("http://127.0.0.1:" + std::to_string(closedPort()) + "/login");
  EXPECT_FALSE(none.answered);
  EXPECT_FALSE(none.error.empty());
}

TEST(HttpClientErrors, FailureTextsNameNoUrlKeyOrProxyCredentials) {
  const std::string port = std::to_string(closedPort());
  struct Case {
    std::string proxy;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"", "http://127.0.0.1:" + port + "/hook/PATHSECRET?key=KEYSECRET"},
      {"", "https://127.0.0.1:" + port + "/cgi-bin/gettoken?corpid=CORPSECRET&corpsecret=APPSECRET"},
      {"ftp://user:PROXYSECRET@127.0.0.1:" + port, "http://127.0.0.1:" + port + "/x?key=KEYSECRET"},
      {"http://user:PROXYSECRET@127.0.0.1:" + port, "https://127.0.0.1:1/x?key=KEYSECRET"},
  };
  for (const Case& c : cases) {
    HttpClient client = HttpClient::forAlert(c.proxy);
    HttpResult r = client.post(c.url, "application/json", "{}");
    EXPECT_FALSE(r.answered) << c.url;
    expectNoUrl(r.error, {"PATHSECRET", "KEYSECRET", "CORPSECRET", "APPSECRET", "PROXYSECRET"});
  }
}

// What kind of failure a request without an answer met, for each failure
// the loopback peers make; an answer carries none.
TEST(HttpClientErrors, EachFailureCarriesItsKind) {
  HttpPeer good(PeerTls::None);
  HttpPeer rogue(PeerTls::Rogue);
  HttpPeer silent(PeerTls::None, [](const PeerRequest&) {
    return PeerReply{200, "", {}, PeerReply::Mode::Silent};
  });
  HttpPeer endless(PeerTls::None, hops(302, 10));
  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds timeout;
    FailureKind kind;
  };
  const std::vector<Case> cases = {
      {"an answer", good.base() + "/x", 60000ms, FailureKind::None},
      {"nothing listens", "http://127.0.0.1:" + std::to_string(closedPort()) + "/x", 60000ms,
       FailureKind::Connect},
      {"a certificate that does not verify", rogue.base() + "/x", 60000ms, FailureKind::Tls},
      {"no answer within the limit", silent.base() + "/x", 300ms, FailureKind::TimedOut},
      {"redirects without end", endless.base() + "/hop/0", 60000ms, FailureKind::Protocol},
      {"not a URL", "not a url", 60000ms, FailureKind::Local},
      {"a scheme other than http", "ftp://127.0.0.1:1/x", 60000ms, FailureKind::Local},
  };
  for (const Case& c : cases) {
    HttpClient client = HttpClient::direct(trusting(c.timeout));
    HttpResult r = client.post(c.url, "application/json", "{}");
    EXPECT_EQ(r.answered, c.kind == FailureKind::None) << c.name << ": " << r.error;
    EXPECT_EQ(static_cast<int>(r.failure), static_cast<int>(c.kind)) << c.name << ": " << r.error;
  }
}

TEST(HttpClientPool, ConnectionsAreReusedWithinAClientAndAcrossDefaultClients) {
  HttpPeer peer(PeerTls::Trusted);
  {
    HttpClient first = HttpClient::forAlert("", trusting());
    first.post(peer.base() + "/a", "application/json", "{}");
    first.post(peer.base() + "/b", "application/json", "{}");
  }
  HttpClient second = HttpClient::forAlert("", trusting());
  EXPECT_TRUE(second.get(peer.base() + "/c").answered);
  EXPECT_EQ(peer.requests().size(), 3u);
  EXPECT_EQ(peer.connections(), 1);

  // A client of its own (direct, or with a proxy setting) opens its own.
  HttpClient own = HttpClient::direct(trusting());
  own.get(peer.base() + "/d");
  own.get(peer.base() + "/e");
  EXPECT_EQ(peer.connections(), 2);
}

TEST(HttpClientPool, ClientsOnSeveralThreadsAtOnce) {
  HttpPeer peer(PeerTls::Trusted);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        HttpClient client = HttpClient::forAlert("", trusting());
        if (client.post(peer.base() + "/x", "application/json", "{}").answered) ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 20);
  EXPECT_LE(peer.connections(), 20);
}

TEST(HttpClientPool, EveryWaiterGetsTheAnswerToItsOwnRequest) {
  // One transport thread carries the requests of every client: many
  // threads waiting at once, over the shared pool and over pools of their
  // own, must each receive their own answer, and a failing request among
  // them ends only its own wait.
  HttpPeer peer(PeerTls::Trusted, [](const PeerRequest& r) {
    return PeerReply{200, "echo " + r.body, {}, PeerReply::Mode::Answer};
  });
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x";
  constexpr int kThreads = 24;
  std::vector<std::string> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      HttpClient client = t % 3 == 0 ? HttpClient::direct(trusting()) : HttpClient::forAlert("", trusting());
      for (int i = 0; i < 3; ++i) {
        const std::string body = std::to_string(t) + "/" + std::to_string(i);
        HttpResult r = client.post(t % 4 == 1 && i == 1 ? refused : peer.base() + "/e", "application/json", body);
        answers[t] += (r.answered ? r.body : "failed") + ";";
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    const std::string n = std::to_string(t);
    const std::string middle = t % 4 == 1 ? "failed;" : "echo " + n + "/1;";
    EXPECT_EQ(answers[t], "echo " + n + "/0;" + middle + "echo " + n + "/2;");
  }
}

TEST(HttpClientPool, ABurstsConnectionsCloseOnceItIsOver) {
  // More requests at once than the pool keeps idle connections for: the
  // peer holds every answer until all have arrived, so each has a
  // connection of its own. Once the burst is over its connections close,
  // and the next request opens a fresh one.
  constexpr int kBurst = static_cast<int>(kMaxIdleConnections) + 4;
  std::mutex mutex;
  std::condition_variable arrived;
  int waiting = 0;
  HttpPeer peer(PeerTls::Trusted, [&](const PeerRequest&) {
    std::unique_lock<std::mutex> lock(mutex);
    ++waiting;
    arrived.notify_all();
    arrived.wait_for(lock, 30s, [&] { return waiting >= kBurst; });
    return PeerReply{200, "ok", {}, PeerReply::Mode::Answer};
  });
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < kBurst; ++i) {
    threads.emplace_back([&] {
      HttpClient client = HttpClient::forAlert("", trusting());
      if (client.post(peer.base() + "/burst", "application/json", "{}").answered) ++answered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kBurst);
  EXPECT_EQ(peer.connections(), kBurst);
  EXPECT_TRUE(waitUntil([&] { return peer.openConnections() == 0; }));

  HttpClient after = HttpClient::forAlert("", trusting());
  EXPECT_TRUE(after.get(peer.base() + "/after").answered);
  EXPECT_EQ(peer.connections(), kBurst + 1);
}

TEST(HttpClientProxy, FixedProxyCarriesEveryRequestWhateverTheEnvironmentSays) {
  HttpPeer peer(PeerTls::Trusted);
  ConnectProxy proxy;
  setenv("NO_PROXY", "*", 1);
  HttpClient client = HttpClient::forAlert(proxy.url(), trusting());
  HttpResult r = client.post(peer.base() + "/via", "application/json", "{}");
  unsetenv("NO_PROXY");
  ASSERT_TRUE(r.answered) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(peer.port())});
  EXPECT_EQ(peer.requests().at(0).target, "/via");
}

TEST(HttpClientProxy, UnparsableProxyIsLoggedAloneAndTheClientConnectsDirectly) {
  HttpPeer peer(PeerTls::Trusted);
  for (const std::string bad : {"127.0.0.1:3128", "user:SECRETPW@127.0.0.1:3128", "http://[::1"}) {
    CapturedLog log;
    HttpClient client = HttpClient::forAlert(bad, trusting());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << bad;
    EXPECT_EQ(lines[0].find("3128"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("SECRETPW"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("proxy"), std::string::npos) << lines[0];
    EXPECT_TRUE(client.post(peer.base() + "/direct", "application/json", "{}").answered) << bad;
  }
  EXPECT_EQ(peer.requests().size(), 3u);
}

TEST(ProxyEnvironmentTest, UpperCaseWinsAndTheTargetSchemePicksTheVariable) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string url;
    std::string proxy;
    std::string noProxy;
  };
  const std::vector<Case> cases = {
      {{}, "https://h/x", "", "localhost,127.0.0.0/8,::1"},
      {{{"https_proxy", "http://low:1"}}, "https://h/x", "http://low:1", "localhost,127.0.0.0/8,::1"},
      {{{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}}, "HTTPS://h/x", "http://up:1", ""},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:1"}}, "https://h/x", "http://low:1", ""},
      {{{"HTTPS_PROXY", "http://s:1"}, {"http_proxy", "http://p:1"}}, "http://h/x", "http://p:1", ""},
      {{{"no_proxy", "example.com"}}, "http://h/x", "", "example.com,localhost,127.0.0.0/8,::1"},
      {{{"NO_PROXY", "*"}, {"no_proxy", "a"}}, "http://h/x", "", "*"},
  };
  const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};
  for (const Case& c : cases) {
    for (const char* n : names) unsetenv(n);
    for (const auto& [k, v] : c.vars) setenv(k.c_str(), v.c_str(), 1);
    ProxyEnvironment env = readProxyEnvironment();
    EXPECT_EQ(proxyForUrl(env, c.url), c.proxy) << c.url;
    if (!c.noProxy.empty()) {
      EXPECT_EQ(noProxyList(env), c.noProxy);
    }
  }
  for (const char* n : names) unsetenv(n);
}

namespace {

// Descriptors from 3 up without close-on-exec.
std::set<int> inheritable() {
  std::set<int> fds;
  for (int fd = 3; fd < 1024; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  return fds;
}

}  // namespace

// The transport loop's own descriptors (and libcurl's wake-up pair, which
// a child never sees since it starts with every descriptor from 3 up
// closed) exist from the first request on; every connection is
// close-on-exec.
TEST(HttpClientDescriptors, EveryConnectionTheClientOpensIsCloseOnExec) {
  HttpPeer peer(PeerTls::Trusted);
  HttpPeer first(PeerTls::Trusted);
  HttpClient client = HttpClient::direct(trusting());
  ASSERT_TRUE(client.post(first.base() + "/start", "application/json", "{}").answered);
  const std::set<int> before = inheritable();
  ASSERT_TRUE(client.post(peer.base() + "/x", "application/json", "{}").answered);
  // The connection is still open in the client's pool here.
  ASSERT_TRUE(client.post("https://localhost:" + std::to_string(peer.port()) + "/y", "application/json", "{}")
                  .answered);
  EXPECT_EQ(inheritable(), before);
}

TEST(HttpClientThreads, ARefusedTransportThreadFailsOnlyTheRequestsMadeWhileRefused) {
  HttpPeer peer;
  CapturedLog log;
  HttpClient client = HttpClient::direct();
  HttpResult refused;
  {
    RefuseThreadStarts refuse(EAGAIN);
    refused = client.get(peer.base() + "/refused");
  }
  if (refused.answered) GTEST_SKIP() << "the transport thread already ran in this process";
  EXPECT_FALSE(refused.error.empty());
  EXPECT_NE(log.text().find("http: cannot start the transport thread, the request fails: "
                            "Resource temporarily unavailable\n"),
            std::string::npos)
      << log.text();
  HttpResult later = client.get(peer.base() + "/later");
  EXPECT_TRUE(later.answered) << later.error;
  EXPECT_EQ(later.status, 200);
}
