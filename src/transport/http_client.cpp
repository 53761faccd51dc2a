// The outbound client on libcurl. Each client owns one easy handle,
// created at its first request; the transfer loop runs it. Clients without
// a proxy setting take their connections from the process-wide pool; the
// others have a pool of their own.
#include "transport/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/log.h"
#include "common/redact.h"
#include "common/text.h"
#include "transport/proxy_env.h"
#include "transport/transfer_loop.h"

namespace {

// Ten requests in all: the tenth redirect answer in a row is a failure.
constexpr long kMaxRedirects = 9;
constexpr const char* kProtocols = "http,https";
// How long past its own time-out a request may run before its waiter
// gives up on it.
constexpr std::chrono::seconds kStuckTransferGrace(5);

enum class ProxyMode { Environment, Fixed, None };

// Every connection socket is opened close-on-exec.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The default transport shared by every client without a proxy setting:
// its connection pool and the proxy variables read at its first request.
// Lives for the whole process. A burst of more requests at once than the
// pool keeps idle connections for leaves the pool holding a connection per
// request of the burst; once the burst is over, the pool is renewed, and
// the old one closes its connections when its last client goes.
struct DefaultTransport {
  std::mutex mutex;  // guards the four below
  std::shared_ptr<ConnectionPool> pool = std::make_shared<ConnectionPool>();
  size_t inFlight = 0;
  size_t peak = 0;
  std::once_flag envOnce;
  ProxyEnvironment env;

  // The pool for one more request.
  std::shared_ptr<ConnectionPool> acquire() {
    std::lock_guard<std::mutex> lock(mutex);
    peak = std::max(peak, ++inFlight);
    return pool;
  }

  // A request is over.
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    if (--inFlight > 0 || peak <= static_cast<size_t>(kMaxIdleConnections)) return;
    pool = std::make_shared<ConnectionPool>();
    peak = 0;
  }
};

DefaultTransport& defaultTransport() {
  // Never destroyed: request threads may still run while the process ends.
  static DefaultTransport* transport = new DefaultTransport;
  return *transport;
}

const ProxyEnvironment& environmentProxies(DefaultTransport& t) {
  std::call_once(t.envOnce, [&t] { t.env = readProxyEnvironment(); });
  return t.env;
}

// The trust store named by SSL_CERT_FILE and SSL_CERT_DIR, read once, as
// OpenSSL programs honour them.
struct TrustVariables {
  std::string file;
  std::string dir;
};

const TrustVariables& trustVariables() {
  static const TrustVariables vars = [] {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    return TrustVariables{file ? file : "", dir ? dir : ""};
  }();
  return vars;
}

void setTrustStore(CURL* easy, const HttpClientOptions& options) {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, options.caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    return;
  }
  const TrustVariables& vars = trustVariables();
  if (!vars.file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, vars.file.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, vars.file.c_str());
  }
  if (!vars.dir.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, vars.dir.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, vars.dir.c_str());
  }
}

// What the callbacks of one request collect. Each answer head resets it
// (all but `headOnly`), so a followed redirect leaves nothing behind.
struct Transfer {
  bool headOnly = false;  // the exchange ends with the final answer's head
  std::string body;
  long status = 0;
  bool inHead = false;
  bool location = false;
  bool finalHead = false;
};

long statusOf(std::string_view statusLine) {
  size_t blank = statusLine.find(' ');
  if (blank == std::string_view::npos) return 0;
  long code = 0;
  for (size_t i = blank + 1; i < statusLine.size() && statusLine[i] >= '0' && statusLine[i] <= '9'; ++i)
    code = code * 10 + (statusLine[i] - '0');
  return code;
}

void onHeadEnd(Transfer& ex) {
  ex.inHead = false;
  const bool interim = ex.status < 200;
  const bool redirect = ex.status >= 300 && ex.status < 400 && ex.location;
  ex.finalHead = !interim && !redirect;
}

