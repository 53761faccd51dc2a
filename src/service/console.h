// The console on the admin port: beside the probes and the metrics, the
// API under "/api/" and "/-/reload", and the rules every one of its
// requests meets before its endpoint sees it:
// - with `adminToken` set, "Authorization: Bearer TOKEN" (401 otherwise,
//   compared in constant time);
// - a request that changes something (POST, DELETE) carries
//   "Content-Type: application/json" and "X-Requested-With:
//   kestrix-console" (403 otherwise): a page of another site cannot send
//   that header without a preflight, which the port never grants;
// - a body over 64 KiB gets 413, an unknown path 404, a known path asked
//   with another method 405.
// Errors answer {"error":"…"}.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/settings.h"
#include "transport/http_server.h"

// The largest body an endpoint of the API takes.
inline constexpr size_t kConsoleBodyLimit = 64 * 1024;

// One endpoint of the API.
struct ConsoleRoute {
  std::string_view method;
  // "/api/silences"; with `withId`, "/api/silences/ID" instead, the ID
  // being one path segment.
  std::string_view path;
  bool withId = false;
  // Whether it runs on a thread of its own rather than on the I/O thread,
  // because it waits for the network or the disk: never, always, or in a
  // cluster, where it reads the cluster's database. A send runs on a free
  // fan-out worker, beside the alerts, and gets 503 when none is free.
  enum class Waits { Never, Always, InCluster, Sends };
  Waits waits = Waits::Never;
  std::function<HttpAnswer(const HttpRequest& request, std::string_view id)> answer;
};

// The admin port's handler: the probes and the metrics, the API, the page.
HttpHandler consoleHandler(const Settings& s);

// What the admin port judges from a request's head, before its body: a
// Host that is not one of this machine's names (421, the probes and the
// metrics excepted), a change whose Origin is another site's (403), and
// for the API the token (401), the path and method (404, 405 with Allow);
// then an announced body over 64 KiB (413). Nothing when it may go on.
std::optional<HttpAnswer> judgeConsoleHead(const HttpRequest& head);

// The answer to a body over kConsoleBodyLimit.
HttpAnswer consoleTooLarge();

// An answer with `body` as JSON.
HttpAnswer jsonAnswer(unsigned status, const nlohmann::json& body);
// {"error":"message"}.
HttpAnswer errorAnswer(unsigned status, std::string_view message);

// Reads the body of `request` as one JSON object whose members are all
// among `allowed`. False, with what is wrong in `*err` (naming the member),
// otherwise.
bool readJsonObject(const HttpRequest& request, const std::vector<std::string_view>& allowed,
                    nlohmann::json* object, std::string* err);

// The value of `key` in the query of `request` ("limit=10&x=y"), or empty.
std::string queryValue(const HttpRequest& request, std::string_view key);
