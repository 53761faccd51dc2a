// The e-mail channel.
#pragma once

#include <string>

void handlerMail(const std::string& content, const std::string& toUser,
                 const std::string& httpProxyUrl);
