// The chat channels: WeCom application message, WeCom group robot,
// DingTalk robot and Feishu bot.
#pragma once

#include <string>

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
void handlerDingding(const std::string& content, HttpClient& client,
                     const ApiHosts& hosts = ApiHosts{});
void handlerFeishu(const std::string& content, HttpClient& client);
