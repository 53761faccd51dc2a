// The alert sources' paths: Alertmanager's and Grafana's webhooks, posted
// to "/alertmanager" and "/grafana", each optionally with a last segment
// that names the groups of every alert ("/alertmanager/db"). A notification
// becomes one message per groups and level, which take the intake's road:
// routes, mentions, pacing, merging, retries, the recent alerts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "core/source_reader.h"
#include "transport/http_server.h"

// True for a POST to one of the sources' paths.
bool isSourceRequest(const HttpRequest& request);

// The source a path names ("alertmanager" or "grafana") and its groups
// segment; false for any other path.
bool sourcePath(std::string_view path, std::string* source, std::string* groups);

// Whether `request` may post to `source` under `s`: sourceToken as Bearer
// or as the password of Basic, and for Grafana the signature of
// grafanaSigningSecret. False with the reason, which never holds a secret.
// `nowSeconds` is the time the signature's timestamp is compared with.
bool sourceAuthorised(const HttpRequest& request, std::string_view source, const Settings& s,
                      long long nowSeconds, std::string* reason);

// Judges a request from its head, before its body is read: a POST to one
// of the sources' paths without sourceToken is refused with 401, logged
// and counted as sourceHandler refuses it. Nothing for any other request,
// nor for Grafana's signature, which needs the body.
std::optional<HttpAnswer> judgeSourceHead(const HttpRequest& head);

// Reads the notification, drops duplicates and silenced alerts, logs it and
// sends its messages; answers once they have been tried.
void sourceHandler(HttpRequest request, Reply reply);

// Whether `message` is a source's message that holds only resolved alerts:
// such a message mentions nobody.
bool mentionsNobody(const ResDataSlice& message);

// `s` with no destination's level one that mentions.
Settings mentioningNobody(const Settings& s);

// How the reader takes a notification of `source` posted with the groups
// segment `groups`, under the settings `s`.
SourceOptions sourceOptionsFor(const Settings& s, std::string source, std::string groups);
