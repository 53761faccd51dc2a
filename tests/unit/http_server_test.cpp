/*
 * Drives HttpServer over real loopback connections and checks what comes back on the wire and
 * which requests reach the handler. Client sends well-formed requests and parses the answers,
 * while RawClient sends chosen bytes, so a request can stop halfway. Served and Limited bundle a
 * server with its own I/O threads. They call listen() before start(), and the clients then connect
 * to boundPort(). A handler either answers at once or parks its Reply in LaterReplies, which the
 * test thread releases or drops.
 */
#include "transport/http_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>

#include "common/fd.h"

#include "common/threads.h"
#include "transport/io_threads.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A blocking client on one keep-alive connection to 127.0.0.1.
class Client {
 public:
  // The connect is synchronous, so the context needs no thread running it. It throws on failure,
  // which means a constructed Client is connected.
  explicit Client(int port) : socket_(context_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }

  // Sends one request and reads its answer; false when the server closed
  // the connection instead.
  bool exchange(http::verb method, const std::string& target, const std::string& body,
                http::response<http::string_body>* answer) {
    // 11 stands for HTTP/1.1, where a connection stays open by default, so the next exchange can
    // use the same socket.
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "x");
    req.body() = body;
    // Sets Content-Length from the body; it has to come after the body is assigned.
    req.prepare_payload();
    boost::beast::error_code ec;
    http::write(socket_, req, ec);
    if (ec) return false;
    http::response_parser<http::string_body> parser;
    // An answer to HEAD may announce a length without sending a body. Without the skip the parser
    // would wait for bytes that never come.
    if (method == http::verb::head) parser.skip(true);
    // A read may take in more than one message needs. The buffer is a member so that such bytes
    // are kept for the next exchange.
    http::read(socket_, buffer_, parser, ec);
    if (ec) return false;
    *answer = parser.release();
    return true;
  }

 private:
  asio::io_context context_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// A server on I/O threads of its own, listening on a port the system chose.
struct Served {
  explicit Served(HttpHandler handler) : server(io, std::move(handler)) {
    std::string err;
    // EXPECT rather than ASSERT, because the ASSERT macros return from the function and do not
    // compile in a constructor.
    EXPECT_TRUE(server.listen("", &err)) << err;
    server.start();
  }
  // Stands before `server` because members are built in this order and destroyed in reverse: the
  // threads exist before the server takes them and outlast it.
  IoThreads io{2};
  HttpServer server;
};

// Answers handed over to a second thread, which sends each when told to.
class LaterReplies {
 public:
  // Destroying a std::thread that is still joinable ends the process.
  ~LaterReplies() { join(); }

  // Waits until the answers released so far are sent.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // Runs on an I/O thread, called by the handler. The request stays open for as long as its Reply
  // is parked here.
  void take(Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(reply));
    changed_.notify_all();
  }

  // Leaves the replies in place; release() or drop() takes them out. On a timeout the ASSERT
  // returns from this method, not from the calling test.
  void waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 30s, [&] { return pending_.size() >= count; }));
  }

  // Answers every pending request from another thread.
  void release() {
    // The replies are swapped out under the lock and sent without it. An answer can bring the
    // client's next request at once, and its take() must not be blocked or mixed into this batch.
    std::vector<Reply> replies;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      replies.swap(pending_);
    }
    // The previous batch must have ended first, since assigning to a joinable std::thread ends the
    // process.
    join();
    // The thread gets its own copies, as the local vector is gone once release() returns.
    thread_ = std::thread([replies] {
      for (const Reply& r : replies) r(HttpAnswer{202, "text/plain", "later"});
    });
  }

  // Drops every pending reply unanswered.
  void drop() {
    // Destroys the replies without calling them, which the server is expected to answer by closing
    // the connection.
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Reply> pending_;
  std::thread thread_;
};

}  // namespace

