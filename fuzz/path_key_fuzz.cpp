// Path keys. Properties: the key of a key is the same key; a key is an
// absolute path in plain form; text around a path is never dropped, so a
// key names exactly one file.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/paths.h"
#include "fuzz_util.h"

using namespace talmira;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = path_key(text);
  FUZZ_CHECK(key == normalize_path(text));
  if (!key) return 0;
  const std::string& k = *key;
  FUZZ_CHECK(path_key(k) == key);
  FUZZ_CHECK(!k.empty() && k.front() == '/');
  FUZZ_CHECK(k.find("//") == std::string::npos);
  FUZZ_CHECK(k == "/" || k.back() != '/');
  FUZZ_CHECK(k.find('\0') == std::string::npos);
  FUZZ_CHECK((k + "/").find("/./") == std::string::npos);
  FUZZ_CHECK((k + "/").find("/../") == std::string::npos);
  FUZZ_CHECK(same_path(text, k));
  // Every byte of the text other than separators and "." segments is kept:
  // a name with a blank after it is another file.
  FUZZ_CHECK(!same_path(k + " ", k));
  FUZZ_CHECK(!same_path(k + "/x", k));
  PathGrants grants;
  grant_path(grants, PathKind::Input, text);
  FUZZ_CHECK(is_path_allowed(grants, PathKind::Input, k));
  FUZZ_CHECK(!is_path_allowed(grants, PathKind::SaveCopy, k));
  return 0;
}
