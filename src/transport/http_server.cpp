#include "transport/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>

#include "common/fd.h"
#include "common/log.h"
#include "common/text.h"
#include "transport/io_threads.h"
#include "transport/request_decision.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;
// The first read of a request; the head may take more.
constexpr size_t kFirstRead = 512;
// Connections taken from the listen queue in one go before other work.
constexpr int kAcceptBatch = 64;
// A refused request's caller is read and ignored this long at most, and
// no longer than kDrainQuiet after it last sent something.
constexpr std::chrono::seconds kDrainTotal(5);
constexpr std::chrono::seconds kDrainQuiet(1);
constexpr size_t kDrainChunk = 16384;

}  // namespace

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

namespace {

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

// A listening socket on `endpoint` alone.
bool openListenerAt(const tcp::endpoint& endpoint, Fd* out, std::string* err) {
  Fd fd(socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  int errorNumber = errno;
  if (fd.valid() &&
      bindAndListen(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()), &errorNumber)) {
    *out = std::move(fd);
    return true;
  }
  *err = errnoText(errorNumber);
  return false;
}

// Failures of accept() that pass: the server pauses and tries again.
bool isPassingAcceptFailure(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT: return true;
    default: return false;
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

std::string queryOf(std::string_view target) {
  const size_t mark = target.find('?');
  return mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
}

std::vector<HttpHeader> headersOf(const http::request<http::string_body>& req) {
  std::vector<HttpHeader> headers;
  for (const auto& field : req) {
    std::string name(view(field.name_string()));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    headers.emplace_back(std::move(name), std::string(view(field.value())));
  }
  return headers;
}

// The requests of a server that have reached its handler and whose answer
// is not written yet.
struct Unanswered {
  std::mutex mutex;
  std::condition_variable none;
  size_t count = 0;
};

// Counts one request among the unanswered for as long as it lives.
class UnansweredMark {
 public:
  explicit UnansweredMark(std::shared_ptr<Unanswered> unanswered) : unanswered_(std::move(unanswered)) {
    std::lock_guard<std::mutex> lock(unanswered_->mutex);
    ++unanswered_->count;
  }
  ~UnansweredMark() {
    std::lock_guard<std::mutex> lock(unanswered_->mutex);
    if (--unanswered_->count == 0) unanswered_->none.notify_all();
  }
  UnansweredMark(const UnansweredMark&) = delete;
  UnansweredMark& operator=(const UnansweredMark&) = delete;

 private:
  const std::shared_ptr<Unanswered> unanswered_;
};

// What a server does with the requests it reads.
struct Handlers {
  HttpHandler onRequest;
  TooLargeHook onBodyTooLarge;
  ServerLimits limits;
  std::shared_ptr<Unanswered> unanswered = std::make_shared<Unanswered>();
  // Set once the server stops accepting: every answer from then on closes
  // its connection.
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  // The connections open now.
  std::shared_ptr<std::atomic<size_t>> open = std::make_shared<std::atomic<size_t>>(0);
};

// Counts one connection among the open ones for as long as it lives.
class OpenMark {
 public:
  explicit OpenMark(std::shared_ptr<std::atomic<size_t>> open) : open_(std::move(open)) { ++*open_; }
  ~OpenMark() { --*open_; }
  OpenMark(const OpenMark&) = delete;
  OpenMark& operator=(const OpenMark&) = delete;

 private:
  const std::shared_ptr<std::atomic<size_t>> open_;
};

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
  head.framingUnknown = req.count(http::field::transfer_encoding) > 0 && !req.chunked();
  return head;
}

BodyArrival arrivalOf(const beast::error_code& ec) {
  if (!ec) return BodyArrival::Whole;
  return ec == http::error::body_limit ? BodyArrival::TooLarge : BodyArrival::CutShort;
}

// What a connection holds while it serves one request, and only then.
struct Exchange {
  Parser parser;
  HeadDecision decision;
  unsigned version = 11;
  bool keepAlive = false;
  bool replied = false;
  // The answer being written.
  Response res;
  std::optional<http::response_serializer<http::string_body>> serializer;
  // Only while draining.
  std::chrono::steady_clock::time_point drainUntil;
  std::unique_ptr<char[]> sink;
  std::optional<asio::steady_timer> timer;
  // From the hand-over to the handler until the answer is written or the
  // connection is gone.
  std::optional<UnansweredMark> unanswered;
};

// One connection: reads a request, does what request_decision says, writes
// the answer, and waits for the next. Every step runs on the one I/O thread
// of the connection's loop; the pending step (or a reply not yet sent)
// keeps it alive, and the socket closes when nothing does. Between
// requests it holds its socket and a small read buffer.
class Connection : public std::enable_shared_from_this<Connection> {
  // What follows a written answer.
  enum class Then { ReadBody, NextRequest, Close, Drain };