size_t onHeader(char* data, size_t size, size_t count, void* userp) {
  auto& ex = *static_cast<Transfer*>(userp);
  std::string_view line(data, size * count);
  if (startsWithNoCase(line, "HTTP/")) {
    const bool headOnly = ex.headOnly;
    ex = Transfer{};
    ex.headOnly = headOnly;
    ex.status = statusOf(line);
    ex.inHead = true;
  } else if (ex.inHead && (line == "\r\n" || line == "\n")) {
    onHeadEnd(ex);
    // Returning short stops the transfer before any of the body is read.
    if (ex.finalHead && ex.headOnly) return 0;
  } else if (ex.inHead && startsWithNoCase(line, "location:")) {
    ex.location = true;
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* userp) {
  auto& ex = *static_cast<Transfer*>(userp);
  if (!ex.headOnly) ex.body.append(data, size * count);
  return size * count;
}

// The failure's kind and the library's detail, with the request URL, its
// secrets, the proxy and every other URL taken out.
std::string failureText(CURLcode code, const char* detail, const std::string& url,
                        const std::string& proxy) {
  std::string text = curl_easy_strerror(code);
  if (detail[0] != '\0' && text != detail) text = text + ": " + detail;
  return withoutUrls(std::move(text), url, proxy);
}

// What kind of failure ended a request without an answer.
FailureKind failureKindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return FailureKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_SHUTDOWN_FAILED: return FailureKind::Tls;
    case CURLE_OPERATION_TIMEDOUT: return FailureKind::TimedOut;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return FailureKind::Protocol;
    default:  // a URL or scheme refused, a CA file not loaded, no transport thread ...
      return FailureKind::Local;
  }
}

// Checks that `value` parses as an absolute URL, without guessing a
// scheme; false with `what` and the parse error's text in `err`.
bool parsesAsUrl(const std::string& value, unsigned int flags, std::string_view what, std::string* err) {
  CURLU* parsed = curl_url();
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, value.c_str(), flags);
  curl_url_cleanup(parsed);
  if (rc == CURLUE_OK) return true;
  *err = std::string(what) + curl_url_strerror(rc);
  return false;
}

// A request URL must name its scheme: the library would otherwise take a
// bare "host/path" as http and send, for instance, a webhook key in the
// clear.
bool checkRequestUrl(const std::string& url, std::string* err) {
  return parsesAsUrl(url, 0, "invalid URL: ", err);
}

// What every request carries: its URL, method, headers and body, the
// time-out of the whole exchange, the redirect rules and the socket rule.
void setRequest(CURL* h, const std::string& url, curl_slist* headers, const std::string_view* postBody,
                std::chrono::milliseconds timeout) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "kestrix-msg");
  // HTTP/1.1 over TLS too: the library would otherwise move to HTTP/2
  // wherever a server offers it.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (postBody) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody->data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
}

}  // namespace

bool checkHttpUrl(const std::string& url, std::string* err) {
  CURLU* parsed = curl_url();
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
  bool ok = rc == CURLUE_OK;
  if (!ok) {
    *err = curl_url_strerror(rc);
  } else if (std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0) {
    *err = "the scheme is neither http nor https";
    ok = false;
  }
  curl_free(scheme);
  curl_url_cleanup(parsed);
  return ok;
}

bool checkProxyUrl(const std::string& url, std::string* err) {
  return parsesAsUrl(url, CURLU_NON_SUPPORT_SCHEME, "invalid proxy URL: ", err);
}

void initHttpTransport() { initCurl(); }

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct HttpClient::Impl {
  ProxyMode mode = ProxyMode::None;
  std::string proxy;
  HttpClientOptions options;
  // The pool the handle takes its connections from: the client's own, or
  // the default transport's of its last request. Declared before the
  // handle, which must let go of it first.
  std::shared_ptr<ConnectionPool> pool;
  std::unique_ptr<CURL, EasyCleanup> easy;

  Impl(ProxyMode m, std::string p, const HttpClientOptions& o) : mode(m), proxy(std::move(p)), options(o) {}

  CURL* handle();
  void attachPool(CURL* h);
  void setProxy(CURL* h, const std::string& url);
  HttpResult perform(const std::string& url, curl_slist* headers, const std::string_view* postBody,
                     bool headOnly);
};

