#include "service/console.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "common/log.h"
#include "common/threads.h"
#include "delivery/cluster_link.h"
#include "service/admin.h"
#include "service/console_alerts.h"
#include "service/console_page.h"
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
      {"GET", "/api/alerts", false, W::InCluster, answerRecentAlerts},
      {"GET", "/api/status", false, W::InCluster, answerStatus},
      {"POST", "/api/test-send", false, W::Always, answerTestSend},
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

// Compares in time that depends on the lengths alone.
bool sameSecret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

bool authorised(const HttpRequest& request, const std::string& token) {
  if (token.empty()) return true;
  constexpr std::string_view kBearer = "Bearer ";
  const std::string_view header = headerOf(request, "authorization");
  return header.starts_with(kBearer) && sameSecret(header.substr(kBearer.size()), token);
}

bool jsonContentType(std::string_view value) {
  const std::string_view type = value.substr(0, value.find(';'));
  return trimWhiteSpace(type) == "application/json";
}

// The rules every request of the API meets; an answer when it fails one.
bool meetsRules(const HttpRequest& request, const std::string& token, HttpAnswer* refusal) {
  if (!authorised(request, token)) {
    *refusal = errorAnswer(401, "this console needs its token: Authorization: Bearer TOKEN");
    refusal->headers.emplace_back("WWW-Authenticate", "Bearer");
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
    *refusal = errorAnswer(413, "the body is larger than 64 KiB");
    return false;
  }
  return true;
}

// The route of `path`, with the ID it names; null when none has the path.
// `methodKnown` tells whether one also has the method.
const ConsoleRoute* routeOf(const HttpRequest& request, std::string* id, bool* pathKnown) {
  *pathKnown = false;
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
    *pathKnown = true;
    if (route.method == request.method) return &route;
  }
  return nullptr;
}

HttpAnswer answerSafely(const ConsoleRoute& route, const HttpRequest& request, const std::string& id) {
  try {
    return route.answer(request, id);
  } catch (const std::exception& e) {
    logLine("console:", e.what());
    return errorAnswer(500, e.what());
  }
}

void serveApi(HttpRequest request, Reply reply, const std::string& token) {
  HttpAnswer refusal;
  if (!meetsRules(request, token, &refusal)) return reply(std::move(refusal));
  std::string id;
  bool pathKnown = false;
  const ConsoleRoute* route = routeOf(request, &id, &pathKnown);
  if (route == nullptr)
    return reply(pathKnown ? errorAnswer(405, "method not allowed") : errorAnswer(404, "not found"));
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
    if (pair.substr(0, eq) == key)
      return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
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
