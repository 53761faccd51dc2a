#include "service/console.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

#include "channels/route.h"
#include "common/log.h"
#include "common/text.h"
#include "common/threads.h"
#include "delivery/cluster_link.h"
#include "service/admin.h"
#include "service/console_alerts.h"
#include "service/console_destinations.h"
#include "service/console_page.h"
#include "service/intake.h"
#include "service/preview.h"
#include "service/reload.h"
#include "service/silences_api.h"

namespace {

using nlohmann::json;

// The endpoints of the API, in one table.
const std::vector<ConsoleRoute>& consoleRoutes() {
  using W = ConsoleRoute::Waits;
  static const std::vector<ConsoleRoute> routes = {
      {"GET", "/api/silences", false, W::Never, [](auto&, auto) { return listSilences(silenceStore()); }},
      {"POST", "/api/silences", false, W::Always,
       [](auto& r, auto) { return addSilence(r, silenceStore()); }},
      {"DELETE", "/api/silences", true, W::Always,
       [](auto&, auto id) { return endSilence(id, silenceStore()); }},
      // Off the I/O threads: a long listing takes a while to write.
      {"GET", "/api/alerts", false, W::Always, answerRecentAlerts},
      {"GET", "/api/status", false, W::InCluster, answerStatus},
      {"GET", "/api/destinations", false, W::Never, answerDestinations},
      {"POST", "/api/test-send", false, W::Sends, answerTestSend},
      {"POST", "/api/preview", false, W::Always, answerPreview},
      {"POST", "/-/reload", false, W::Always,
       [](const HttpRequest&, std::string_view) { return reloadAnswer(); }},
  };
  return routes;
}

bool waits(const ConsoleRoute& route) {
  using W = ConsoleRoute::Waits;
  return route.waits == W::Always || (route.waits == W::InCluster && clusterLink() != nullptr);
}

bool underConsole(std::string_view path) { return path.starts_with("/api/") || path == "/-/reload"; }

bool changes(std::string_view method) { return method == "POST" || method == "DELETE"; }

// The scheme's name is compared without regard to case.
bool authorised(const HttpRequest& request, const std::string& token) {
  if (token.empty()) return true;
  constexpr std::string_view kBearer = "bearer ";
  const std::string_view header = headerOf(request, "authorization");
  return startsWithNoCase(header, kBearer) && sameSecret(header.substr(kBearer.size()), token);
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool jsonContentType(std::string_view value) {
  const std::string_view type = value.substr(0, value.find(';'));
  return lowerCase(trimWhiteSpace(type)) == "application/json";
}

HttpAnswer tokenRefusal() {
  HttpAnswer refusal = errorAnswer(401, "this console needs its token: Authorization: Bearer TOKEN");
  refusal.headers.emplace_back("WWW-Authenticate", "Bearer");
  return refusal;
}

// The probes and the metrics, which scrapers reach by any name.
bool isProbe(std::string_view path) {
  return path == "/-/healthy" || path == "/-/ready" || path == "/metrics";
}

// "Name:port", "[::1]:port" or "name" split into its host, in lower case and
// without brackets, and its port (empty when none is given).
void splitAuthority(std::string_view authority, std::string* host, std::string* port) {
  size_t end = authority.size();
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    *host =
        lowerCase(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    *port = close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':'
                ? std::string(authority.substr(close + 2))
                : std::string();
    return;
  }
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(':') == colon) end = colon;
  *host = lowerCase(authority.substr(0, end));
  *port = end < authority.size() ? std::string(authority.substr(end + 1)) : std::string();
}

std::string machineName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return lowerCase(name);
}

// Whether `host` (a Host header's value) names this machine: an address
// (a name that a page of another site could rebind is never one),
// "localhost", the machine's host name or a name of adminHosts. A request
// without Host names nobody else either.
bool ownHost(std::string_view value, const Settings& s) {
  std::string host, port;
  splitAuthority(trimWhiteSpace(value), &host, &port);
  if (host.empty() || host == "localhost" || host == machineName()) return true;
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (!ec) return true;
  for (const std::string& name : settingList(s.adminHosts))
    if (lowerCase(name) == host) return true;
  return false;
}

// Whether `origin` ("http://name:port") is the host and port of `host`.
bool sameOrigin(std::string_view origin, std::string_view hostValue) {
  const size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  const std::string defaultPort = lowerCase(origin.substr(0, scheme)) == "https" ? "443" : "80";
  std::string host, port, originHost, originPort;
  splitAuthority(trimWhiteSpace(hostValue), &host, &port);
  splitAuthority(origin.substr(scheme + 3), &originHost, &originPort);
  return host == originHost &&
         (port.empty() ? "80" : port) == (originPort.empty() ? defaultPort : originPort);
}

// The announced length of the body, 0 when none is announced.
size_t announcedLength(const HttpRequest& head) {
  const std::string_view text = headerOf(head, "content-length");
  size_t length = 0;
  std::from_chars(text.data(), text.data() + text.size(), length);
  return length;
}

// The rules every request of the API meets; an answer when it fails one.
bool meetsRules(const HttpRequest& request, const std::string& token, HttpAnswer* refusal) {
  if (!authorised(request, token)) {
    *refusal = tokenRefusal();
    return false;
  }
  if (changes(request.method) && (!jsonContentType(headerOf(request, "content-type")) ||
                                  headerOf(request, "x-requested-with") != "kestrix-console")) {
    *refusal = errorAnswer(403,
                           "a request that changes something needs Content-Type: application/json and "
                           "X-Requested-With: kestrix-console");
    return false;
  }
  if (request.body.size() > kConsoleBodyLimit) {
    *refusal = consoleTooLarge();
    return false;
  }
  return true;
}