TEST(HttpServerHandlers, TwoListenersWithTheirOwnHandlersShareOneSetOfIoThreads) {
  IoThreads io(2);
  HttpServer intake(io, [](HttpRequest r, Reply reply) {
    // Echoes what the server parsed: "/p?q=1" arrives as path "/p", without the query. The empty
    // content type must lead to no Content-Type header.
    reply(HttpAnswer{200, "", "took " + r.method + " " + r.path + " " + r.body});
  });
  HttpServer admin(io, answerAtOnce([](std::string_view method, std::string_view path) {
                     if (path == "/-/healthy") return HttpAnswer{200, "text/plain", "OK"};
                     return HttpAnswer{404, "text/plain", std::string(method) + " " + std::string(path)};
                   }));
  std::string err;
  ASSERT_TRUE(intake.listen("", &err)) << err;
  ASSERT_TRUE(admin.listen("", &err)) << err;
  intake.start();
  admin.start();

  Client a(intake.boundPort());
  Client b(admin.boundPort());
  http::response<http::string_body> res;
  ASSERT_TRUE(a.exchange(http::verb::post, "/p?q=1", "{}", &res));
  EXPECT_EQ(res.body(), "took POST /p {}");
  // Beast gives an empty string for a field that is absent.
  EXPECT_EQ(res[http::field::content_type], "");
  ASSERT_TRUE(b.exchange(http::verb::get, "/-/healthy", "", &res));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_type], "text/plain");
  EXPECT_EQ(res.body(), "OK");
  ASSERT_TRUE(b.exchange(http::verb::head, "/-/healthy", "", &res));
  // The length is that of the "OK" a GET would get, although no body follows.
  EXPECT_EQ(res[http::field::content_length], "2");
  EXPECT_EQ(res.body(), "");
  // The connection stays usable after the head-only answer.
  ASSERT_TRUE(b.exchange(http::verb::get, "/metrics", "", &res));
  EXPECT_EQ(res.result_int(), 404);
  EXPECT_EQ(res.body(), "GET /metrics");
  EXPECT_FALSE(res[http::field::date].empty());
}

TEST(HttpServerHandlers, AnswersThatComeLaterFromAnotherThreadReachTheirOwnConnection) {
  // Declared before the server, whose handler refers to it, so it is destroyed after the server.
  LaterReplies later;
  Served s([&](HttpRequest, Reply reply) { later.take(std::move(reply)); });
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread appends to its own element and no lock is
  // needed.
  std::vector<std::string> bodies(kClients);
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(s.server.boundPort()));
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      http::response<http::string_body> res;
      for (int round = 0; round < 2; ++round)
        if (clients[i]->exchange(http::verb::post, "/", std::to_string(i), &res))
          bodies[i] += res.body() + ";";
    });
  }
  // A client sends its second request after its first answer, so the first round has exactly 8
  // replies pending, one for each client. release() empties the list, and the second wait
  // therefore counts round two alone.
  later.waitFor(kClients);
  later.release();
  later.waitFor(kClients);
  later.release();
  for (auto& t : threads) t.join();
  later.join();
  for (const std::string& b : bodies) EXPECT_EQ(b, "later;later;");
}

TEST(HttpServerHandlers, ARequestLeftUnansweredOrAFailingHandlerClosesOnlyItsConnection) {
  LaterReplies later;
  Served s([&](HttpRequest r, Reply reply) {
    if (r.path == "/throw") throw std::runtime_error("handler failed");
    if (r.path == "/keep") return later.take(std::move(reply));
    reply(HttpAnswer{});
  });
  http::response<http::string_body> res;
  Client dropped(s.server.boundPort());
  // The exchange blocks until the server closes, so it runs on its own thread. `res` is shared
  // with that thread and is not used here before the join.
  std::thread waiting([&] { EXPECT_FALSE(dropped.exchange(http::verb::post, "/keep", "{}", &res)); });
  later.waitFor(1);
  later.drop();
  waiting.join();

  Client failing(s.server.boundPort());
  // The exception must not leave the I/O thread: the next client still gets its answer from the
  // same server.
  EXPECT_FALSE(failing.exchange(http::verb::post, "/throw", "{}", &res));
  Client fine(s.server.boundPort());
  ASSERT_TRUE(fine.exchange(http::verb::post, "/", "{}", &res));
  EXPECT_EQ(res.result_int(), 200);
  // A default HttpAnswer goes out as status 200 with an explicit length of 0, so the client knows
  // at once that no body follows.
  EXPECT_EQ(res[http::field::content_length], "0");
}

