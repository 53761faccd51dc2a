// Taking secrets out of error texts before they reach the log: request
// URLs carry webhook keys and access tokens, SMTP replies may echo what the
// client sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Replaces every occurrence of each non-empty text of `secrets` in `text`
// with `mask`.
void hideAll(std::string& text, const std::vector<std::string>& secrets, std::string_view mask);

// Replaces every "scheme://..." run of `text` (up to a blank, a quote or a
// line break) with "[url]".
void hideUrls(std::string& text);

// The parts of a request URL that may carry a key or token: the whole URL,
// everything behind its host, the query and each query value of three or
// more bytes.
std::vector<std::string> urlSecretParts(const std::string& url);

// `text` with the request URL, its secret parts, the proxy URL and every
// other URL replaced with "[url]".
std::string withoutUrls(std::string text, const std::string& url, const std::string& proxy);

// `text` (an answer's body) with every secret part of the request URL
// `url` masked as "[secret]": the parts of urlSecretParts, the query values
// as they read percent-decoded, and the last path segment when it is long
// enough to be a hook's key; and each text of `secrets` of four or more
// bytes (a signing secret, a signature sent in the document). Nothing else
// changes.
std::string withoutSecrets(const std::string& text, const std::string& url,
                           const std::vector<std::string>& secrets);
