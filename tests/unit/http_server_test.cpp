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
  explicit Client(int port) : socket_(context_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }

  // Sends one request and reads its answer; false when the server closed
  // the connection instead.
  bool exchange(http::verb method, const std::string& target, const std::string& body,
                http::response<http::string_body>* answer) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "x");
    req.body() = body;
    req.prepare_payload();
    boost::beast::error_code ec;
    http::write(socket_, req, ec);
    if (ec) return false;
    http::response_parser<http::string_body> parser;
    if (method == http::verb::head) parser.skip(true);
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
    EXPECT_TRUE(server.listen("", &err)) << err;
    server.start();
  }
  IoThreads io{2};
  HttpServer server;
};

// Answers handed over to a second thread, which sends each when told to.
class LaterReplies {
 public:
  ~LaterReplies() { join(); }

  // Waits until the answers released so far are sent.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  void take(Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(reply));
    changed_.notify_all();
  }

  void waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 30s, [&] { return pending_.size() >= count; }));
  }

  // Answers every pending request from another thread.
  void release() {
    std::vector<Reply> replies;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      replies.swap(pending_);
    }
    join();
    thread_ = std::thread([replies] {
      for (const Reply& r : replies) r(HttpAnswer{202, "text/plain", "later"});
    });
  }

  // Drops every pending reply unanswered.
  void drop() {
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
  EXPECT_EQ(res[http::field::content_type], "");
  ASSERT_TRUE(b.exchange(http::verb::get, "/-/healthy", "", &res));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_type], "text/plain");
  EXPECT_EQ(res.body(), "OK");
  ASSERT_TRUE(b.exchange(http::verb::head, "/-/healthy", "", &res));
  EXPECT_EQ(res[http::field::content_length], "2");
  EXPECT_EQ(res.body(), "");
  // The connection stays usable after the head-only answer.
  ASSERT_TRUE(b.exchange(http::verb::get, "/metrics", "", &res));
  EXPECT_EQ(res.result_int(), 404);
  EXPECT_EQ(res.body(), "GET /metrics");
  EXPECT_FALSE(res[http::field::date].empty());
}

TEST(HttpServerHandlers, AnswersThatComeLaterFromAnotherThreadReachTheirOwnConnection) {
  LaterReplies later;
  Served s([&](HttpRequest, Reply reply) { later.take(std::move(reply)); });
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::thread> threads;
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
  std::thread waiting([&] { EXPECT_FALSE(dropped.exchange(http::verb::post, "/keep", "{}", &res)); });
  later.waitFor(1);
  later.drop();
  waiting.join();

  Client failing(s.server.boundPort());
  EXPECT_FALSE(failing.exchange(http::verb::post, "/throw", "{}", &res));
  Client fine(s.server.boundPort());
  ASSERT_TRUE(fine.exchange(http::verb::post, "/", "{}", &res));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_length], "0");
}

TEST(HttpServerHandlers, NoIoThreadAtAllIsAStartUpError) {
  RefuseThreadStarts refuse(EAGAIN);
  EXPECT_THROW(IoThreads io(2), std::runtime_error);
}