 public:
  Connection(tcp::socket socket, std::shared_ptr<const Handlers> handlers, std::unique_ptr<OpenMark> mark)
      : socket_(std::move(socket)),
        handlers_(std::move(handlers)),
        mark_(std::move(mark)),
        deadline_(socket_.get_executor()) {}

  void start() { awaitRequest(); }
  tcp::socket::executor_type executor() { return socket_.get_executor(); }

 private:
  // Waits for the first bytes of the next request.
  void awaitRequest() {
    ex_.reset();
    if (buffer_.size() > 0) return readHead();
    buffer_.shrink_to_fit();
    armDeadline(limits().idleDeadline);
    socket_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->buffer_.commit(n);
                              if (self->timedOut_) return;
                              if (n > 0) return self->readHead();
                              if (ec && !callerGone(ec)) self->answerMalformed();
                            });
  }

  void readHead() {
    ++requestNumber_;
    ex_ = std::make_unique<Exchange>();
    ex_->parser.header_limit(kHeaderLimit);
    ex_->parser.body_limit(limits().bodyLimit);
    armDeadline(limits().headDeadline);
    http::async_read_header(socket_, buffer_, ex_->parser,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    disarmDeadline();
    if (timedOut_) return;
    const bool tooLarge = ec == http::error::body_limit;
    if (ec && !tooLarge) {
      if (!callerGone(ec)) answerMalformed();
      return;
    }
    ex_->version = ex_->parser.get().version();
    ex_->keepAlive = ex_->parser.get().keep_alive();
    if (std::optional<HttpAnswer> refusal = judgeHead()) return answerThenDrain(std::move(*refusal));
    ex_->decision = decideOnHead(headOf(ex_->parser, tooLarge));
    switch (ex_->decision.action) {
      case HeadAction::ReadBody: return ex_->decision.sendContinue ? sendContinue() : readBody();
      case HeadAction::Redirect: return redirect();
      case HeadAction::RefuseTarget:
      case HeadAction::RefuseFraming: return answerThenDrain(http::status::bad_request);
      case HeadAction::RefuseLarge: return refuseLarge();
    }
  }

  // What the server's judge says of the head of a request that would reach
  // the handler; nothing for any other.
  std::optional<HttpAnswer> judgeHead() {
    if (!limits().judgeHead) return std::nullopt;
    const HeadDecision d = decideOnHead(headOf(ex_->parser, false));
    if (d.action != HeadAction::ReadBody || !d.handOver) return std::nullopt;
    const auto& req = ex_->parser.get();
    const HttpRequest head{
        std::string(view(req.method_string())), d.path, {}, queryOf(view(req.target())), headersOf(req)};
    ex_->decision.headOnly = d.headOnly;
    return limits().judgeHead(head);
  }

  void readBody() {
    // A body that came with the head (or none at all) needs no read.
    if (ex_->parser.is_done()) return onBody({});
    armDeadline(limits().bodyDeadline);
    readBodyPart();
  }

  // Reads what has come of the body; a deadline for quiet starts again
  // with each part.
  void readBodyPart() {
    http::async_read_some(socket_, buffer_, ex_->parser,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (ec || self->ex_->parser.is_done()) return self->onBody(ec);
                            if (!self->limits().wholeBody) self->armDeadline(self->limits().bodyDeadline);
                            self->readBodyPart();
                          });
  }

  void onBody(beast::error_code ec) {
    disarmDeadline();
    if (timedOut_) return;
    if (ec && ec != http::error::body_limit && limits().dropCutShort) return close();
    switch (decideOnBody(ex_->decision, arrivalOf(ec))) {
      case BodyAction::HandOver: return handOver(reply());
      case BodyAction::AnswerEmpty: return answer(HttpAnswer{}, requestNumber_);
      case BodyAction::HandOverUnanswered: return handOver([](HttpAnswer) {});
      case BodyAction::Close: return;
      case BodyAction::RefuseLarge: return refuseLarge();
    }
  }

  // A handler that fails ends the connection without an answer.
  void handOver(Reply reply) {
    auto& req = ex_->parser.get();
    HttpRequest request{std::string(view(req.method_string())), ex_->decision.path, std::move(req.body()),
                        queryOf(view(req.target())), headersOf(req)};
    ex_->unanswered.emplace(handlers_->unanswered);
    try {
      handlers_->onRequest(std::move(request), std::move(reply));
    } catch (const std::exception& e) {
      logLine(e.what());
      abandon();
    } catch (...) {
      logLine("unknown error");
      abandon();
    }
  }

  // The reply of the current request: it brings the answer onto the
  // connection's thread (at once when called there), where a second answer
  // or one to an abandoned connection is dropped.
  Reply reply() {
    return [self = shared_from_this(), number = requestNumber_](HttpAnswer a) {
      asio::dispatch(self->executor(),
                     [self, number, a = std::move(a)]() mutable { self->answer(std::move(a), number); });
    };
  }

  void answer(HttpAnswer a, uint64_t number) {
    if (abandoned_ || number != requestNumber_ || !ex_ || ex_->replied) return;
    ex_->replied = true;
    Response& res = ex_->res;
    res = Response{static_cast<http::status>(a.status), ex_->version};
    res.set(http::field::date, httpDate());
    if (!a.contentType.empty()) res.set(http::field::content_type, a.contentType);
    for (const auto& [name, value] : a.headers) res.set(name, value);
    res.body() = std::move(a.body);
    res.content_length(res.body().size());
    const bool keepAlive = ex_->keepAlive && !handlers_->closing->load();
    res.keep_alive(keepAlive);
    writeThenGoOn(keepAlive);
  }

  void sendContinue() {
    ex_->res = Response{http::status::continue_, ex_->version};
    write(Then::ReadBody);
  }

  void redirect() {
    const HeadDecision& d = ex_->decision;
    Response& res = ex_->res;
    res = Response{http::status::moved_permanently, ex_->version};
    res.set(http::field::location, d.location);
    res.set(http::field::date, httpDate());
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = redirectBody(d.location);
    res.prepare_payload();
    const bool keepAlive = d.keepAlive && !handlers_->closing->load();
    res.keep_alive(keepAlive);
    writeThenGoOn(keepAlive);
  }

  void refuseLarge() {
    if (limits().tooLarge) return answerThenDrain(*limits().tooLarge);
    if (handlers_->onBodyTooLarge) handlers_->onBodyTooLarge();
    answerThenDrain(http::status::ok);
  }

  // An empty answer with Connection: close, then a brief drain.
  void answerThenDrain(http::status status) {
    answerThenDrain(HttpAnswer{static_cast<unsigned>(status), "", ""});
  }

  // `a` with Connection: close, then a brief drain.
  void answerThenDrain(HttpAnswer a) {
    Response& res = ex_->res;
    res = Response{static_cast<http::status>(a.status), ex_->version};
    res.set(http::field::date, httpDate());
    if (!a.contentType.empty()) res.set(http::field::content_type, a.contentType);
    for (const auto& [name, value] : a.headers) res.set(name, value);
    res.body() = std::move(a.body);
    res.content_length(res.body().size());
    res.keep_alive(false);
    write(Then::Drain);
  }

  // For bytes that are no request at all.
  void answerMalformed() {
    if (!ex_) ex_ = std::make_unique<Exchange>();
    Response& res = ex_->res;
    res = Response{http::status::bad_request, 11};
    res.set(http::field::connection, "close");
    res.content_length(0);
    write(Then::Close);
  }

  // Writes the answer, then serves the next request or closes.
  void writeThenGoOn(bool keepAlive) { write(keepAlive ? Then::NextRequest : Then::Close); }

  // Writes the answer held, then does `then`. The answer to HEAD is its
  // head alone, which keeps the length of the body it leaves out. A caller
  // that has gone away ends the connection quietly.
  void write(Then then) {
    if (ex_->decision.headOnly) ex_->res.body().clear();
    ex_->serializer.emplace(ex_->res);
    http::async_write(socket_, *ex_->serializer,
                      [self = shared_from_this(), then](beast::error_code ec, size_t) {
                        if (!ec) self->afterWrite(then);
                      });
  }

  void afterWrite(Then then) {
    switch (then) {
      case Then::ReadBody: return readBody();
      case Then::NextRequest: return awaitRequest();
      case Then::Close: return close();
      case Then::Drain: return drain();
    }
  }

  // Reads and drops what the caller still sends, so that it receives the
  // answer rather than a reset.
  void drain() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    ex_->drainUntil = std::chrono::steady_clock::now() + kDrainTotal;
    ex_->sink = std::make_unique<char[]>(kDrainChunk);
    ex_->timer.emplace(executor());
    drainMore();
  }

  void drainMore() {
    const auto now = std::chrono::steady_clock::now();
    if (now >= ex_->drainUntil) return close();
    ex_->timer->expires_after(
        std::min<std::chrono::steady_clock::duration>(kDrainQuiet, ex_->drainUntil - now));
    ex_->timer->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->close();
    });
    socket_.async_read_some(asio::buffer(ex_->sink.get(), kDrainChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->close();
                              self->drainMore();
                            });
  }

  void abandon() {
    abandoned_ = true;
    close();
  }

  const ServerLimits& limits() const { return handlers_->limits; }

  // Closes the connection without an answer `after` from now, unless
  // armed again or disarmed first; zero disarms.
  void armDeadline(std::chrono::milliseconds after) {
    const uint64_t turn = ++deadlineTurn_;
    if (after.count() <= 0) return void(deadline_.cancel());
    deadline_.expires_after(after);
    deadline_.async_wait([weak = weak_from_this(), turn](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || turn != self->deadlineTurn_) return;
      self->timedOut_ = true;
      self->close();
    });
  }

  void disarmDeadline() { armDeadline(std::chrono::milliseconds(0)); }

  void close() {
    deadline_.cancel();
    if (ex_ && ex_->timer) ex_->timer->cancel();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  tcp::socket socket_;
  const std::shared_ptr<const Handlers> handlers_;
  const std::unique_ptr<OpenMark> mark_;
  asio::steady_timer deadline_;
  uint64_t deadlineTurn_ = 0;
  // A deadline passed: what is under way ends without an answer.
  bool timedOut_ = false;
  beast::flat_buffer buffer_;
  std::unique_ptr<Exchange> ex_;
  uint64_t requestNumber_ = 0;
  bool abandoned_ = false;
};

}  // namespace

