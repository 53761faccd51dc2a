#include "transport/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <future>
#include <optional>

#include "common/fd.h"
#include "common/log.h"
#include "common/text.h"
#include "transport/request_decision.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;
// Connections taken from the listen queue in one go before other work.
constexpr int kAcceptBatch = 64;
// A refused request's caller is read and ignored this long at most, and
// no longer than kDrainQuiet after it last sent something.
constexpr std::chrono::seconds kDrainTotal(5);
constexpr std::chrono::seconds kDrainQuiet(1);
constexpr size_t kDrainChunk = 16384;

bool parsePort(const std::string& text, uint16_t* port, std::string* err) {
  if (text.empty()) {
    *port = 0;
    return true;
  }
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && ptr == text.data() + text.size()) {
    if (value > 65535) {
      *err = "invalid port";
      return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
  }
  struct servent result, *found = nullptr;
  char buf[1024];
  if (getservbyname_r(text.c_str(), "tcp", &result, buf, sizeof buf, &found) != 0 || !found) {
    *err = "unknown port";
    return false;
  }
  *port = ntohs(static_cast<uint16_t>(found->s_port));
  return true;
}

// Binds `fd` to `addr` and listens; false with the error number in *errorNumber.
bool bindAndListen(const Fd& fd, const void* addr, socklen_t len, int* errorNumber) {
  int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd.get(), static_cast<const sockaddr*>(addr), len) == 0 && ::listen(fd.get(), SOMAXCONN) == 0)
    return true;
  *errorNumber = errno;
  return false;
}

// A listening socket on every interface: dual-stack IPv6, or IPv4 alone on
// a machine without IPv6. Sets *family to the socket's address family.
bool openListener(uint16_t port, Fd* out, int* family, std::string* err) {
  Fd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int errorNumber = errno;
  if (fd.valid()) {
    int off = 0;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    if (bindAndListen(fd, &addr, sizeof addr, &errorNumber)) {
      *out = std::move(fd);
      *family = AF_INET6;
      return true;
    }
    if (errorNumber != EAFNOSUPPORT && errorNumber != EADDRNOTAVAIL) {
      *err = errnoText(errorNumber);
      return false;
    }
  }
  fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    *err = errnoText(errno);
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (!bindAndListen(fd, &addr, sizeof addr, &errorNumber)) {
    *err = errnoText(errorNumber);
    return false;
  }
  *out = std::move(fd);
  *family = AF_INET;
  return true;
}

// Failures of accept() that pass: the server pauses and tries again.
bool isPassingAcceptFailure(int err) {
  switch (err) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
    case EPROTO: case EPERM: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// The value of the Date header, formed once a second.
std::string httpDate() {
  thread_local time_t cachedSecond = -1;
  thread_local std::string cached;
  time_t now = time(nullptr);
  if (now != cachedSecond) {
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cachedSecond = now;
  }
  return cached;
}

using Parser = http::request_parser<http::string_body>;
using Response = http::response<http::string_body>;

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// A caller that went away, or never sent a request: no fault of the
// service, and nobody to answer.
bool callerGone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset;
}

RequestHead headOf(const Parser& parser, bool bodyTooLarge) {
  const auto& req = parser.get();
  RequestHead head;
  head.method = view(req.method_string());
  head.target = view(req.target());
  head.keepAlive = req.keep_alive();
  head.announcesBody = req.has_content_length() || req.chunked();
  head.expectsContinue = req[http::field::expect] == "100-continue";
  head.bodyTooLarge = bodyTooLarge;
  return head;
}

BodyArrival arrivalOf(const beast::error_code& ec) {
  if (!ec) return BodyArrival::Whole;
  return ec == http::error::body_limit ? BodyArrival::TooLarge : BodyArrival::CutShort;
}

