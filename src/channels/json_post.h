// The exchange the chat channels share: post one JSON document, log the
// outcome in one line. And the text insertion their documents use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "transport/http_client.h"

// `text` made fit to stand between the quotes of a JSON string. Escape
// sequences already in the text (a backslash and one of " \ / b f n r t,
// or u and four hex digits) are kept, so a sender that writes \n keeps its
// line breaks; a surrogate escape is kept only as part of a high-low pair.
// Any other double quote or backslash is escaped, bytes below 0x20 become
// their escapes, a byte that starts no valid UTF-8 sequence becomes U+FFFD
// (as the alert decoder repairs), and everything else is copied unchanged:
// the result between quotes is always a valid JSON string.
std::string jsonText(std::string_view text);

// Posts `document` to `url` as "application/json" and logs one line:
// "message send error:" and the failure when no answer came, otherwise
// "message send result:" and the answer's body, whatever its status, with
// the secret parts of `url` and each text of `secrets` masked (a peer may
// echo the request). Returns the exchange's result, its body unmasked.
HttpResult postJsonAndLog(HttpClient& client, const std::string& url, const std::string& document,
                          const std::vector<std::string>& secrets = {});
