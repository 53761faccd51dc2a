#include "transport/http_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/metrics.h"
#include "common/text.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr size_t kConnectionStack = 512 * 1024;
constexpr size_t kHeaderLimit = 64 * 1024;
// A routed listener reads and drops request bodies up to this size.
constexpr size_t kRoutedBodyLimit = 64 * 1024;

// Connection sockets are used synchronously only; they share one context
// that never runs.
asio::io_context& socketContext() {
  static asio::io_context ctx;
  return ctx;
}

}  // namespace

bool parsePort(const std::string& text, uint16_t& port, std::string& err) {
  if (text.empty()) {
    port = 0;
    return true;
  }
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && ptr == text.data() + text.size()) {
    if (value > 65535) {
      err = "invalid port";
      return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
  }
  struct servent result, *found = nullptr;
  char buf[1024];
  if (getservbyname_r(text.c_str(), "tcp", &result, buf, sizeof buf, &found) != 0 || !found) {
    err = "unknown port";
    return false;
  }
  port = ntohs(static_cast<uint16_t>(found->s_port));
  return true;
}

namespace {

int openListener(uint16_t port, std::string& err) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int off = 0, on = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, SOMAXCONN) == 0)
      return fd;
    err = std::strerror(errno);
    close(fd);
    if (errno != EAFNOSUPPORT && errno != EADDRNOTAVAIL) return -1;
  }
  // No IPv6 on this machine: all IPv4 interfaces.
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = std::strerror(errno);
    return -1;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, SOMAXCONN) == 0)
    return fd;
  err = std::strerror(errno);
  close(fd);
  return -1;
}

// A listener on one address, through the library's acceptor; the socket is
// then handed over to the accepting loop.
int openListenerAt(const std::string& address, uint16_t port, std::string& err) {
  beast::error_code ec;
  asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) {
    err = "invalid address";
    return -1;
  }
  asio::ip::tcp::endpoint endpoint(ip, port);
  asio::ip::tcp::acceptor acceptor(socketContext());
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(SOMAXCONN, ec);
  int fd = ec ? -1 : acceptor.release(ec);
  if (ec || fd < 0) {
    err = ec.message();
    return -1;
  }
  // Child processes, the alert script among them, must not inherit it.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// Failures of accept() that pass: the server pauses and tries again.
