// The chat channels: WeCom application message, WeCom group robot,
// DingTalk robot and Feishu bot.
#pragma once

#include <string>

#include "channels/robot_signing.h"

class HttpClient;

// Where the WeCom and DingTalk APIs live. Production uses the public
// hosts; tests hand in a local base URL.
struct ApiHosts {
  std::string wecom = "https://qyapi.weixin.qq.com";
  std::string dingtalk = "https://oapi.dingtalk.com";
};

void handlerQywxyy(const std::string& content, const std::string& toUser, HttpClient& client,
                   const ApiHosts& hosts = ApiHosts{});
void handlerWxjqr(const std::string& content, HttpClient& client, const ApiHosts& hosts = ApiHosts{});
// The DingTalk and Feishu senders sign their requests with the time of
// `clock` when `ddSecret` or `fsSecret` is set.
void handlerDingding(const std::string& content, HttpClient& client,
                     const ApiHosts& hosts = ApiHosts{}, EpochClock clock = epochMillis);
void handlerFeishu(const std::string& content, HttpClient& client, EpochClock clock = epochMillis);
