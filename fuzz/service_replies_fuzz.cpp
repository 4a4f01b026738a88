// The readers of the web service's replies and of profile.json.
// Properties: a record that was read, written and read again is the same
// record; any reply body (within the depth bound, as send_once admits it)
// reads or fails without a crash, and its error record keeps the status;
// no reader takes a text it did not read to the end.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_write.h"
#include "base/strict_json.h"
#include "service/account.h"
#include "service/api.h"
#include "service/feedback.h"
#include "fuzz_util.h"

using namespace talmira;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // profile.json: read, write, read back.
  auto profile = read_profile_text(text);
  if (profile.ok()) {
    std::string written = write_json(write_profile(profile.value()), 2);
    auto again = read_profile_text(written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value() == profile.value());
  }

  // Texts with a NUL byte were not read to the end: profile.json, a reply
  // body and the feedback's technical texts refuse them.
  const bool nul = text.find('\0') != std::string_view::npos;
  if (nul) FUZZ_CHECK(!profile.ok());
  if (nul) FUZZ_CHECK(!check_json_text(text).ok());

  // A reply body as the client reads it.
  nlohmann::json body = strict_json::parse_bounded(text);
  if (nul) FUZZ_CHECK(body.is_discarded());
  if (body.is_discarded()) return 0;
  auto pair = read_token_pair(body);
  if (pair.ok() && pair->user) {
    auto user = read_user_info(nlohmann::json::parse(write_json(write_user_info(*pair->user))));
    FUZZ_CHECK(user.ok());
    FUZZ_CHECK(user.value() == *pair->user);
  }
  auto me = read_profile(body);
  if (me.ok()) {
    auto again = read_profile(nlohmann::json::parse(write_json(write_profile(me.value()))));
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value() == me.value());
  }
  (void)read_flexible_id(body);
  std::uint16_t status = size > 0 ? static_cast<std::uint16_t>(400 + data[0] % 200) : 500;
  AppError e = error_from_http(status, body);
  FUZZ_CHECK(e.status == status);
  FUZZ_CHECK(!e.code.empty() && e.code.size() <= 100);
  FUZZ_CHECK(!e.message.empty());
  return 0;
}