bool isPassingAcceptFailure(int err) {
  switch (err) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
    case EINTR: case EAGAIN: case EPROTO: case EPERM: case ETIMEDOUT:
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

// The path of a request target in origin form or absolute form; empty for
// anything else (such as "*").
std::string_view targetPath(std::string_view target) {
  if (target.empty()) return {};
  if (target.front() != '/') {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return {};
    size_t slash = target.find('/', scheme + 3);
    if (slash == std::string_view::npos) return "/";
    target.remove_prefix(slash);
  }
  return target.substr(0, target.find('?'));
}

// The bytes a URI carries as they are: letters, digits and the unreserved
// and reserved marks. '%' counts only as the start of a %XX escape.
bool isUriByte(std::string_view text, size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '%') return hexNumberAt(text, at + 1, 2) >= 0;
  return c != 0 && std::string_view("-._~:/?#[]@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// `url` fit for the Location header: every byte a URI does not carry as it
// is (control bytes, blank, " < > \ ^ ` { | }, bytes from 0x80 and a '%'
// that starts no escape) is percent-encoded; everything else is kept.
std::string locationValue(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (size_t i = 0; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (isUriByte(url, i)) {
      out += static_cast<char>(c);
    } else {
      appendPercentEncoded(out, c);
    }
  }
  return out;
}

// `text` as HTML text: the five characters with a meaning in markup become
// their character references.
std::string htmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

using Parser = http::request_parser<http::string_body>;

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

class Connection {
 public:
  Connection(int fd, const RequestHandler& handler, const RouteHandler& routes)
      : socket_(socketContext()), handler_(handler), routes_(routes) {
    socket_.assign(asio::ip::tcp::v6(), fd);
  }

  void run() {
    try {
      while (routes_ ? serveRouted() : serveOne()) {
      }
    } catch (const std::exception& e) {
      logLine(e.what());
    }
    beast::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  // Serves one request; returns whether the connection stays open.
  bool serveOne() {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kMaxBodyBytes);
    beast::error_code ec;
    http::read_header(socket_, buffer_, parser, ec);
    if (ec == http::error::body_limit) return refuseLargeBody(parser);
    if (ec) return answerBadRequest(ec);
    const auto& req = parser.get();
    // Only a request with a path reaches the handler; "*" is answered
    // without it, any other target is refused before its body is read.
    std::string_view path = targetPath(view(req.target()));
    if (path.empty() && req.target() != "*") return refuseTarget(req);
    if (!path.empty()) {
      std::string clean = cleanPath(path);
      if (clean != path) return redirect(parser, clean);
    }
    if (req[http::field::expect] == "100-continue") {
      http::response<http::empty_body> cont{http::status::continue_, req.version()};
      if (!send(cont)) return false;
    }
    http::read(socket_, buffer_, parser, ec);
    if (ec == http::error::body_limit) return refuseLargeBody(parser);
    if (ec) {
      // The caller went away in the middle of the body: what arrived is
      // still handed over, but nobody is left to answer.
      if (!path.empty()) handler_(parser.get().body());
      return false;
    }
    if (!path.empty()) handler_(parser.get().body());
    return answerStatus(req, http::status::ok, req.keep_alive());
  }

  // A target that is neither a path nor "*": answered with 400 and the
  // connection closed, its body never read.
  bool refuseTarget(const http::request<http::string_body>& req) {
    if (answerStatus(req, http::status::bad_request, false)) drainBriefly();
    return false;
  }

  // Serves one request of a routed listener: the route handler chooses the
  // answer from the method and the path; HEAD gets the answer's head alone.
  bool serveRouted() {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kRoutedBodyLimit);
    beast::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    if (ec) return answerBadRequest(ec);
    const auto& req = parser.get();
    RouteReply reply = routes_(view(req.method_string()), targetPath(view(req.target())));
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::date, httpDate());
    if (!reply.contentType.empty()) res.set(http::field::content_type, reply.contentType);
    res.body() = std::move(reply.body);
    res.prepare_payload();
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::head) {
      http::response<http::empty_body> head{res.base()};
      return send(head) && req.keep_alive();
    }
    return send(res) && req.keep_alive();
  }

  bool answerBadRequest(const beast::error_code& ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset)
      return false;
    http::response<http::empty_body> res{http::status::bad_request, 11};
    res.set(http::field::connection, "close");
    res.content_length(0);
    beast::error_code ignored;
    http::write(socket_, res, ignored);
    return false;
  }

  bool answerStatus(const http::request<http::string_body>& req, http::status status, bool keepAlive) {
    http::response<http::empty_body> res{status, req.version()};
    res.set(http::field::date, httpDate());
    res.content_length(0);
    res.keep_alive(keepAlive);
    return send(res) && keepAlive;
  }

  bool redirect(Parser& parser, const std::string& clean) {
    const auto& req = parser.get();
    std::string_view target = view(req.target());
    size_t query = target.find('?');
    std::string cleanTarget = clean;
    if (query != std::string_view::npos) cleanTarget.append(target.substr(query));
    // The target is the caller's: it reaches neither the header nor the
    // markup unescaped.
    const std::string location = locationValue(cleanTarget);
    http::response<http::string_body> res{http::status::moved_permanently, req.version()};
    res.set(http::field::location, location);
    res.set(http::field::date, httpDate());
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = "<a href=\"" + htmlText(location) + "\">Moved Permanently</a>.\n";
    res.prepare_payload();
    // The body of the redirected request is not read: close afterwards
    // unless there is none.
    bool keep = req.keep_alive() && !req.has_content_length() && !req.chunked();
    res.keep_alive(keep);
    if (req.method() == http::verb::head) {
      // The answer to HEAD has the head alone; its length is the body's.
      http::response<http::empty_body> head{res.base()};
      return send(head) && keep;
    }
    return send(res) && keep;
  }

  bool refuseLargeBody(Parser& parser) {
    logLine("params error:", fmt::format("request body larger than {} bytes", kMaxBodyBytes));
    recordAlertReceived();
    recordParamsError();
    const auto& req = parser.get();
    http::response<http::empty_body> res{http::status::ok, req.version()};
    res.set(http::field::date, httpDate());
    res.content_length(0);
    res.keep_alive(false);
    if (send(res)) drainBriefly();
    return false;
  }

  // Writes one answer. A caller that has gone away ends the connection
  // quietly: that is no fault of the service.
  template <class Body>
  bool send(http::response<Body>& res) {
    beast::error_code ec;
    http::write(socket_, res, ec);
    return !ec;
  }

  // Reads and drops what the caller still sends, for at most a few
  // seconds, so that it receives the answer rather than a reset.
  void drainBriefly() {
    beast::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    const int fd = socket_.native_handle();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char sink[16384];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) break;
      ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
  }

  asio::ip::tcp::socket socket_;
  beast::flat_buffer buffer_;
  const RequestHandler& handler_;
  const RouteHandler& routes_;
};