// One connection: reads a request, does what request_decision says, writes
// the answer, and waits for the next. Every step runs on the connection's
// strand; the pending step (or a reply not yet sent) keeps it alive, and
// the socket closes when nothing does.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const HttpHandler> handler)
      : socket_(std::move(socket)), handler_(std::move(handler)) {}

  void start() { awaitRequest(); }
  tcp::socket::executor_type executor() { return socket_.get_executor(); }

 private:
  // Waits for the next request holding no read buffer while idle.
  void awaitRequest() {
    parser_.reset();
    if (buffer_.size() > 0) return readHead();
    buffer_.shrink_to_fit();
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->readHead();
    });
  }

  void readHead() {
    ++requestNumber_;
    replied_ = false;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kMaxBodyBytes);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    const bool tooLarge = ec == http::error::body_limit;
    if (ec && !tooLarge) {
      if (!callerGone(ec)) answerMalformed();
      return;
    }
    version_ = parser_->get().version();
    keepAlive_ = parser_->get().keep_alive();
    decision_ = decideOnHead(headOf(*parser_, tooLarge));
    switch (decision_.action) {
      case HeadAction::ReadBody:
        return decision_.sendContinue ? sendContinue() : readBody();
      case HeadAction::Redirect:
        return redirect();
      case HeadAction::RefuseTarget:
        return answerThenDrain(http::status::bad_request);
      case HeadAction::RefuseLarge:
        return refuseLarge();
    }
  }

  void readBody() {
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    switch (decideOnBody(decision_, arrivalOf(ec))) {
      case BodyAction::HandOver:
        return handOver(reply());
      case BodyAction::AnswerEmpty:
        return answer(HttpAnswer{}, requestNumber_);
      case BodyAction::HandOverUnanswered:
        return handOver([](HttpAnswer) {});
      case BodyAction::Close:
        return;
      case BodyAction::RefuseLarge:
        return refuseLarge();
    }
  }

  // A handler that fails ends the connection without an answer.
  void handOver(Reply reply) {
    auto& req = parser_->get();
    HttpRequest request{std::string(view(req.method_string())), decision_.path, std::move(req.body())};
    try {
      (*handler_)(std::move(request), std::move(reply));
    } catch (const std::exception& e) {
      logLine(e.what());
      abandon();
    } catch (...) {
      logLine("unknown error");
      abandon();
    }
  }

  // The reply of the current request: it brings the answer onto the
  // strand, where a second answer or one to an abandoned connection is
  // dropped.
  Reply reply() {
    return [self = shared_from_this(), number = requestNumber_](HttpAnswer a) {
      asio::post(self->executor(),
                 [self, number, a = std::move(a)]() mutable { self->answer(std::move(a), number); });
    };
  }

  void answer(HttpAnswer a, uint64_t number) {
    if (abandoned_ || replied_ || number != requestNumber_) return;
    replied_ = true;
    res_ = Response{static_cast<http::status>(a.status), version_};
    res_.set(http::field::date, httpDate());
    if (!a.contentType.empty()) res_.set(http::field::content_type, a.contentType);
    res_.body() = std::move(a.body);
    res_.content_length(res_.body().size());
    res_.keep_alive(keepAlive_);
    writeThenGoOn(keepAlive_);
  }

  void sendContinue() {
    res_ = Response{http::status::continue_, version_};
    write(false, [](Connection& c) { c.readBody(); });
  }

  void redirect() {
    res_ = Response{http::status::moved_permanently, version_};
    res_.set(http::field::location, decision_.location);
    res_.set(http::field::date, httpDate());
    res_.set(http::field::content_type, "text/html; charset=utf-8");
    res_.body() = redirectBody(decision_.location);
    res_.prepare_payload();
    res_.keep_alive(decision_.keepAlive);
    writeThenGoOn(decision_.keepAlive);
  }

  void refuseLarge() {
    logLine("params error:", fmt::format("request body larger than {} bytes", kMaxBodyBytes));
    answerThenDrain(http::status::ok);
  }

  // An empty answer with Connection: close, then a brief drain.
  void answerThenDrain(http::status status) {
    res_ = Response{status, version_};
    res_.set(http::field::date, httpDate());
    res_.content_length(0);
    res_.keep_alive(false);
    write(false, [](Connection& c) { c.drain(); });
  }

  void answerMalformed() {
    res_ = Response{http::status::bad_request, 11};
    res_.set(http::field::connection, "close");
    res_.content_length(0);
    write(false, [](Connection& c) { c.close(); });
  }

  // Writes the answer (to HEAD its head alone), then serves the next
  // request or closes.
  void writeThenGoOn(bool keepAlive) {
    write(decision_.headOnly, [keepAlive](Connection& c) {
      if (keepAlive) {
        c.awaitRequest();
      } else {
        c.close();
      }
    });
  }

  // Writes res_, then runs `next`. A caller that has gone away ends the
  // connection quietly.
  template <class Next>
  void write(bool headOnly, Next next) {
    serializer_.emplace(res_);
    auto done = [self = shared_from_this(), next](beast::error_code ec, size_t) {
      self->serializer_.reset();
      if (!ec) next(*self);
    };
    if (headOnly) {
      http::async_write_header(socket_, *serializer_, std::move(done));
    } else {
      http::async_write(socket_, *serializer_, std::move(done));
    }
  }

  // Reads and drops what the caller still sends, so that it receives the
  // answer rather than a reset.
  void drain() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    drainUntil_ = std::chrono::steady_clock::now() + kDrainTotal;
    sink_ = std::make_unique<char[]>(kDrainChunk);
    timer_.emplace(executor());
    drainMore();
  }

  void drainMore() {
    const auto now = std::chrono::steady_clock::now();
    if (now >= drainUntil_) return close();
    timer_->expires_after(std::min<std::chrono::steady_clock::duration>(kDrainQuiet, drainUntil_ - now));
    timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->close();
    });
    socket_.async_read_some(asio::buffer(sink_.get(), kDrainChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->close();
                              self->drainMore();
                            });
  }

  void abandon() {
    abandoned_ = true;
    close();
  }

  void close() {
    if (timer_) timer_->cancel();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  tcp::socket socket_;
  const std::shared_ptr<const HttpHandler> handler_;
  beast::flat_buffer buffer_;
  // The request being served and what was decided for it.
  std::optional<Parser> parser_;
  HeadDecision decision_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  uint64_t requestNumber_ = 0;
  bool replied_ = false;
  bool abandoned_ = false;
  // The answer being written.
  Response res_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  // Only while draining.
  std::chrono::steady_clock::time_point drainUntil_;
  std::unique_ptr<char[]> sink_;
  std::optional<asio::steady_timer> timer_;
};

}  // namespace