// The accepting side of a server, shared with its pending work so that it
// outlives a server object that goes first.
struct HttpServer::Listener : std::enable_shared_from_this<Listener> {
  Listener(IoThreads& threads, Handlers h)
      : io(threads),
        acceptor(threads.first()),
        retry(threads.first()),
        handlers(std::make_shared<const Handlers>(std::move(h))) {}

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
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // The queue is empty: a run of failures is over.
        if (failing) logLine("http: accepting again");
        failing = false;
        break;
      }
      if (!isPassingAcceptFailure(err)) return fail(fmt::format("accept: {}", errnoText(err)));
      return backOff(err);
    }
    awaitConnections();
  }

  // One line for a run of failures, however long it lasts and however
  // often a connection is taken in between; the run ends with a line of
  // its own once the listen queue is empty.
  void backOff(int err) {
    if (!failing)
      logLine(fmt::format("http: accept error: {}; accepting pauses, retried after 5ms up to every 1s",
                          errnoText(err)));
    failing = true;
    pause = pause.count() == 0 ? std::chrono::milliseconds(5)
                               : std::min(pause * 2, std::chrono::milliseconds(1000));
    retry.expires_after(pause);
    retry.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->awaitConnections();
    });
  }

  // Hands the accepted `fd` to the next loop, which registers it itself:
  // a socket is only ever registered by the thread that runs its loop.
  void startConnection(int fd) {
    const size_t cap = handlers->limits.maxConnections;
    if (cap > 0 && handlers->open->load() >= cap) return void(::close(fd));
    auto mark = std::make_unique<OpenMark>(handlers->open);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    asio::io_context& loop = io.next();
    asio::post(loop,
               [&loop, fd, v6 = family == AF_INET6, handlers = handlers, mark = std::move(mark)]() mutable {
                 tcp::socket socket(loop);
                 beast::error_code ec;
                 socket.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
                 if (ec) {
                   ::close(fd);
                   logLine("http: cannot take a connection:", ec.message());
                   return;
                 }
                 std::make_shared<Connection>(std::move(socket), handlers, std::move(mark))->start();
               });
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

  IoThreads& io;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  const std::shared_ptr<const Handlers> handlers;
  int family = AF_INET6;
  std::chrono::milliseconds pause{0};
  // A run of passing failures is under way.
  bool failing = false;
  std::function<void(const std::string&)> onFailure;
};

