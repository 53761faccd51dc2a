#include "common/base64.h"

#include <openssl/evp.h>

std::string base64Encode(std::string_view bytes) {
  // Four characters for every three bytes begun, and the terminating NUL.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}
