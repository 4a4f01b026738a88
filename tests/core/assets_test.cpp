// The embedded asset table (packed from tests/fixtures/shell_dist), its
// serving and policy, and the packer's refusals.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "core/assets.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

// Builds the source expression a content security policy uses for a script: the SHA-256 of the
// exact bytes, in base64, within single quotes. A single changed byte in the script gives another
// hash.
std::string sha256_source(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  unsigned char b64[64];
  // The 32-byte digest becomes 44 characters plus a closing NUL, which fits the 64 bytes; the
  // returned length leaves the NUL out.
  int n = EVP_EncodeBlock(b64, d, sizeof d);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// FIXTURE_DIST must be set in the environment. rel brings its own leading slash, so the two are
// joined as they are.
std::string fixture(const std::string& rel) { return testing::read_file(std::string(std::getenv("FIXTURE_DIST")) + rel); }

TEST(Assets, EveryFileIsStoredAndServedUnchanged) {
  const AssetTable& t = embedded_assets();
  EXPECT_EQ(t.count, 5u);
  for (const char* p : {"/index.html", "/about.html", "/assets/main.js", "/assets/lazy.js", "/assets/style.css"}) {
    auto served = serve_asset(t, p);
    ASSERT_TRUE(served.has_value()) << p;
    EXPECT_EQ(served->path, p);
    EXPECT_EQ(served->body, fixture(p)) << p;
  }
  EXPECT_EQ(serve_asset(t, "/assets/main.js")->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(serve_asset(t, "/assets/style.css")->content_type, "text/css; charset=utf-8");
  // The policy goes with HTML pages; a script is served without one.
  EXPECT_FALSE(serve_asset(t, "/assets/main.js")->csp.has_value());
}

// A path not in the table is tried with .html added, and after that the index page is served, so a
// missing script yields HTML and not a failure. Matching is case-sensitive: /ASSETS/main.js counts
// as missing.
TEST(Assets, MissingPathsFallBack) {
  const AssetTable& t = embedded_assets();
  EXPECT_EQ(serve_asset(t, "/about")->path, "/about.html");
  EXPECT_EQ(serve_asset(t, "/")->path, "/index.html");
  EXPECT_EQ(serve_asset(t, "/no/such/file.js")->path, "/index.html");
  EXPECT_EQ(serve_asset(t, "/ASSETS/main.js")->path, "/index.html");
}

TEST(Assets, HtmlCarriesTheExactPolicyWithScriptHashes) {
  const AssetTable& t = embedded_assets();
  // Script hashes: every script file, in path order.
  std::string lazy = sha256_source(fixture("/assets/lazy.js"));
  std::string main = sha256_source(fixture("/assets/main.js"));
  // The order matters because the policy text below is compared whole: lazy.js sorts before
  // main.js.
  ASSERT_EQ(t.script_hash_count, 2u);
  EXPECT_EQ(t.script_hashes[0], lazy);
  EXPECT_EQ(t.script_hashes[1], main);
  std::string expected =
      "default-src 'self'; script-src 'self' " + lazy + " " + main +
      "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
      "media-src 'self' blob: data:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
      "form-action 'none'; frame-src 'none'";
  auto served = serve_asset(t, "/index.html");
  ASSERT_TRUE(served->csp.has_value());
  EXPECT_EQ(*served->csp, expected);
  EXPECT_EQ(served->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(*serve_asset(t, "/about.html")->csp, expected);
  // Pages have no inline scripts of their own.
  ASSERT_NE(t.page("/index.html"), nullptr);
  EXPECT_EQ(t.page("/index.html")->count, 0u);
}

// An entry that is found but cannot be decoded gives no answer at all; the fallback is for missing
// paths.
TEST(Assets, DamagedStreamIsNotServed) {
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0x00};
  EXPECT_FALSE(brotli_decode(junk, sizeof junk).has_value());
  EmbeddedAsset e{"/index.html", junk, sizeof junk};
  AssetTable t{&e, 1, nullptr, 0, nullptr, 0};
  EXPECT_FALSE(serve_asset(t, "/index.html").has_value());
}

// Returns the packer's exit code, or -1 if it did not exit by itself, so a crash is not mistaken
// for a refusal. The paths stand in single quotes for the shell and must not contain one.
int run_packer(const std::filesystem::path& dir, const std::filesystem::path& out) {
  std::string cmd = std::string(std::getenv("ASSET_PACKER")) + " '" + dir.string() + "' '" + out.string() + "' 2>/dev/null";
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(AssetPacker, RefusesMissingFolderMissingIndexAndInlineScripts) {
  testing::TempDir tmp;
  auto out = tmp / "out.cpp";
  // The exact code 1 matters: a shell that cannot find the packer returns 127, which would not
  // pass as a refusal.
  EXPECT_EQ(run_packer(tmp / "absent", out), 1);

  std::filesystem::create_directories(tmp / "noindex");
  testing::write_file(tmp / "noindex" / "a.js", "1");
  EXPECT_EQ(run_packer(tmp / "noindex", out), 1);

  // Four forms of inline script: plain, upper-case tags, an import map, and a script with both a
  // src and a body.
  const char* inline_pages[] = {
      "<html><head><script>alert(1)</script></head></html>",
      "<html><SCRIPT type=\"module\">import('/x.js')</SCRIPT></html>",
      "<html><script type=\"importmap\">{}</script></html>",
      "<html><script src=\"/a.js\">inline too</script></html>",
  };
  int i = 0;
  for (const char* page : inline_pages) {
    // A folder for each page, with a sound index.html, so that the refusal can come only from the
    // page in the subfolder.
    auto dir = tmp / ("inline" + std::to_string(i++));
    std::filesystem::create_directories(dir / "sub");
    testing::write_file(dir / "index.html", "<html><script src=\"/a.js\"></script></html>");
    testing::write_file(dir / "sub" / "page.html", page);
    EXPECT_EQ(run_packer(dir, out), 1) << page;
  }
  // All the refused runs were given the same output path, so this one check covers them all.
  EXPECT_FALSE(std::filesystem::exists(out));

  auto good = tmp / "good";
  std::filesystem::create_directories(good);
  // The accepted forms: an unquoted attribute, single quotes, and a noscript element, which must
  // not be taken for a script. The file a.js is not in the folder, and that is no reason to
  // refuse.
  testing::write_file(good / "index.html", "<html><script type=module src='/a.js'></script><noscript>x</noscript></html>");
  EXPECT_EQ(run_packer(good, out), 0);
  EXPECT_TRUE(std::filesystem::exists(out));
}

// The build compiles the table again, and relinks what holds it, only when
// the packer rewrote it: the same bytes packed again leave it untouched.
TEST(AssetPacker, RewritesTheTableOnlyWhenThePageChanged) {
  testing::TempDir tmp;
  auto dir = tmp / "page";
  auto out = tmp / "out.cpp";
  std::filesystem::create_directories(dir / "assets");
  testing::write_file(dir / "index.html", "<html><script src=\"/assets/a.js\"></script></html>");
  testing::write_file(dir / "assets" / "a.js", "console.log(1)");
  ASSERT_EQ(run_packer(dir, out), 0);
  const std::string first = testing::read_file(out);
  // An old time on the table shows whether the next run wrote it.
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  // The times are a day apart, so a rewrite shows even where the file system keeps coarse
  // timestamps.
  std::filesystem::last_write_time(out, old_time);

  testing::write_file(dir / "assets" / "a.js", "console.log(1)");  // written anew, same bytes
  ASSERT_EQ(run_packer(dir, out), 0);
  EXPECT_EQ(std::filesystem::last_write_time(out), old_time);
  EXPECT_EQ(testing::read_file(out), first);
  // An unchanged run must not leave its temporary file beside the table either.
  EXPECT_FALSE(std::filesystem::exists(tmp / "out.cpp.tmp"));

  testing::write_file(dir / "assets" / "a.js", "console.log(2)");
  ASSERT_EQ(run_packer(dir, out), 0);
  // Both checks are needed: the time shows that the table was written, the text that it holds the
  // new script.
  EXPECT_NE(std::filesystem::last_write_time(out), old_time);
  EXPECT_NE(testing::read_file(out), first);
}

}  // namespace
}  // namespace talmira
