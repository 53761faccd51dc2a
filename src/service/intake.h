// The alert intake: decodes each posted alert, logs it and hands it to the
// configured channels.
#pragma once

#include <string_view>

// The request handler registered for every path; it reads only the body.
void handler(std::string_view body);
