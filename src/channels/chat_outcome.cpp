#include "channels/chat_outcome.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/tolerant_json.h"

namespace {

// How one platform family answers.
struct AnswerForm {
  std::vector<std::string> codeKeys;     // the first one present counts
  std::vector<std::string> messageKeys;  // the text beside the code
  std::vector<long long> rateLimitCodes;
};

const AnswerForm kWecom{{"errcode"}, {"errmsg"}, {45009}};
const AnswerForm kWecomToken{{"errcode"}, {"errmsg"}, {45009, -1}};
const AnswerForm kDingtalk{{"errcode"}, {"errmsg"}, {130101}};
const AnswerForm kFeishu{{"code", "StatusCode"}, {"msg", "StatusMessage"}, {9499, 11232}};

struct AnswerCode {
  std::optional<long long> code;  // absent, or not an integer
  std::string message;
};

// Reads the code and its message; a body that is no JSON object has neither.
// The body is repaired as the token answer is, so that a stray byte in the
// message never hides the code.
AnswerCode readCode(const std::string& body, const AnswerForm& form) {
  AnswerCode read;
  std::string storage;
  const std::string_view text = tolerantJsonText(body, storage);
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return read;
  for (const std::string& key : form.codeKeys) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_number_integer()) {
      read.code = it->get<long long>();
      break;
    }
  }
  for (const std::string& key : form.messageKeys) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) {
      read.message = it->get<std::string>();
      break;
    }
  }
  return read;
}

std::string reasonOf(long status, const AnswerCode& read) {
  std::string reason = fmt::format("HTTP {}", status);
  if (read.code) reason += fmt::format(", code {}", *read.code);
  if (!read.message.empty()) reason += ": " + read.message;
  return reason;
}

Delivery outcomeOf(const HttpResult& answer, const AnswerForm& form) {
  if (!answer.answered) return {Outcome::FailedForNow, answer.error};
  const AnswerCode read = readCode(answer.body, form);
  const auto& limits = form.rateLimitCodes;
  const bool rateLimited = read.code && std::find(limits.begin(), limits.end(), *read.code) != limits.end();
  if (answer.status / 100 == 5 || answer.status == 429 || rateLimited)
    return {Outcome::FailedForNow, reasonOf(answer.status, read)};
  if (answer.status / 100 == 2 && read.code.value_or(0) == 0) return {Outcome::Delivered, ""};
  return {Outcome::Refused, reasonOf(answer.status, read)};
}

}  // namespace

Delivery wecomOutcome(const HttpResult& answer) { return outcomeOf(answer, kWecom); }
Delivery wecomTokenOutcome(const HttpResult& answer) { return outcomeOf(answer, kWecomToken); }
Delivery dingtalkOutcome(const HttpResult& answer) { return outcomeOf(answer, kDingtalk); }
Delivery feishuOutcome(const HttpResult& answer) { return outcomeOf(answer, kFeishu); }

bool wecomTokenRejected(const HttpResult& answer) {
  if (!answer.answered) return false;
  const std::optional<long long> code = readCode(answer.body, kWecom).code;
  return code == 40014 || code == 42001;
}
