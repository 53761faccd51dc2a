// WeCom application message: a fresh access token for every call, then one
// text message to the recipient.
#include <strings.h>

#include <nlohmann/json.hpp>

#include "channels/chat_channels.h"
#include "channels/chat_outcome.h"
#include "channels/json_post.h"
#include "channels/text_fit.h"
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

// Asks for a new access token. False, with the failure logged and in
// `*failure`, when no answer came; an answer without a usable token gives
// the empty token.
bool fetchToken(HttpClient& client, const ApiHosts& hosts, std::string* token, std::string* failure) {
  const std::string tokenUrl =
      hosts.wecom + "/cgi-bin/gettoken?corpid=" + settings.cropID + "&corpsecret=" + settings.secret;
  const HttpResult tokenAnswer = client.post(tokenUrl, "application/json", "{}");
  if (!tokenAnswer.answered) {
    logLine("gettoken error:", tokenAnswer.error);
    *failure = tokenAnswer.error;
    return false;
  }
  *token = decodeToken(tokenAnswer.body).Access_token;
  return true;
}

std::string messageDocument(const std::string& content, const std::string& toUser) {
  const std::string& recipient = toUser.empty() ? settings.userID : toUser;
  return "{\"touser\":\"" + jsonText(recipient) + "\",\"msgtype\":\"text\",\"agentid\":" + settings.appID +
         ",\"text\":{\"content\":\"" + jsonTextWithin("wecom_app", content, kWecomAppTextLimit) +
         "\"},\"safe\":0}";
}

HttpResult sendWithToken(HttpClient& client, const ApiHosts& hosts, const std::string& token,
                         const std::string& document) {
  // The token comes from the service's answer: encoded, it can only ever be
  // the value of its query key.
  const std::string sendUrl = hosts.wecom + "/cgi-bin/message/send?access_token=" + percentEncoded(token);
  return postJsonAndLog(client, sendUrl, document);
}

}  // namespace

Delivery handlerQywxyy(const std::string& content, const std::string& toUser, HttpClient& client,
                       const ApiHosts& hosts) {
  std::string token, failure;
  if (!fetchToken(client, hosts, &token, &failure)) return {Outcome::FailedForNow, failure};
  const std::string document = messageDocument(content, toUser);
  const HttpResult answer = sendWithToken(client, hosts, token, document);
  if (!wecomTokenRejected(answer)) return wecomOutcome(answer);
  // The token lost its validity between the two requests: a new one and
  // one more send, within this call.
  if (!fetchToken(client, hosts, &token, &failure)) return {Outcome::FailedForNow, failure};
  return wecomOutcome(sendWithToken(client, hosts, token, document));
}
