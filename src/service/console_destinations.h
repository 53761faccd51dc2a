// GET /api/destinations: every destination the running settings switch on,
// in calling order, with what an operator asks of it before a test:
// {"destinations":[{"kind","name","label","route","mentions","format"}]}.
// - "route": {"default":true,"unmatchedOnly":…} for a kind's default
//   destination; {"groups":[…],"everyGroup":…,"levels":[…]} for a named
//   one ("levels" empty: every level).
// - "mentions": {"who":[…],"everyone":…,"levels":[…]} ("levels" empty:
//   at every level); for a kind that mentions nobody, "who" is empty.
// - "format": the kind of document the destination sends.
#pragma once

#include <string_view>

#include "service/console.h"

HttpAnswer answerDestinations(const HttpRequest& request, std::string_view id);
