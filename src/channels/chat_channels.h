// The chat channels: WeCom application message, WeCom group robot,
// DingTalk robot and Feishu bot.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "channels/outcome.h"
#include "channels/robot_signing.h"
#include "channels/wecom_token_cache.h"
#include "core/settings.h"

class HttpClient;

// Where the WeCom and DingTalk APIs live: the public hosts, or the base
// URLs of a private gateway or a test peer.
struct ApiHosts {
  std::string wecom = "https://qyapi.weixin.qq.com";
  std::string dingtalk = "https://oapi.dingtalk.com";
};

// The hosts of the settings: `wecomApiUrl` and `ddApiUrl` where set.
inline ApiHosts configuredApiHosts(const Settings& s = *currentSettings()) {
  ApiHosts hosts;
  if (!s.wecomApiUrl.empty()) hosts.wecom = s.wecomApiUrl;
  if (!s.ddApiUrl.empty()) hosts.dingtalk = s.ddApiUrl;
  return hosts;
}

// Each sender logs its exchanges and returns what the platform's answer
// means for the delivery. The WeCom application message asks for a new
// token and sends once more when the platform rejects the first token.
// Without `kept` (retries off) it asks for a token for every alert and
// sends even when the answer held none. With it, the token comes from
// `kept`; a token answer with an error code is judged as any answer (the
// rate limit, -1 and a 5xx are failed for now, other codes refused),
// logged with its code and message in one line, and nothing is sent.
//
// Each reads its destination's settings `s` (by default the process-wide
// record); the robots mention people as `s` says for an alert of
// `warnLevel`.
Delivery handlerQywxyy(const std::string& content, const std::string& toUser, HttpClient& client,
                       const ApiHosts& hosts = configuredApiHosts(),
                       WecomTokenCache* kept = keptWecomTokens(), const Settings& s = *currentSettings());
Delivery handlerWxjqr(const std::string& content, HttpClient& client,
                      const ApiHosts& hosts = configuredApiHosts(), const Settings& s = *currentSettings(),
                      std::string_view warnLevel = {});
// The DingTalk and Feishu senders sign their requests with the time of
// `clock` when `ddSecret` or `fsSecret` is set.
Delivery handlerDingding(const std::string& content, HttpClient& client,
                         const ApiHosts& hosts = configuredApiHosts(), EpochClock clock = epochMillis,
                         const Settings& s = *currentSettings(), std::string_view warnLevel = {});
Delivery handlerFeishu(const std::string& content, HttpClient& client, EpochClock clock = epochMillis,
                       const Settings& s = *currentSettings(), std::string_view warnLevel = {});

// The room the alert text has in one message of each robot, in bytes as
// jsonText inserts it: what the platform's size limit leaves beside the
// rest of the document, as the settings `s` make it, with its mentions.
size_t wecomRobotTextRoom(const Settings& s = *currentSettings());
size_t dingtalkTextRoom(const Settings& s = *currentSettings());
size_t feishuTextRoom(const Settings& s = *currentSettings());

// Each chat kind's text document (today's, as the handlers above send it)
// for `content`, and the post of a document built beforehand: the handlers
// are the two together. The Feishu document is unsigned: its post puts the
// signature's members first. The room of a Feishu document leaves space
// for them (feishuSignatureSize).
std::string dingtalkTextDocument(const Settings& s, const std::string& content,
                                 std::string_view warnLevel);
std::string feishuPostDocument(const Settings& s, const std::string& content, std::string_view warnLevel);
std::string wecomRobotTextDocument(const Settings& s, const std::string& content, std::string_view warnLevel);
std::string wecomAppTextDocument(const Settings& s, const std::string& content, const std::string& toUser);
size_t feishuSignatureSize(const Settings& s);
// True when the WeCom robot's message for `warnLevel` mentions the numbers
// of `qywxMentionedMobiles`: it then goes as a text message.
bool wecomRobotMentionsMobiles(const Settings& s, std::string_view warnLevel);

Delivery postDingtalk(const std::string& document, HttpClient& client, const ApiHosts& hosts,
                      EpochClock clock, const Settings& s);
Delivery postFeishu(const std::string& document, HttpClient& client, EpochClock clock, const Settings& s);
Delivery postWecomRobot(const std::string& document, HttpClient& client, const ApiHosts& hosts,
                        const Settings& s);
Delivery postWecomApp(const std::string& document, HttpClient& client, const ApiHosts& hosts,
                      WecomTokenCache* kept, const Settings& s);
