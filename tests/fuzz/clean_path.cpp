// The path cleaner over any request path: the clean form starts with '/',
// holds no empty, "." or ".." segment (no "//", "/./", "/../", and no "/."
// or "/.." at its end), ends with '/' exactly when the path did and is not
// "/" alone, and is its own clean form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "transport/http_server.h"

namespace {

bool hasDotSegment(std::string_view clean) {
  size_t pos = 1;
  while (pos <= clean.size()) {
    size_t slash = clean.find('/', pos);
    if (slash == std::string_view::npos) slash = clean.size();
    const std::string_view part = clean.substr(pos, slash - pos);
    if (part == "." || part == "..") return true;
    if (part.empty() && slash != clean.size()) return true;
    pos = slash + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string clean = cleanPath(path);
  FUZZ_CHECK(!clean.empty() && clean.front() == '/');
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  FUZZ_CHECK(!hasDotSegment(clean));
  if (clean != "/") FUZZ_CHECK((clean.back() == '/') == (!path.empty() && path.back() == '/'));
  FUZZ_CHECK(cleanPath(clean) == clean);
  return 0;
}
