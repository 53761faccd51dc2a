// The console's web page on the admin port: "/", "/console.css",
// "/console.js" and "/favicon.ico", each with headers that keep it to its
// own files (Content-Security-Policy: default-src 'self') and out of other
// sites' frames.
#pragma once

#include <string_view>

#include "transport/http_server.h"

// The answer for a file of the page; false for any other request.
bool consolePageAnswer(std::string_view method, std::string_view path, HttpAnswer* answer);