struct ConnectionStart {
  int fd;
  const RequestHandler* handler;
  const RouteHandler* routes;
};

void* connectionThread(void* arg) {
  ConnectionStart start = *static_cast<ConnectionStart*>(arg);
  delete static_cast<ConnectionStart*>(arg);
  try {
    Connection(start.fd, *start.handler, *start.routes).run();
  } catch (const std::exception& e) {
    logLine(e.what());
  }
  return nullptr;
}

// Serves the accepted connection on a detached thread of its own.
void startConnection(int fd, const RequestHandler& handler, const RouteHandler& routes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kConnectionStack);
  pthread_t thread;
  auto* start = new ConnectionStart{fd, &handler, &routes};
  int err = pthread_create(&thread, &attr, connectionThread, start);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    delete start;
    close(fd);
    logLine("http: cannot start a connection thread:", std::strerror(err));
  }
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out.push_back('/');
    out.append(part);
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

HttpServer::~HttpServer() {
  if (fd_ >= 0) close(fd_);
}

std::string HttpServer::listen(const std::string& port) {
  uint16_t number = 0;
  std::string err;
  if (parsePort(port, number, err) && (fd_ = openListener(number, err)) >= 0) return {};
  return fmt::format("listen tcp :{}: {}", port, err);
}

std::string HttpServer::listenOn(const std::string& address, const std::string& port) {
  uint16_t number = 0;
  std::string err;
  if (parsePort(port, number, err) && (fd_ = openListenerAt(address, number, err)) >= 0) return {};
  const bool v6 = address.find(':') != std::string::npos;
  return fmt::format("listen tcp {}:{}: {}", v6 ? "[" + address + "]" : address, port, err);
}

int HttpServer::boundPort() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

std::string HttpServer::serve() {
  auto pause = std::chrono::milliseconds(0);
  for (;;) {
    int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
      pause = std::chrono::milliseconds(0);
      int on = 1;
      setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      startConnection(conn, handler_, routes_);
      continue;
    }
    int err = errno;
    if (!isPassingAcceptFailure(err)) return fmt::format("accept: {}", std::strerror(err));
    pause = pause.count() == 0 ? std::chrono::milliseconds(5) : std::min(pause * 2, std::chrono::milliseconds(1000));
    logLine(fmt::format("http: accept error: {}; retrying in {}ms", std::strerror(err), pause.count()));
    std::this_thread::sleep_for(pause);
  }
}