TEST(HttpServerHandlers, NoIoThreadAtAllIsAStartUpError) {
  // While this object lives, thread starts fail with EAGAIN. With none of the two threads running
  // nothing could be served, so the constructor has to throw.
  RefuseThreadStarts refuse(EAGAIN);
  EXPECT_THROW(IoThreads io(2), std::runtime_error);
}

namespace {

// A client of raw bytes on 127.0.0.1, for requests that never finish. Each
// read waits 30 s at most.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Without this timeout a server that fails to close would hang the test; with it recv fails
    // after 30 s.
    timeval wait{30, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is remembered instead of thrown, and send() then returns false.
    connected_ = connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  bool send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process. A partial send counts as failure too.
    return connected_ && ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Closes the sending half alone: the server sees the end of the stream, while its answer can
  // still be read.
  void endSending() { shutdown(fd_.get(), SHUT_WR); }

  // What the server sends until it closes; `*closed` false when it did not
  // close within the wait.
  std::string readToEnd(bool* closed) {
    std::string got;
    char chunk[4096];
    for (;;) {
      // 0 is an orderly close. A reset counts as closed too, because closing a socket with unread
      // input can send one. A timeout sets EAGAIN, which leaves `*closed` false.
      const ssize_t n = recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n > 0) {
        got.append(chunk, static_cast<size_t>(n));
        continue;
      }
      *closed = n == 0 || errno == ECONNRESET;
      return got;
    }
  }

  // What the server sends first.
  std::string readSome() {
    // A single recv, so it may return part of an answer. The callers compare just the start of the
    // status line. Empty on close, error or timeout.
    char chunk[4096];
    const ssize_t n = recv(fd_.get(), chunk, sizeof chunk, 0);
    return n > 0 ? std::string(chunk, static_cast<size_t>(n)) : std::string();
  }

 private:
  Fd fd_;
  bool connected_ = false;
};

// A server with `limits` whose handler counts the requests it is handed.
struct Limited {
  explicit Limited(ServerLimits limits)
      : server(
            io,
            [this](HttpRequest r, Reply reply) {
              ++handed;
              reply(HttpAnswer{200, "text/plain", "took " + r.body});
            },
            {}, std::move(limits)) {
    std::string err;
    EXPECT_TRUE(server.listen("", &err)) << err;
    server.start();
  }
  // Stands first because the handler counts here through `this`, on the I/O threads, until the
  // server is gone.
  std::atomic<int> handed{0};
  IoThreads io{2};
  HttpServer server;
};

// 300 ms keeps the tests quick and lies far below the 30 s a RawClient waits, so a close seen in
// time comes from the server.
ServerLimits shortDeadlines() {
  ServerLimits limits;
  limits.headDeadline = 300ms;
  limits.bodyDeadline = 300ms;
  return limits;
}

}  // namespace

TEST(HttpServerDeadlines, ARequestStartedButNotFinishedIsClosedWithoutAnAnswerAndNotHandedOver) {
  // The bytes stop at three different stages: before the blank line that ends the head, after 3 of
  // 10 announced bytes, and after a full chunk without the closing chunk of size 0.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"half a head", "POST / HTTP/1.1\r\nHost: x\r\n"},
      {"a body that stops", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
      {"a chunked body that stops",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
  };
  Limited served(shortDeadlines());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(served.server.boundPort());
    ASSERT_TRUE(client.send(c.bytes));
    bool closed = false;
    EXPECT_EQ(client.readToEnd(&closed), "");
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(served.handed.load(), 0);
}

TEST(HttpServerDeadlines, ABodyDeadlineForQuietStartsAgainWithEachPartWhileAWholeOneDoesNot) {
  // 30 bytes at 100 ms apart take about 3 s, twice the deadline of 1500 ms. With wholeBody false
  // each byte restarts the wait, and 100 ms never exceeds it, so the request is answered. With
  // true the connection is cut after about half the bytes.
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole body" : "quiet");
    ServerLimits limits;
    limits.bodyDeadline = 1500ms;
    limits.wholeBody = whole;
    Limited served(limits);
    RawClient client(served.server.boundPort());
    // "Connection: close" makes the server close after its answer, so that readToEnd() ends in the
    // answered case as well.
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 30\r\nConnection: close\r\n\r\n"));
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(100ms);
      if (!client.send("x")) break;
    }
    bool closed = false;
    const std::string answer = client.readToEnd(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.find("took xxxxx") != std::string::npos, !whole) << answer;
  }
}

