// Base64 and data URLs of uploads. Properties: raw bytes survive an
// encode-decode round trip; a text that decodes is the one canonical
// encoding of its bytes (white space aside), so no two texts give the same
// bytes by a loose rule; a data URL decodes as its part after the comma.
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "service/upload_decode.h"

using namespace talmira;

namespace {

std::string encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The input as bytes: its encoding decodes back to it, also broken into
  // lines of 76 with CR LF as mail programs write it.
  std::string text = encode(input);
  auto back = decode_base64_strict(text);
  FUZZ_CHECK(back && *back == input);
  std::string wrapped;
  for (std::size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
  auto back_wrapped = decode_base64_strict(wrapped);
  FUZZ_CHECK(back_wrapped && *back_wrapped == input);

  // The input as text: when it decodes, it is the canonical encoding of
  // what it gave.
  if (auto bytes = decode_base64_strict(input)) {
    std::string plain;
    for (char c : input)
      if (!ascii_blank(c)) plain += c;
    FUZZ_CHECK(encode(*bytes) == plain);
  }

  // A data URL is read from its first comma on.
  auto direct = decode_upload(text, "x.bin", 1u << 30);
  auto as_url = decode_upload("data:application/octet-stream;base64," + text, "x.bin", 1u << 30);
  FUZZ_CHECK(direct.ok() && as_url.ok() && direct.value() == input && as_url.value() == input);
  return 0;
}
