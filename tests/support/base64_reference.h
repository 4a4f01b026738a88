// Canonical Base64 by OpenSSL's encoder: the reference the tests hold the
// program's own decoder to, and the way they build upload payloads.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace talmira::testing {

inline std::string base64_reference(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace talmira::testing