TEST(HttpServerDeadlines, AnIdleConnectionIsClosedAfterItsIdleDeadline) {
  ServerLimits limits;
  limits.idleDeadline = 300ms;
  Limited served(limits);
  RawClient client(served.server.boundPort());
  // No "Connection: close" here: the connection is kept after the answer, and it is the idle
  // deadline that must end it.
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  bool closed = false;
  const std::string answer = client.readToEnd(&closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
}

TEST(HttpServerLimits, AJudgedHeadIsRefusedBeforeItsBodyWithoutAContinueAnswer) {
  ServerLimits limits;
  // nullopt lets the request go on to its body; an answer refuses it on the head alone.
  limits.judgeHead = [](const HttpRequest& head) -> std::optional<HttpAnswer> {
    if (headerOf(head, "authorization") == "yes") return std::nullopt;
    return HttpAnswer{401, "text/plain", "who are you " + head.method + " " + head.path};
  };
  Limited served(limits);
  RawClient refused(served.server.boundPort());
  // Announces 10,000,000 bytes and sends none, so the 401 can rest on the head alone. As the
  // answer must start with it, a preceding 100 Continue would fail the test.
  ASSERT_TRUE(refused.send(
      "POST /p/ HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10000000\r\n\r\n"));
  bool closed = false;
  const std::string answer = refused.readToEnd(&closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_NE(answer.find("who are you POST /p/"), std::string::npos) << answer;

  RawClient let(served.server.boundPort());
  ASSERT_TRUE(
      let.send("POST /p HTTP/1.1\r\nHost: x\r\nAuthorization: yes\r\nExpect: 100-continue\r\n"
               "Content-Length: 2\r\nConnection: close\r\n\r\n"));
  // The body is held back until the interim answer has come, as a client that expects 100-continue
  // does.
  EXPECT_TRUE(let.readSome().starts_with("HTTP/1.1 100"));
  ASSERT_TRUE(let.send("ok"));
  EXPECT_NE(let.readToEnd(&closed).find("took ok"), std::string::npos);
  EXPECT_EQ(served.handed.load(), 1);
}

TEST(HttpServerLimits, ABodyOverTheLimitGetsItsAnswerAndACutShortOneIsDropped) {
  ServerLimits limits;
  limits.bodyLimit = 8;
  limits.tooLarge = HttpAnswer{413, "text/plain", "too large"};
  limits.dropCutShort = true;
  Limited served(limits);
  RawClient large(served.server.boundPort());
  // The chunk holds 9 bytes, one over the limit of 8. A chunked request announces no total, so the
  // excess shows only while the body is read.
  ASSERT_TRUE(large.send(
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n0\r\n\r\n"));
  bool closed = false;
  EXPECT_TRUE(large.readToEnd(&closed).starts_with("HTTP/1.1 413"));

  RawClient cut(served.server.boundPort());
  // The announced 8 bytes are within the limit, but just 2 come before the sending side ends.
  ASSERT_TRUE(cut.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n{}"));
  cut.endSending();
  EXPECT_EQ(cut.readToEnd(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(served.handed.load(), 0);
}

TEST(HttpServerLimits, ConnectionsOverTheCapAreClosedAtOnce) {
  ServerLimits limits;
  limits.maxConnections = 2;
  Limited served(limits);
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(std::make_unique<RawClient>(served.server.boundPort()));
    ASSERT_TRUE(open.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Waiting for the answer proves that the server has taken this connection before the next one
    // is opened; keep-alive then holds its place.
    EXPECT_TRUE(open.back()->readSome().starts_with("HTTP/1.1 200"));
  }
  RawClient over(served.server.boundPort());
  // The result is ignored, since the server may have closed the connection already.
  over.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(over.readToEnd(&closed), "");
  EXPECT_TRUE(closed);
  open.pop_back();
  // The place given back is taken again once the server has seen the close.
  for (int attempt = 0; attempt < 300; ++attempt) {
    // Up to 300 tries, 100 ms apart, give the server about 30 s to notice the close. A refused try
    // is no failure; the first 200 ends the test.
    RawClient again(served.server.boundPort());
    again.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (again.readSome().starts_with("HTTP/1.1 200")) return;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "no connection taken after one closed";
}
