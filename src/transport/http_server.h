// An HTTP/1.1 listener, event-driven on the I/O threads: an idle keep-alive
// connection costs a socket and a small buffer, not a thread. Requests on
// one connection are served one after another; every path in clean form
// goes to one handler, which answers now or later from any thread. What is
// done with each request is decided by transport/request_decision.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "transport/request_decision.h"

class IoThreads;

// One answer. No content type sends no Content-Type header.
// A header of a request or an answer: its name and value.
using HttpHeader = std::pair<std::string, std::string>;

struct HttpAnswer {
  unsigned status = 200;
  std::string contentType;
  std::string body;
  // Further headers of the answer.
  std::vector<HttpHeader> headers = {};
};

// What a handler sees of one request.
struct HttpRequest {
  std::string method;
  std::string path;  // clean, without the query
  std::string body;
  std::string query = {};  // what follows the first "?" of the target, as sent
  // The request's headers, names in lower case, in their order.
  std::vector<HttpHeader> headers = {};
};

// The value of the first header `name` (lower case) of `request`, or empty.
std::string_view headerOf(const HttpRequest& request, std::string_view name);

// Sends the answer to its request: from any thread, once. When every copy
// is gone without a call, the connection closes without an answer.
using Reply = std::function<void(HttpAnswer)>;

// Called on an I/O thread for each request that reaches the handler. It
// should return soon; the answer may follow later through `reply`.
using HttpHandler = std::function<void(HttpRequest request, Reply reply)>;

// Called on an I/O thread for a request whose body is over kMaxBodyBytes,
// before its empty answer; the body never reaches the handler.
using TooLargeHook = std::function<void()>;

// Looks at a request whose head is in and whose body is not read yet (its
// body is empty): an answer refuses it, and is written with
// "Connection: close" before any byte of the body is read (no 100 answer).
using HeadJudge = std::function<std::optional<HttpAnswer>(const HttpRequest& head)>;

// How long a connection may take over each part of a request, and what is
// judged before a body is read. The defaults are the intake's.
struct ServerLimits {
  // From the first byte of a request until its head is in.
  std::chrono::milliseconds headDeadline{60000};
  // For the body: while no byte of it arrives, or with `wholeBody`, for
  // the whole of it. A deadline that passes closes the connection without
  // an answer; nothing is handed over.
  std::chrono::milliseconds bodyDeadline{60000};
  bool wholeBody = false;
  // Between requests on a keep-alive connection; zero keeps it open.
  std::chrono::milliseconds idleDeadline{0};
  // Connections open at once; zero is no cap. Over it, a new connection
  // is closed at once.
  size_t maxConnections = 0;
  // The largest body read.
  size_t bodyLimit = kMaxBodyBytes;
  // The answer to a body over bodyLimit; without one, the empty 200 after
  // the TooLargeHook.
  std::optional<HttpAnswer> tooLarge = std::nullopt;
  HeadJudge judgeHead = {};
  // A body that did not arrive whole is dropped rather than handed over.
  bool dropCutShort = false;
};

// A handler that answers at once from the method and the path alone.
HttpHandler answerAtOnce(std::function<HttpAnswer(std::string_view method, std::string_view path)> answer);

class HttpServer {
 public:
  // The listener and its connections run on `io`, which must outlive them.
  HttpServer(IoThreads& io, HttpHandler handler, TooLargeHook onBodyTooLarge = {}, ServerLimits limits = {});
  // Stops accepting; open connections go on until they end.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on ":" + `port` on every interface (IPv6 and IPv4).
  // An empty port lets the system choose one.
  bool listen(const std::string& port, std::string* err);

  // Opens the listener on `address` (an IPv4 or IPv6 address) and `port`
  // alone.
  bool listenOn(const std::string& address, const std::string& port, std::string* err);

  // The port the listener is bound to.
  int boundPort() const;

  // Starts accepting and returns at once. A passing failure of accept()
  // (out of descriptors, for one) pauses accepting for 5 ms doubling up to
  // 1 s until a connection is taken again, with one line when it begins
  // and one when it ends; a lasting one ends accepting and is handed to
  // `onFailure`.
  void start(std::function<void(const std::string&)> onFailure = {});

  // Starts accepting and waits until accepting fails lastingly; returns
  // false with the failure's text.
  bool serve(std::string* err);

  // Closes the listener: a new connection is refused from the return on,
  // while the connections open go on; every answer from the call on
  // carries Connection: close and ends its connection. Not from an I/O
  // thread.
  void stopAccepting();

  // Waits until every request handed to the handler has its answer written
  // (or its connection gone), or until `deadline`; returns whether every
  // one has.
  bool awaitAnswers(std::chrono::steady_clock::time_point deadline);

  struct Listener;

 private:
  bool adopt(Fd fd, int family, std::string* err);

  std::shared_ptr<Listener> listener_;
};

// Reads a listener's port: empty (the system chooses), a number from 0 to
// 65535 or a service name the system knows. Returns false with `err` set
// when `text` is none of these.
bool parsePort(const std::string& text, uint16_t* port, std::string* err);