std::string_view headerOf(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers)
    if (key == name) return value;
  return {};
}

HttpHandler answerAtOnce(std::function<HttpAnswer(std::string_view method, std::string_view path)> answer) {
  return [answer = std::move(answer)](HttpRequest request, Reply reply) {
    reply(answer(request.method, request.path));
  };
}

HttpServer::HttpServer(IoThreads& io, HttpHandler handler, TooLargeHook onBodyTooLarge, ServerLimits limits)
    : listener_(std::make_shared<Listener>(
          io, Handlers{std::move(handler), std::move(onBodyTooLarge), std::move(limits)})) {}

HttpServer::~HttpServer() {
  asio::post(listener_->acceptor.get_executor(), [listener = listener_] { listener->stop(); });
}

// Hands the listening socket `fd` to the acceptor on the acceptor's own
// loop, and waits: a socket is only ever registered by the thread that
// runs its loop.
bool HttpServer::adopt(Fd fd, int family, std::string* err) {
  std::promise<beast::error_code> adopted;
  asio::post(listener_->acceptor.get_executor(), [&, raw = fd.release()] {
    beast::error_code ec;
    listener_->family = family;
    listener_->acceptor.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), raw, ec);
    if (ec) ::close(raw);
    if (!ec) listener_->acceptor.non_blocking(true, ec);
    adopted.set_value(ec);
  });
  const beast::error_code ec = adopted.get_future().get();
  if (ec) *err = ec.message();
  return !ec;
}

