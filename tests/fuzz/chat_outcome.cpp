// The platform-answer reader over any HTTP status and body, for each of the
// three platform families. Whatever the body holds:
//  - only a 2xx answer is ever delivered, and a delivery has no reason;
//  - no answer, a 5xx or a 429 is failed for now, never refused;
//  - a reason names the answer's status ("HTTP <status>");
//  - the outcome depends on the document, not on its spelling: the body
//    written out again by nlohmann, or with its invalid UTF-8 repaired as
//    the service repairs it, reads the same;
//  - a body whose code member is a non-zero integer is never delivered,
//    and one whose code is the platform's rate-limit code is failed for now.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "channels/chat_outcome.h"
#include "core/tolerant_json.h"
#include "fuzz_check.h"

namespace {

using json = nlohmann::json;

struct Family {
  Delivery (*read)(const HttpResult&);
  const char* codeKeys[2];
  long long rateLimits[2];
};

const Family kFamilies[] = {
    {wecomOutcome, {"errcode", nullptr}, {45009, 45009}},
    {dingtalkOutcome, {"errcode", nullptr}, {130101, 130101}},
    {feishuOutcome, {"code", "StatusCode"}, {9499, 11232}},
};

// The code as the platform's documentation defines it: the first code key
// present in the object, when it holds an integer.
bool documentedCode(const json& doc, const Family& family, long long* code) {
  for (const char* key : family.codeKeys) {
    if (key == nullptr) break;
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (!it->is_number_integer()) return false;
    *code = it->get<long long>();
    return true;
  }
  return false;
}

void checkAnswer(const Family& family, const HttpResult& answer) {
  const Delivery got = family.read(answer);
  FUZZ_CHECK(got.outcome != Outcome::Delivered || (answer.answered && answer.status / 100 == 2));
  FUZZ_CHECK((got.outcome == Outcome::Delivered) == got.reason.empty() || !answer.answered);
  if (!answer.answered) {
    FUZZ_CHECK(got.outcome == Outcome::FailedForNow);
    return;
  }
  if (answer.status / 100 == 5 || answer.status == 429) FUZZ_CHECK(got.outcome == Outcome::FailedForNow);
  if (got.outcome != Outcome::Delivered)
    FUZZ_CHECK(got.reason.rfind("HTTP " + std::to_string(answer.status), 0) == 0);

  std::string storage;
  const std::string repaired(tolerantJsonText(answer.body, storage));
  const json doc = json::parse(repaired, nullptr, false);
  if (!doc.is_object()) return;
  for (const std::string& spelling : {repaired, doc.dump()}) {
    HttpResult again = answer;
    again.body = spelling;
    FUZZ_CHECK(family.read(again).outcome == got.outcome);
  }
  long long code = 0;
  if (!documentedCode(doc, family, &code)) return;
  if (code != 0) FUZZ_CHECK(got.outcome != Outcome::Delivered);
  if (code == family.rateLimits[0] || code == family.rateLimits[1]) FUZZ_CHECK(got.outcome == Outcome::FailedForNow);
}

}  // namespace

// The first byte picks the family and whether an answer came, the next two
// the status (100 to 599); the rest is the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  HttpResult answer;
  answer.answered = (data[0] & 0x80) == 0;
  answer.status = 100 + ((data[1] << 8) | data[2]) % 500;
  answer.body.assign(reinterpret_cast<const char*>(data + 3), size - 3);
  if (!answer.answered) answer.error = "no answer";
  checkAnswer(kFamilies[(data[0] & 0x7F) % 3], answer);
  return 0;
}
