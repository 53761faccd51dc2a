// WeCom application message: an access token, fresh for every call or kept
// while retries are on, then one text message to the recipient.
#include <strings.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "channels/channel_table.h"
#include "channels/chat_channels.h"
#include "channels/chat_outcome.h"
#include "channels/json_post.h"
#include "channels/message_formats.h"
#include "channels/text_fit.h"
#include "common/log.h"
#include "common/redact.h"
#include "common/text.h"
#include "core/settings.h"
#include "core/tolerant_json.h"
#include "transport/http_client.h"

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

// The lifetime the token answer gives in "expires_in"; zero when it gives
// none.
std::chrono::seconds tokenLifetime(const std::string& body) {
  std::string repaired;
  nlohmann::json doc = nlohmann::json::parse(tolerantJsonText(body, repaired), nullptr, false);
  if (!doc.is_object()) return std::chrono::seconds(0);
  auto it = doc.find("expires_in");
  if (it == doc.end() || !it->is_number_integer()) return std::chrono::seconds(0);
  return std::chrono::seconds(std::max<long long>(it->get<long long>(), 0));
}

// Posts the token request. False, with the failure logged and in
// `*failure`, when no answer came.
bool askForToken(const Settings& s, HttpClient& client, const ApiHosts& hosts, HttpResult* answer,
                 std::string* failure) {
  const std::string tokenUrl =
      hosts.wecom + "/cgi-bin/gettoken?corpid=" + s.cropID + "&corpsecret=" + s.secret;
  *answer = client.post(tokenUrl, "application/json", "{}");
  if (answer->answered) return true;
  logLine("gettoken error:", answer->error);
  *failure = answer->error;
  return false;
}

// Asks for a new access token. False, with the failure logged and in
// `*failure`, when no answer came; an answer without a usable token gives
// the empty token.
bool fetchToken(const Settings& s, HttpClient& client, const ApiHosts& hosts, std::string* token,
                std::string* failure) {
  HttpResult answer;
  if (!askForToken(s, client, hosts, &answer, failure)) return false;
  *token = decodeToken(answer.body).Access_token;
  return true;
}

// The reason of a refused token answer as it may be logged: the secret is
// never in it, even when a gateway echoes the request. A secret of a few
// bytes would blot out ordinary words and is left alone.
std::string withoutSecret(std::string reason, const Settings& s) {
  constexpr size_t kShortestHidden = 4;
  if (s.secret.size() >= kShortestHidden) hideAll(reason, {s.secret}, "[secret]");
  return reason;
}

// Asks for a new access token and judges the answer by the platform's
// outcome rules. False, with one line logged and the outcome in
// `*failure`, when no answer came or it holds no token.
bool fetchJudgedToken(const Settings& s, HttpClient& client, const ApiHosts& hosts, std::string* token,
                      std::chrono::seconds* lifetime, Delivery* failure) {
  HttpResult answer;
  if (!askForToken(s, client, hosts, &answer, &failure->reason)) {
    failure->outcome = Outcome::FailedForNow;
    return false;
  }
  Delivery judged = wecomTokenOutcome(answer);
  *token = decodeToken(answer.body).Access_token;
  if (judged.outcome == Outcome::Delivered && token->empty())
    judged = {Outcome::Refused, fmt::format("HTTP {}, no access_token in the answer", answer.status)};
  if (judged.outcome != Outcome::Delivered) {
    *failure = {judged.outcome, withoutSecret(judged.reason, s)};
    logLine("gettoken failed:", failure->reason);
    return false;
  }
  *lifetime = tokenLifetime(answer.body);
  return true;
}

}  // namespace

std::string wecomAppTextDocument(const Settings& s, const std::string& content, const std::string& toUser) {
  const std::string& recipient = toUser.empty() ? s.userID : toUser;
  return "{\"touser\":\"" + jsonText(recipient) + "\",\"msgtype\":\"text\",\"agentid\":" + s.appID +
         ",\"text\":{\"content\":\"" + jsonTextWithin("wecom_app", content, kWecomAppTextLimit) +
         "\"},\"safe\":0}";
}

namespace {

HttpResult sendWithToken(HttpClient& client, const ApiHosts& hosts, const std::string& token,
                         const std::string& document) {
  // The token comes from the service's answer: encoded, it can only ever be
  // the value of its query key.
  const std::string sendUrl = hosts.wecom + "/cgi-bin/message/send?access_token=" + percentEncoded(token);
  return postJsonAndLog(client, sendUrl, document);
}

// The send with a token of `kept`: one fetch for many alerts; a rejected
// token is dropped, and replaced once within the call.
Delivery sendWithKeptToken(const Settings& s, const std::string& document, HttpClient& client,
                           const ApiHosts& hosts, WecomTokenCache& kept) {
  const WecomTokenCache::Fetch fetch =
      [&s, &client, &hosts](std::string* token, std::chrono::seconds* lifetime, Delivery* failure) {
        return fetchJudgedToken(s, client, hosts, token, lifetime, failure);
      };
  std::string token;
  Delivery failure;
  if (!kept.token(s.cropID, s.secret, fetch, &token, &failure)) return failure;
  const HttpResult answer = sendWithToken(client, hosts, token, document);
  if (!wecomTokenRejected(answer)) return wecomOutcome(answer);
  kept.forget(token);
  if (!kept.token(s.cropID, s.secret, fetch, &token, &failure)) return failure;
  const HttpResult again = sendWithToken(client, hosts, token, document);
  if (wecomTokenRejected(again)) kept.forget(token);
  return wecomOutcome(again);
}

}  // namespace

Delivery handlerQywxyy(const std::string& content, const std::string& toUser, HttpClient& client,
                       const ApiHosts& hosts, WecomTokenCache* kept, const Settings& s) {
  return postWecomApp(wecomAppTextDocument(s, content, toUser), client, hosts, kept, s);
}

Delivery postWecomApp(const std::string& document, HttpClient& client, const ApiHosts& hosts,
                      WecomTokenCache* kept, const Settings& s) {
  if (kept) return sendWithKeptToken(s, document, client, hosts, *kept);
  std::string token, failure;
  if (!fetchToken(s, client, hosts, &token, &failure)) return {Outcome::FailedForNow, failure};
  const HttpResult answer = sendWithToken(client, hosts, token, document);
  if (!wecomTokenRejected(answer)) return wecomOutcome(answer);
  // The token lost its validity between the two requests: a new one and
  // one more send, within this call.
  if (!fetchToken(s, client, hosts, &token, &failure)) return {Outcome::FailedForNow, failure};
  return wecomOutcome(sendWithToken(client, hosts, token, document));
}

const Channel& wecomAppChannel() {
  static const Channel channel{
      .name = "wecom_app",
      .keys = {.switches = {"cropID", "secret", "appID"}, .shapes = {"userID", "appFormat"},
               .own = {"userID", "appFormat"}},
      .retried = true,
      .recipient = true,
      .send =
          [](const Settings& s, const ResDataSlice& a, HttpClient& h) {
            return postWecomApp(messageDocument("wecom_app", s, a), h, configuredApiHosts(s),
                                keptWecomTokens(s), s);
          },
  };
  return channel;
}