// The accepting side of a server, shared with its pending work so that it
// outlives a server object that goes first.
struct HttpServer::Listener : std::enable_shared_from_this<Listener> {
  Listener(asio::io_context& context, HttpHandler h)
      : io(context),
        acceptor(asio::make_strand(context)),
        retry(acceptor.get_executor()),
        handler(std::make_shared<const HttpHandler>(std::move(h))) {}

  void awaitConnections() {
    acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->acceptReady();
    });
  }

  // Takes the connections waiting in the listen queue.
  void acceptReady() {
    for (int i = 0; i < kAcceptBatch; ++i) {
      int fd = accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        pause = std::chrono::milliseconds(0);
        startConnection(fd);
        continue;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (!isPassingAcceptFailure(err)) return fail(fmt::format("accept: {}", errnoText(err)));
      return backOff(err);
    }
    awaitConnections();
  }

  void backOff(int err) {
    pause = pause.count() == 0 ? std::chrono::milliseconds(5) : std::min(pause * 2, std::chrono::milliseconds(1000));
    logLine(fmt::format("http: accept error: {}; retrying in {}ms", errnoText(err), pause.count()));
    retry.expires_after(pause);
    retry.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->awaitConnections();
    });
  }

  void startConnection(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    tcp::socket socket(asio::make_strand(io));
    beast::error_code ec;
    socket.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), handler);
    asio::post(connection->executor(), [connection] { connection->start(); });
  }

  void fail(const std::string& text) {
    stop();
    if (onFailure) onFailure(text);
  }

  void stop() {
    beast::error_code ec;
    acceptor.close(ec);
    retry.cancel();
  }

  asio::io_context& io;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  const std::shared_ptr<const HttpHandler> handler;
  int family = AF_INET6;
  std::chrono::milliseconds pause{0};
  std::function<void(const std::string&)> onFailure;
};

HttpHandler answerAtOnce(std::function<HttpAnswer(std::string_view method, std::string_view path)> answer) {
  return [answer = std::move(answer)](HttpRequest request, Reply reply) {
    reply(answer(request.method, request.path));
  };
}

HttpServer::HttpServer(asio::io_context& io, HttpHandler handler)
    : listener_(std::make_shared<Listener>(io, std::move(handler))) {}

HttpServer::~HttpServer() {
  asio::post(listener_->acceptor.get_executor(), [listener = listener_] { listener->stop(); });
}

bool HttpServer::listen(const std::string& port, std::string* err) {
  uint16_t number = 0;
  std::string why;
  Fd fd;
  if (parsePort(port, &number, &why) && openListener(number, &fd, &listener_->family, &why)) {
    beast::error_code ec;
    listener_->acceptor.assign(listener_->family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.release(), ec);
    if (!ec) listener_->acceptor.non_blocking(true, ec);
    if (!ec) return true;
    why = ec.message();
  }
  *err = fmt::format("listen tcp :{}: {}", port, why);
  return false;
}

int HttpServer::boundPort() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(listener_->acceptor.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

void HttpServer::start(std::function<void(const std::string&)> onFailure) {
  asio::post(listener_->acceptor.get_executor(), [listener = listener_, onFailure = std::move(onFailure)] {
    listener->onFailure = onFailure;
    listener->awaitConnections();
  });
}

bool HttpServer::serve(std::string* err) {
  std::promise<std::string> failed;
  std::future<std::string> failure = failed.get_future();
  start([&failed](const std::string& text) { failed.set_value(text); });
  *err = failure.get();
  return false;
}
