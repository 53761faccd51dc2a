#include "http_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>


namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// ---- HTTP peer ------------------------------------------------------------

struct HttpPeer::Impl {
  PeerTls tls;
  Handler handler;
  std::atomic<int>& connections;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<asio::ssl::context> ssl;
  std::mutex mutex;
  std::condition_variable stopped;
  bool stopping = false;
  std::vector<PeerRequest> requests;
  std::atomic<size_t> endlessBytes{0};
  std::vector<int> fds;
  std::vector<std::thread> threads;
  std::thread acceptThread;

  Impl(PeerTls t, Handler h, std::atomic<int>& c) : tls(t), handler(std::move(h)), connections(c) {}

  void acceptLoop();
  void serveConnection(tcp::socket socket);
  template <typename Stream>
  void serveStream(Stream& stream);
  template <typename Stream>
  void streamEndlessly(Stream& stream, int status);
  void hold();
  void unregister(int fd);
};

void HttpPeer::Impl::acceptLoop() {
  for (;;) {
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    std::lock_guard<std::mutex> lock(mutex);
    if (ec || stopping) return;
    ++connections;
    // The peer's own sockets stay out of the client's descriptor checks.
    fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    fds.push_back(socket.native_handle());
    threads.emplace_back([this, s = std::move(socket)]() mutable { serveConnection(std::move(s)); });
  }
}

void HttpPeer::Impl::hold() {
  std::unique_lock<std::mutex> lock(mutex);
  stopped.wait(lock, [this] { return stopping; });
}

void HttpPeer::Impl::unregister(int fd) {
  std::lock_guard<std::mutex> lock(mutex);
  std::erase(fds, fd);
}

void HttpPeer::Impl::serveConnection(tcp::socket socket) {
  const int fd = socket.native_handle();
  if (tls == PeerTls::None) {
    serveStream(socket);
  } else {
    asio::ssl::stream<tcp::socket&> stream(socket, *ssl);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) serveStream(stream);
  }
  unregister(fd);
  boost::system::error_code ignored;
  socket.close(ignored);
}

template <typename Stream>
void HttpPeer::Impl::serveStream(Stream& stream) {
  boost::beast::flat_buffer buffer;
  for (int i = 0; i < 1000; ++i) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    PeerRequest record{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& field : req) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      record.headers[name] = std::string(field.value());
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      requests.push_back(record);
    }
    PeerReply reply = handler ? handler(record) : PeerReply{200, "ok", {}, PeerReply::Mode::Answer};
    if (reply.mode == PeerReply::Mode::Silent) return hold();
    if (reply.mode == PeerReply::Mode::Endless) return streamEndlessly(stream, reply.status);
    if (reply.mode == PeerReply::Mode::PartialBody) {
      std::string raw = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\nContent-Length: " +
                        std::to_string(reply.body.size() + 100) + "\r\n\r\n" + reply.body;
      asio::write(stream, asio::buffer(raw), ec);
      return hold();
    }
    http::response<http::string_body> res;
    res.version(11);
    res.result(reply.status);
    for (const auto& [name, value] : reply.headers) res.set(name, value);
    res.body() = reply.body;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(stream, res, ec);
    if (ec || !req.keep_alive()) return;
  }
}

template <typename Stream>
void HttpPeer::Impl::streamEndlessly(Stream& stream, int status) {
  const std::string head = "HTTP/1.1 " + std::to_string(status) + " OK\r\nContent-Length: 1073741824\r\n\r\n";
  boost::system::error_code ec;
  asio::write(stream, asio::buffer(head), ec);
  const std::string chunk(64 * 1024, 'x');
  while (!ec && endlessBytes < PeerReply::kEndlessBodyBound) {
    size_t n = asio::write(stream, asio::buffer(chunk), ec);
    endlessBytes += n;
  }
  if (!ec) hold();
}

namespace {

// Like most public HTTPS services, the peer takes HTTP/2 when a client
// offers it. It speaks only HTTP/1.1 after that, so a client that asked for
// HTTP/2 fails its exchange.
int preferHttp2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  static const unsigned char ours[] = "\x02h2\x08http/1.1";
  int rc = SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, ours, sizeof ours - 1, in, inlen);
  return rc == OPENSSL_NPN_NEGOTIATED ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

HttpPeer::HttpPeer(PeerTls tls, Handler handler)
    : impl_(std::make_unique<Impl>(tls, std::move(handler), connections_)) {
  if (tls != PeerTls::None) {
    const TestPki& pki = TestPki::get();
    const std::string& cert = tls == PeerTls::Trusted ? pki.serverCert : pki.rogueCert;
    const std::string& key = tls == PeerTls::Trusted ? pki.serverKey : pki.rogueKey;
    impl_->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain(asio::buffer(cert));
    impl_->ssl->use_private_key(asio::buffer(key), asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(impl_->ssl->native_handle(), preferHttp2, nullptr);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  fcntl(impl_->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

HttpPeer::~HttpPeer() { stop(); }

std::string HttpPeer::base() const {
  return std::string(impl_->tls == PeerTls::None ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

size_t HttpPeer::endlessBytesSent() const { return impl_->endlessBytes.load(); }

std::vector<PeerRequest> HttpPeer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

int HttpPeer::openConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return static_cast<int>(impl_->fds.size());
}

void HttpPeer::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stopped.notify_all();
  impl_->acceptThread.join();
  for (std::thread& t : impl_->threads) t.join();
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

// ---- CONNECT proxy --------------------------------------------------------

namespace {

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads up to the end of the request head; `rest` gets any bytes behind it.
bool readHead(int fd, std::string& head, std::string& rest) {
  std::string data;
  char chunk[4096];
  while (data.find("\r\n\r\n") == std::string::npos && data.size() < 65536) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    data.append(chunk, static_cast<size_t>(n));
  }
  size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  head = data.substr(0, end);
  rest = data.substr(end + 4);
  return true;
}

// Copies bytes both ways until a side closes or `stopping` is set.
void relay(int a, int b, const std::atomic<bool>& stopping) {
  char chunk[16384];
  while (!stopping) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(fds, 2, 200) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
      if (n <= 0 || !sendAll(fds[1 - i].fd, std::string_view(chunk, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace

ConnectProxy::ConnectProxy() {
  listenFd_ = listenLoopback(&port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  acceptor_.join();
  for (std::thread& t : threads_) t.join();
  ::close(listenFd_);
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return targets_;
}

void ConnectProxy::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void ConnectProxy::serve(int client) {
  std::string head, rest;
  int upstream = -1;
  if (readHead(client, head, rest) && head.rfind("CONNECT ", 0) == 0) {
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    upstream = connectLoopback(std::atoi(target.substr(target.rfind(':') + 1).c_str()));
    std::lock_guard<std::mutex> lock(mutex_);
    targets_.push_back(target);
    if (upstream >= 0) fds_.push_back(upstream);
  }
  if (upstream < 0) {
    sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  } else if (sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") && sendAll(upstream, rest)) {
    relay(client, upstream, stopping_);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase(fds_, client);
  std::erase(fds_, upstream);
  ::close(client);
  if (upstream >= 0) ::close(upstream);
}
