/*
 * Builds both robot signatures on one HMAC helper. The two callers differ in what they pass as key
 * and as message, and in their unit of time: milliseconds for DingTalk, seconds for Feishu.
 */
#include "channels/robot_signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <stdexcept>

#include "common/base64.h"
#include "common/text.h"

namespace {

// Base64 of HMAC-SHA256 with `key` over `message`.
std::string hmacSha256Base64(std::string_view key, std::string_view message) {
  // Large enough for any digest; HMAC sets macLength to the 32 bytes SHA-256 gives, and only those
  // are encoded.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &macLength))
    throw std::runtime_error("HMAC-SHA256 failed");
  return base64Encode(std::string_view(reinterpret_cast<const char*>(mac), macLength));
}

}  // namespace

int64_t epochMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string dingtalkSignedQuery(std::string_view secret, int64_t millis) {
  const std::string timestamp = std::to_string(millis);
  const std::string sign = hmacSha256Base64(secret, timestamp + "\n" + std::string(secret));
  // Base64 can contain "+", "/" and "=", which have meanings of their own in a query. The
  // timestamp sent is the very string that was signed.
  return "&timestamp=" + timestamp + "&sign=" + percentEncoded(sign);
}

std::string feishuSign(std::string_view secret, int64_t seconds) {
  return hmacSha256Base64(std::to_string(seconds) + "\n" + std::string(secret), "");
}
