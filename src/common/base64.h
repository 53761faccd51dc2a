// Standard Base64 with "=" fill, through OpenSSL.
#pragma once

#include <string>
#include <string_view>

std::string base64Encode(std::string_view bytes);
