// A test's temporary folders go also when the sanitizer ends the test
// (it leaves without running destructors).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace talmira::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

[[gnu::noinline]] char read_past(const char* p, int i) { return p[i]; }

TEST(TempDirDeathTest, GoesWhenTheSanitizerEndsTheTest) {
  if (!kAddressSanitizer) GTEST_SKIP() << "needs the address sanitizer";
  TempDir base;
  EXPECT_DEATH(
      {
        setenv("TMPDIR", base.path().c_str(), 1);
        TempDir inner;
        write_file(inner / "note", "left behind?");
        char* bytes = new char[4];
        volatile char c = read_past(bytes, 4);
        (void)c;
      },
      "heap-buffer-overflow");
  EXPECT_TRUE(std::filesystem::is_empty(base.path()));
}

}  // namespace
}  // namespace talmira::testing
