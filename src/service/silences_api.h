// The console's silences: POST /api/silences keeps one, GET lists the
// active ones, DELETE /api/silences/ID ends one.
//
// POST takes one JSON object with the texts `groups`, `levels`, `contains`,
// `comment` and `createdBy` (who made it, free text of at most 256 bytes)
// and the whole number `minutes` (1 to 10080); at least one of `groups`,
// `levels`, `contains` names something. 201 {"id":"…"}; 400 {"error":"…"}
// naming what is wrong; 500 when the file cannot be written, 503 when the
// cluster's database is away. GET answers
// {"silences":[{"id","groups","levels","contains","until","comment",
// "createdBy","created"}],"ended":[…]}: the active ones in the order they
// were added, then those that ended in the last 24 hours, the latest end
// first. Times are RFC 3339 with the local offset; "createdBy" and
// "created" are left out when unknown. DELETE answers 204, or 404 for an ID that is not active (500 and 503
// as for POST).
#pragma once

#include <string_view>

#include "delivery/silences.h"
#include "transport/http_server.h"

HttpAnswer addSilence(const HttpRequest& request, Silences& store);
HttpAnswer listSilences(const Silences& store);
HttpAnswer endSilence(std::string_view id, Silences& store);
