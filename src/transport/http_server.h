// The HTTP/1.1 listener of the alert intake: one thread per connection,
// every path in clean form handed to one handler, an empty 200 answer once
// the handler has returned.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// The one handler of the router: it sees the request body and nothing else.
using RequestHandler = std::function<void(std::string_view body)>;

// Bodies above this size are not decoded.
inline constexpr size_t kMaxBodyBytes = 10 * 1024 * 1024;

class HttpServer {
 public:
  explicit HttpServer(RequestHandler handler) : handler_(std::move(handler)) {}
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on ":" + `port` on every interface (IPv6 and IPv4).
  // An empty port lets the system choose one. Returns the error text, or
  // an empty string on success.
  std::string listen(const std::string& port);

  // The port the listener is bound to.
  int boundPort() const;

  // Accepts connections until accepting fails lastingly; passing failures
  // are retried after a pause of 5 ms doubling up to 1 s. Returns the
  // lasting failure's text.
  std::string serve();

 private:
  RequestHandler handler_;
  int fd_ = -1;
};

// "/a/./b//c/../" -> "/a/b/": the clean form of a request path.
std::string cleanPath(std::string_view path);
