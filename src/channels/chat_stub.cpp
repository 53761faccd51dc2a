// Placeholder until the chat senders land.
#include "channels/chat_channels.h"
// Each of the four bodies is empty: a call returns at once, with no request made or logged.
void handlerQywxyy(const std::string&, const std::string&, HttpClient&, const ApiHosts&) {}
void handlerWxjqr(const std::string&, HttpClient&, const ApiHosts&) {}
void handlerDingding(const std::string&, HttpClient&, const ApiHosts&) {}
void handlerFeishu(const std::string&, HttpClient&) {}
