// WeCom application message: a fresh access token for every call, then one
// text message to the recipient.
#include <strings.h>

#include <nlohmann/json.hpp>

#include "channels/chat_channels.h"
#include "channels/json_post.h"
#include "common/log.h"
#include "common/text.h"
#include "transport/http_client.h"
#include "core/settings.h"
#include "core/tolerant_json.h"

namespace {

// The token answer: only "access_token" is read.
struct GetTokenSlice {
  std::string Access_token;
};

// The member "access_token"; when no key matches exactly, the first that
// matches it without regard to letter case.
const nlohmann::json* tokenMember(const nlohmann::json& doc) {
  auto exact = doc.find("access_token");
  if (exact != doc.end()) return &*exact;
  for (auto it = doc.begin(); it != doc.end(); ++it)
    if (foldEquals(it.key(), "access_token")) return &*it;
  return nullptr;
}

// Any body that is not an object with a string "access_token" gives an
// empty token; the failure is not reported. The body is read with the
// alert record's tolerance, so invalid UTF-8 or an oversized number in a
// member nobody reads does not cost the token.
GetTokenSlice decodeToken(const std::string& body) {
  GetTokenSlice slice;
  std::string repaired;
  nlohmann::json doc = nlohmann::json::parse(tolerantJsonText(body, repaired), nullptr, false);
  if (!doc.is_object()) return slice;
  const nlohmann::json* member = tokenMember(doc);
  if (member && member->is_string()) slice.Access_token = member->get<std::string>();
  return slice;
}

// The token comes from the service's answer; bytes outside the unreserved
// set are percent-encoded so it can only ever be the value of its query key.
std::string queryValue(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      appendPercentEncoded(out, c);
    }
  }
  return out;
}

}  // namespace

void handlerQywxyy(const std::string& content, const std::string& toUser, HttpClient& client,
                   const ApiHosts& hosts) {
  const std::string tokenUrl =
      hosts.wecom + "/cgi-bin/gettoken?corpid=" + settings.cropID + "&corpsecret=" + settings.secret;
  HttpResult tokenAnswer = client.post(tokenUrl, "application/json", "{}");
  if (!tokenAnswer.answered) {
    logLine("gettoken error:", tokenAnswer.error);
    return;
  }
  const GetTokenSlice token = decodeToken(tokenAnswer.body);
  tokenAnswer = HttpResult{};

  const std::string& recipient = toUser.empty() ? settings.userID : toUser;
  const std::string document = "{\"touser\":\"" + jsonText(recipient) +
                               "\",\"msgtype\":\"text\",\"agentid\":" + settings.appID +
                               ",\"text\":{\"content\":\"" + jsonText(content) + "\"},\"safe\":0}";
  const std::string sendUrl =
      hosts.wecom + "/cgi-bin/message/send?access_token=" + queryValue(token.Access_token);
  postJsonAndLog(client, sendUrl, document);
}
