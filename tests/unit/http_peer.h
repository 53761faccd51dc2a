// Loopback peers for the client and channel tests: a recording HTTP(S)
// server with the test CA's certificates and a CONNECT proxy.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback.h"
#include "test_pki.h"

struct PeerRequest {
  std::string method;
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct PeerReply {
  enum class Mode {
    Answer,       // the whole answer
    Silent,       // never answers, holds the connection
    PartialBody,  // the head and `body`, announcing 100 bytes more, then holds
    Endless,      // the head announcing 1 GiB, then body bytes until the client
                  // goes away or kEndlessBodyBound were sent, then holds
  };
  static constexpr size_t kEndlessBodyBound = 64 * 1024 * 1024;
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Mode mode = Mode::Answer;
};

enum class PeerTls { None, Trusted, Rogue };

// An HTTP/1.1 server on 127.0.0.1 with keep-alive, one thread per
// connection, that records every request and answers through `handler`.
class HttpPeer {
 public:
  using Handler = std::function<PeerReply(const PeerRequest&)>;
  explicit HttpPeer(PeerTls tls = PeerTls::None, Handler handler = {});
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  // "http(s)://127.0.0.1:<port>" without a trailing slash.
  std::string base() const;
  int port() const { return port_; }
  std::vector<PeerRequest> requests() const;
  int connections() const { return connections_.load(); }
  // Connections the peer holds open now.
  int openConnections() const;
  // Body bytes the Endless answers have sent so far, all connections.
  size_t endlessBytesSent() const;
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> connections_{0};
};

// A CONNECT-only proxy on 127.0.0.1 that records each tunnel's target and
// relays it to 127.0.0.1 at the target's port.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string url() const;
  std::vector<std::string> targets() const;

 private:
  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};
