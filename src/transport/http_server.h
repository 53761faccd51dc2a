// The HTTP/1.1 listener of the alert intake: one thread per connection,
// every path in clean form handed to one handler, an empty 200 answer once
// the handler has returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The one handler of the router: it sees the request body and nothing else.
using RequestHandler = std::function<void(std::string_view body)>;

// The answer a route handler chooses for one request.
struct RouteReply {
  unsigned status = 200;
  std::string contentType;
  std::string body;
};

// The handler of a routed listener (the admin port): it sees the method and
// the path of each request, without its query, and chooses the answer.
using RouteHandler = std::function<RouteReply(std::string_view method, std::string_view path)>;

// Bodies above this size are not decoded.
inline constexpr size_t kMaxBodyBytes = 10 * 1024 * 1024;

class HttpServer {
 public:
  explicit HttpServer(RequestHandler handler) : handler_(std::move(handler)) {}
  // A routed listener: every request is answered by `routes`; request
  // bodies are read and dropped, never handed on.
  explicit HttpServer(RouteHandler routes) : routes_(std::move(routes)) {}
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on ":" + `port` on every interface (IPv6 and IPv4).
  // An empty port lets the system choose one. Returns the error text, or
  // an empty string on success.
  std::string listen(const std::string& port);

  // Opens the listener on `address` (an IPv4 or IPv6 address) and `port`
  // alone. Returns the error text, or an empty string on success.
  std::string listenOn(const std::string& address, const std::string& port);

  // The port the listener is bound to.
  int boundPort() const;

  // Accepts connections until accepting fails lastingly; passing failures
  // are retried after a pause of 5 ms doubling up to 1 s. Returns the
  // lasting failure's text.
  std::string serve();

 private:
  RequestHandler handler_;
  RouteHandler routes_;
  int fd_ = -1;
};

// Reads a listener's port: empty (the system chooses), a number from 0 to
// 65535 or a service name the system knows. Returns false with `err` set
// when `text` is none of these.
bool parsePort(const std::string& text, uint16_t& port, std::string& err);

// "/a/./b//c/../" -> "/a/b/": the clean form of a request path.
std::string cleanPath(std::string_view path);
