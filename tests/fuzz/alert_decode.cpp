// The alert decoder against a reference reading of the same document: the
// repaired body parsed whole by nlohmann, its top-level members taken in
// order. Decoding succeeds exactly when the reference says it must, a
// decoded alert holds exactly the reference's fields, and every field is
// valid UTF-8 whatever bytes arrived.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/alert.h"
#include "core/tolerant_json.h"
#include "fuzz_check.h"

namespace {

using json = nlohmann::json;

struct Expected {
  bool decodes = true;
  ResDataSlice alert;
};

std::string* fieldFor(ResDataSlice& alert, const std::string& key) {
  if (foldEquals(key, "content")) return &alert.content;
  if (foldEquals(key, "toUser")) return &alert.toUser;
  if (foldEquals(key, "groups")) return &alert.groups;
  if (foldEquals(key, "warnLevel")) return &alert.warnLevel;
  return nullptr;
}

// Walks the top-level members as nlohmann reports them: a string sets its
// field (the later of two wins), null leaves it, anything else is a fault.
Expected reference(std::string_view body) {
  Expected want;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return {false, {}};
  std::string storage;
  const std::string_view repaired = tolerantJsonText(body, storage);
  FUZZ_CHECK(isValidUtf8(repaired));
  std::string* field = nullptr;
  auto member = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth != 1) return true;
    if (event == json::parse_event_t::key) {
      field = fieldFor(want.alert, parsed.get<std::string>());
    } else if (field != nullptr && (event == json::parse_event_t::value ||
                                    event == json::parse_event_t::object_start ||
                                    event == json::parse_event_t::array_start)) {
      if (event == json::parse_event_t::value && parsed.is_string()) {
        *field = parsed.get<std::string>();
      } else if (event != json::parse_event_t::value || !parsed.is_null()) {
        want.decodes = false;
      }
      field = nullptr;
    }
    return true;
  };
  json doc = json::parse(repaired.begin(), repaired.end(), member, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return {false, {}};
  return want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Expected want = reference(body);
  ResDataSlice alert;
  std::string err;
  const bool decoded = decodeAlert(body, &alert, &err);
  FUZZ_CHECK(decoded == want.decodes);
  if (!decoded) {
    FUZZ_CHECK(!err.empty());
    return 0;
  }
  FUZZ_CHECK(alert.content == want.alert.content);
  FUZZ_CHECK(alert.toUser == want.alert.toUser);
  FUZZ_CHECK(alert.groups == want.alert.groups);
  FUZZ_CHECK(alert.warnLevel == want.alert.warnLevel);
  for (const std::string* field : {&alert.content, &alert.toUser, &alert.groups, &alert.warnLevel})
    FUZZ_CHECK(isValidUtf8(*field));
  return 0;
}