// The route of `path`, with the ID it names; null when none has the path.
// `allow` gets the methods the routes of the path take (a GET one takes
// HEAD too), and stays empty when none has the path.
const ConsoleRoute* routeOf(const HttpRequest& request, std::string* id, std::string* allow) {
  allow->clear();
  for (const ConsoleRoute& route : consoleRoutes()) {
    std::string_view path = request.path;
    if (route.withId) {
      if (!path.starts_with(route.path) || path.size() <= route.path.size() + 1 ||
          path[route.path.size()] != '/')
        continue;
      const std::string_view rest = path.substr(route.path.size() + 1);
      if (rest.find('/') != std::string_view::npos) continue;
      *id = std::string(rest);
    } else if (path != route.path) {
      continue;
    }
    if (!allow->empty()) allow->append(", ");
    allow->append(route.method);
    if (route.method == "GET") allow->append(", HEAD");
    if (route.method == request.method || (route.method == "GET" && request.method == "HEAD")) return &route;
  }
  return nullptr;
}

// 404 for a path no route has, 405 with the methods it takes otherwise.
HttpAnswer noRouteAnswer(const std::string& allow) {
  if (allow.empty()) return errorAnswer(404, "not found");
  HttpAnswer answer = errorAnswer(405, "method not allowed");
  answer.headers.emplace_back("Allow", allow);
  return answer;
}

HttpAnswer answerSafely(const ConsoleRoute& route, const HttpRequest& request, const std::string& id) {
  try {
    return route.answer(request, id);
  } catch (const std::exception& e) {
    logLine("console:", e.what());
    return errorAnswer(500, e.what());
  }
}

// A send takes a fan-out worker or is refused: a thread of its own for
// each would let a slow platform pile them up.
void answerOnWorker(const ConsoleRoute& route, HttpRequest request, const std::string& id, Reply reply) {
  auto answer = [&route, request = std::move(request), id] { return answerSafely(route, request, id); };
  std::string why;
  if (answerOnFreeWorker(std::move(answer), reply, &why)) return;
  HttpAnswer busy = errorAnswer(503, "no worker is free for it: " + why);
  busy.headers.emplace_back("Retry-After", "5");
  reply(std::move(busy));
}

void serveApi(HttpRequest request, Reply reply, const std::string& token) {
  HttpAnswer refusal;
  if (!meetsRules(request, token, &refusal)) return reply(std::move(refusal));
  std::string id, allow;
  const ConsoleRoute* route = routeOf(request, &id, &allow);
  if (route == nullptr) return reply(noRouteAnswer(allow));
  if (route->waits == ConsoleRoute::Waits::Sends)
    return answerOnWorker(*route, std::move(request), id, reply);
  if (!waits(*route)) return reply(answerSafely(*route, request, id));
  auto work = [route, request = std::move(request), id, reply]() {
    reply(answerSafely(*route, request, id));
  };
  std::string err;
  if (!startDetachedThread(work, &err)) reply(errorAnswer(503, "cannot start a thread for it: " + err));
}

}  // namespace

HttpAnswer jsonAnswer(unsigned status, const json& body) {
  return {status, "application/json", body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

HttpAnswer errorAnswer(unsigned status, std::string_view message) {
  return jsonAnswer(status, json{{"error", message}});
}

bool readJsonObject(const HttpRequest& request, const std::vector<std::string_view>& allowed, json* object,
                    std::string* err) {
  json doc = json::parse(request.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    *err = "the body is not one JSON object";
    return false;
  }
  for (const auto& [key, value] : doc.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
    *err = "unknown member \"" + key + "\"";
    return false;
  }
  *object = std::move(doc);
  return true;
}

std::string queryValue(const HttpRequest& request, std::string_view key) {
  std::string_view query = request.query;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (percentDecoded(pair.substr(0, eq)) == key)
      return eq == std::string_view::npos ? "" : percentDecoded(pair.substr(eq + 1));
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return {};
}

// The token is the one of the settings in force: a reload changes it.
HttpHandler consoleHandler(const Settings&) {
  return [](HttpRequest request, Reply reply) {
    if (underConsole(request.path))
      return serveApi(std::move(request), std::move(reply), currentSettings()->adminToken);
    HttpAnswer page;
    if (consolePageAnswer(request.method, request.path, &page)) return reply(std::move(page));
    reply(adminAnswer(request.method, request.path));
  };
}

std::optional<HttpAnswer> judgeConsoleHead(const HttpRequest& head) {
  const SettingsSnapshot s = currentSettings();
  if (!isProbe(head.path) && !ownHost(headerOf(head, "host"), *s))
    return errorAnswer(421, "this console answers to its own names only: add this one to adminHosts");
  const std::string_view origin = headerOf(head, "origin");
  if (changes(head.method) && !origin.empty() && !sameOrigin(origin, headerOf(head, "host")))
    return errorAnswer(403, "a change must come from the console's own page");
  if (underConsole(head.path)) {
    if (!authorised(head, s->adminToken)) return tokenRefusal();
    std::string id, allow;
    if (routeOf(head, &id, &allow) == nullptr) return noRouteAnswer(allow);
  }
  if (announcedLength(head) > kConsoleBodyLimit) return consoleTooLarge();
  return std::nullopt;
}

HttpAnswer consoleTooLarge() { return errorAnswer(413, "the body is larger than 64 KiB"); }