bool HttpServer::listen(const std::string& port, std::string* err) {
  uint16_t number = 0;
  std::string why;
  Fd fd;
  int family = AF_INET6;
  if (parsePort(port, &number, &why) && openListener(number, &fd, &family, &why) &&
      adopt(std::move(fd), family, &why))
    return true;
  *err = fmt::format("listen tcp :{}: {}", port, why);
  return false;
}

bool HttpServer::listenOn(const std::string& address, const std::string& port, std::string* err) {
  uint16_t number = 0;
  std::string why;
  beast::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address, ec);
  Fd fd;
  if (ec) {
    why = "invalid address";
  } else if (parsePort(port, &number, &why) && openListenerAt(tcp::endpoint(ip, number), &fd, &why) &&
             adopt(std::move(fd), ip.is_v6() ? AF_INET6 : AF_INET, &why)) {
    return true;
  }
  const bool v6 = address.find(':') != std::string::npos;
  *err = fmt::format("listen tcp {}:{}: {}", v6 ? "[" + address + "]" : address, port, why);
  return false;
}

int HttpServer::boundPort() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(listener_->acceptor.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return -1;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

void HttpServer::start(std::function<void(const std::string&)> onFailure) {
  asio::post(listener_->acceptor.get_executor(), [listener = listener_, onFailure = std::move(onFailure)] {
    listener->onFailure = onFailure;
    listener->awaitConnections();
  });
}

void HttpServer::stopAccepting() {
  std::promise<void> stopped;
  listener_->handlers->closing->store(true);
  asio::post(listener_->acceptor.get_executor(), [&stopped, listener = listener_] {
    listener->stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
}

bool HttpServer::awaitAnswers(std::chrono::steady_clock::time_point deadline) {
  Unanswered& unanswered = *listener_->handlers->unanswered;
  std::unique_lock<std::mutex> lock(unanswered.mutex);
  return unanswered.none.wait_until(lock, deadline, [&unanswered] { return unanswered.count == 0; });
}

bool HttpServer::serve(std::string* err) {
  std::promise<std::string> failed;
  std::future<std::string> failure = failed.get_future();
  start([&failed](const std::string& text) { failed.set_value(text); });
  *err = failure.get();
  return false;
}
