// The outbound client on libcurl. Each client owns (or borrows from the
// default transport) one transfer, created at its first request, whose
// open connections serve the client's later requests.
#include "transport/http_client.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "common/log.h"
#include "common/redact.h"
#include "common/text.h"
#include "transport/proxy_env.h"

namespace {

// Ten requests in all: the tenth redirect answer in a row is a failure.
constexpr long kMaxRedirects = 9;
// Idle transfers the default transport keeps for later alerts.
constexpr size_t kMaxIdleTransfers = 16;
constexpr const char* kProtocols = "http,https";

enum class ProxyMode { Environment, Fixed, None };

// One easy handle driven by a multi handle of its own; the multi handle
// holds the open connections, so the pair is what a client keeps and what
// the default transport pools.
struct Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

// Descriptors from 3 up that would survive an exec.
std::set<int> inheritableFds() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  const int own = dirfd(dir);
  while (struct dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd < 3 || fd == own) continue;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

// A new multi handle. The library opens its wake-up socket pair without
// close-on-exec; the descriptors it added are marked here so that child
// processes (the alert script) never inherit them.
CURLM* newMulti() {
  const std::set<int> before = inheritableFds();
  CURLM* multi = curl_multi_init();
  for (int fd : inheritableFds())
    if (!before.count(fd)) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return multi;
}

Transfer newTransfer() { return Transfer{curl_easy_init(), newMulti()}; }

void freeTransfer(Transfer t) {
  if (t.easy) curl_easy_cleanup(t.easy);
  if (t.multi) curl_multi_cleanup(t.multi);
}

// Every connection socket is opened close-on-exec.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Runs the transfer to its end. The library enforces the request's
// time-out; the loop's own deadline only guards against a stuck handle.
CURLcode runTransfer(Transfer& t, std::chrono::milliseconds timeout) {
  if (curl_multi_add_handle(t.multi, t.easy) != CURLM_OK) return CURLE_FAILED_INIT;
  const auto deadline = std::chrono::steady_clock::now() + timeout + std::chrono::seconds(5);
  CURLcode code = CURLE_OPERATION_TIMEDOUT;
  int running = 1;
  while (running && std::chrono::steady_clock::now() < deadline) {
    if (curl_multi_perform(t.multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    if (running) curl_multi_poll(t.multi, nullptr, 0, 200, nullptr);
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(t.multi, &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy) code = msg->data.result;
  curl_multi_remove_handle(t.multi, t.easy);
  return code;
}

// The default transport shared by every client without a proxy setting:
// idle transfers (each with its open connections), a share of DNS
// answers and TLS sessions, and the proxy variables read at its first
// request. Lives for the whole process.
struct DefaultTransport {
  std::mutex poolMutex;
  std::vector<Transfer> idle;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
  std::once_flag envOnce;
  ProxyEnvironment env;
};

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
  static_cast<DefaultTransport*>(userptr)->shareLocks[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* userptr) {
  static_cast<DefaultTransport*>(userptr)->shareLocks[data].unlock();
}

DefaultTransport& defaultTransport() {
  // Never destroyed: request threads may still run while the process ends.
  static DefaultTransport* transport = [] {
    initHttpTransport();
    auto* t = new DefaultTransport;
    t->share = curl_share_init();
    curl_share_setopt(t->share, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(t->share, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(t->share, CURLSHOPT_USERDATA, t);
    curl_share_setopt(t->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(t->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return t;
  }();
  return *transport;
}

const ProxyEnvironment& environmentProxies(DefaultTransport& t) {
  std::call_once(t.envOnce, [&t] { t.env = readProxyEnvironment(); });
  return t.env;
}

Transfer borrowTransfer(DefaultTransport& t) {
  {
    std::lock_guard<std::mutex> lock(t.poolMutex);
    if (!t.idle.empty()) {
      Transfer transfer = t.idle.back();
      t.idle.pop_back();
      return transfer;
    }
  }
  return newTransfer();
}

void returnTransfer(DefaultTransport& t, Transfer transfer) {
  {
    std::lock_guard<std::mutex> lock(t.poolMutex);
    if (t.idle.size() < kMaxIdleTransfers) {
      t.idle.push_back(transfer);
      return;
    }
  }
  freeTransfer(transfer);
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
struct Exchange {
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

void onHeadEnd(Exchange& ex) {
  ex.inHead = false;
  const bool interim = ex.status < 200;
  const bool redirect = ex.status >= 300 && ex.status < 400 && ex.location;
  ex.finalHead = !interim && !redirect;
}

size_t onHeader(char* data, size_t size, size_t count, void* userp) {
  auto& ex = *static_cast<Exchange*>(userp);
  std::string_view line(data, size * count);
  if (startsWithNoCase(line, "HTTP/")) {
    const bool headOnly = ex.headOnly;
    ex = Exchange{};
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
  auto& ex = *static_cast<Exchange*>(userp);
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

// Checks that `value` parses as an absolute URL, without guessing a
// scheme. Returns the parse error's text, or an empty string.
std::string urlParseError(const std::string& value, unsigned int flags) {
  CURLU* parsed = curl_url();
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, value.c_str(), flags);
  curl_url_cleanup(parsed);
  return rc == CURLUE_OK ? std::string() : curl_url_strerror(rc);
}

std::string proxyParseError(const std::string& value) {
  std::string err = urlParseError(value, CURLU_NON_SUPPORT_SCHEME);
  return err.empty() ? err : "invalid proxy URL: " + err;
}

// A request URL must name its scheme: the library would otherwise take a
// bare "host/path" as http and send, for instance, a webhook key in the
// clear.
std::string requestUrlError(const std::string& url) {
  std::string err = urlParseError(url, 0);
  return err.empty() ? err : "invalid URL: " + err;
}

}  // namespace

std::string httpUrlError(const std::string& url) {
  CURLU* parsed = curl_url();
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
  std::string err = rc == CURLUE_OK ? std::string() : curl_url_strerror(rc);
  if (err.empty() && std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0)
    err = "the scheme is neither http nor https";
  curl_free(scheme);
  curl_url_cleanup(parsed);
  return err;
}

std::string proxyUrlError(const std::string& url) { return proxyParseError(url); }

void initHttpTransport() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HttpClient::Impl {
  ProxyMode mode = ProxyMode::None;
  std::string proxy;
  HttpClientOptions options;
  Transfer transfer;
  CURL* easy = nullptr;  // transfer.easy once created

  Impl(ProxyMode m, std::string p, const HttpClientOptions& o) : mode(m), proxy(std::move(p)), options(o) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  CURL* handle();
  void setProxy(const std::string& url);
  HttpResult perform(const std::string& url, curl_slist* headers, const std::string_view* postBody,
                     bool headOnly);
};

HttpClient::Impl::~Impl() {
  if (!transfer.easy && !transfer.multi) return;
  if (mode == ProxyMode::Environment && transfer.easy && transfer.multi) {
    returnTransfer(defaultTransport(), transfer);
  } else {
    freeTransfer(transfer);
  }
}

CURL* HttpClient::Impl::handle() {
  if (easy) return easy;
  if (!transfer.easy && !transfer.multi)
    transfer = mode == ProxyMode::Environment ? borrowTransfer(defaultTransport()) : newTransfer();
  if (transfer.easy && transfer.multi) easy = transfer.easy;
  return easy;
}

// Sets the proxy explicitly in every mode: an empty value keeps the library
// from reading the environment on its own.
void HttpClient::Impl::setProxy(const std::string& url) {
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (mode == ProxyMode::Fixed) {
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    return;
  }
  if (mode == ProxyMode::None) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    return;
  }
  DefaultTransport& t = defaultTransport();
  const ProxyEnvironment& env = environmentProxies(t);
  curl_easy_setopt(easy, CURLOPT_SHARE, t.share);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxyForUrl(env, url).c_str());
  std::string noProxy = noProxyList(env);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());  // copied by the library
}

HttpResult HttpClient::Impl::perform(const std::string& url, curl_slist* headers,
                                     const std::string_view* postBody, bool headOnly) {
  HttpResult result;
  result.error = requestUrlError(url);
  if (!result.error.empty()) return result;
  if (!handle()) {
    result.error = "cannot create an HTTP transfer";
    return result;
  }
  curl_easy_reset(easy);
  Exchange ex;
  ex.headOnly = headOnly;
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "kestrix-msg");
  // HTTP/1.1 over TLS too: the library would otherwise move to HTTP/2
  // wherever a server offers it.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  if (postBody) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, postBody->data());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  setTrustStore(easy, options);
  setProxy(url);

  CURLcode code = runTransfer(transfer, options.timeout);
  // The buffer and the callbacks' state live on this stack frame only.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  result.answered = code == CURLE_OK || ex.finalHead;
  if (result.answered) {
    result.status = ex.status;
    result.body = std::move(ex.body);
  } else {
    result.error = failureText(code, detail, url, proxy);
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
  std::string parseError = proxyParseError(httpProxyUrl);
  if (!parseError.empty()) {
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