CURL* HttpClient::Impl::handle() {
  if (!easy) easy.reset(curl_easy_init());
  return easy.get();
}

// Attaches the handle to the client's own pool, or to the default
// transport's current one for one more request.
void HttpClient::Impl::attachPool(CURL* h) {
  std::shared_ptr<ConnectionPool> next;
  if (mode == ProxyMode::Environment) {
    next = defaultTransport().acquire();
  } else {
    next = pool ? pool : std::make_shared<ConnectionPool>();
  }
  next->attach(h);
  pool = std::move(next);
}

// Sets the proxy explicitly in every mode: an empty value keeps the library
// from reading the environment on its own.
void HttpClient::Impl::setProxy(CURL* h, const std::string& url) {
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (mode == ProxyMode::Fixed) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    return;
  }
  if (mode == ProxyMode::None) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    return;
  }
  DefaultTransport& t = defaultTransport();
  const ProxyEnvironment& env = environmentProxies(t);
  curl_easy_setopt(h, CURLOPT_PROXY, proxyForUrl(env, url).c_str());
  std::string noProxy = noProxyList(env);
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());  // copied by the library
}

HttpResult HttpClient::Impl::perform(const std::string& url, curl_slist* headers,
                                     const std::string_view* postBody, bool headOnly) {
  HttpResult result;
  if (!checkRequestUrl(url, &result.error)) {
    result.failure = FailureKind::Local;
    return result;
  }
  CURL* h = handle();
  if (!h) {
    result.error = "cannot create an HTTP transfer";
    result.failure = FailureKind::Local;
    return result;
  }
  curl_easy_reset(h);
  Transfer ex;
  ex.headOnly = headOnly;
  char detail[CURL_ERROR_SIZE] = "";
  setRequest(h, url, headers, postBody, options.timeout);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  setTrustStore(h, options);
  setProxy(h, url);
  attachPool(h);

  CURLcode code = runTransfer(h, options.timeout + kStuckTransferGrace);
  if (mode == ProxyMode::Environment) defaultTransport().release();
  // The buffer and the callbacks' state live on this stack frame only.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  result.answered = code == CURLE_OK || ex.finalHead;
  if (result.answered) {
    result.status = ex.status;
    result.body = std::move(ex.body);
  } else {
    result.error = failureText(code, detail, url, proxy);
    result.failure = failureKindOf(code);
  }
  return result;
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

HttpClient HttpClient::forAlert(const std::string& httpProxyUrl, const HttpClientOptions& options) {
  initHttpTransport();
  if (httpProxyUrl.empty())
    return HttpClient(std::make_unique<Impl>(ProxyMode::Environment, std::string(), options));
  std::string parseError;
  if (!checkProxyUrl(httpProxyUrl, &parseError)) {
    logLine(parseError);
    return HttpClient(std::make_unique<Impl>(ProxyMode::None, std::string(), options));
  }
  return HttpClient(std::make_unique<Impl>(ProxyMode::Fixed, httpProxyUrl, options));
}

HttpClient HttpClient::direct(const HttpClientOptions& options) {
  initHttpTransport();
  return HttpClient(std::make_unique<Impl>(ProxyMode::None, std::string(), options));
}

HttpResult HttpClient::post(const std::string& url, std::string_view contentType, std::string_view body) {
  std::string typeHeader = "Content-Type: " + std::string(contentType);
  curl_slist* headers = curl_slist_append(nullptr, typeHeader.c_str());
  // The library would otherwise hold back larger bodies for a 100 answer.
  headers = curl_slist_append(headers, "Expect:");
  HttpResult result = impl_->perform(url, headers, &body, false);
  curl_slist_free_all(headers);
  return result;
}

HttpResult HttpClient::get(const std::string& url) { return impl_->perform(url, nullptr, nullptr, false); }

HttpResult HttpClient::probe(const std::string& url) { return impl_->perform(url, nullptr, nullptr, true); }
