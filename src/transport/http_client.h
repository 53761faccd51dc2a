// The outbound HTTP(S) client of the chat channels and the server watch.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "transport/transport_failure.h"

// Outcome of one request. `answered` is true once the head of a final
// answer arrived (any status); `body` then holds what was read of its body,
// even when reading stopped early. Otherwise `error` describes the failure
// and never contains the request URL, and `failure` says what kind it was:
// no connection, TLS, the time limit, an answer that is no valid answer
// (redirects without end among them), or what the client would not or
// could not do (a URL it refuses, its own resources).
struct HttpResult {
  bool answered = false;
  long status = 0;
  std::string body;
  std::string error;
  FailureKind failure = FailureKind::None;
};

struct HttpClientOptions {
  // Test seam: a CA file to trust instead of the system's roots.
  // Certificates are verified either way.
  std::string caFile;
  // Bound of each request as a whole, redirects and body included.
  std::chrono::milliseconds timeout{10000};
};

// Initialises the HTTP library for the process. Safe to call from any
// thread and any number of times; the clients call it themselves, start-up
// calls it before any other thread exists. The transport thread that
// carries every request starts with the first one.
void initHttpTransport();

// Checks that `url` is an absolute http or https URL; false with what is
// wrong with it in `err`.
bool checkHttpUrl(const std::string& url, std::string* err);

// Checks that `url` parses as a proxy URL, as a client built for an alert
// requires; false with what is wrong with it in `err`.
bool checkProxyUrl(const std::string& url, std::string* err);

class HttpClient {
 public:
  // The client of one alert: `httpProxyUrl`, when non-empty, is the only
  // proxy and the client keeps connections of its own (a value that does
  // not parse as a URL is logged and gives direct connections); when empty,
  // the process-wide transport that reuses connections and TLS sessions
  // across alerts and takes its proxy from HTTP_PROXY, HTTPS_PROXY and
  // NO_PROXY.
  static HttpClient forAlert(const std::string& httpProxyUrl, const HttpClientOptions& options = {});
  // A client that never uses a proxy, neither a setting nor the environment,
  // with connections of its own.
  static HttpClient direct(const HttpClientOptions& options = {});

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Each request, redirects and body included, is bounded by 10 seconds.
  // The calling thread waits while the transport thread carries the
  // request; any number of clients may wait at once.
  HttpResult post(const std::string& url, std::string_view contentType, std::string_view body);
  HttpResult get(const std::string& url);
  // A GET that ends once the head of the final answer has arrived: the
  // body is never read, so `body` stays empty. Any status is an answer.
  HttpResult probe(const std::string& url);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
