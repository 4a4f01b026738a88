#include "e2e/page_session.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace talmira::e2e {

using nlohmann::json;

std::map<std::string, std::string> page_env(const testing::TempDir& home) {
  return {{"HOME", home.path().string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_STATE_HOME", (home / "state").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()}};
}

void click_button(Session& s, const std::string& text) {
  json el = s.command("POST", "/element",
                      json{{"using", "xpath"}, {"value", "//button[contains(normalize-space(.), '" + text + "')]"}});
  ASSERT_TRUE(el.contains(kElementKey)) << text << ": " << el.dump();
  s.command("POST", "/element/" + el[kElementKey].get<std::string>() + "/click", json::object());
}

void press_key(Session& s, const std::string& key) {
  s.command("POST", "/actions",
            json{{"actions",
                  {{{"type", "key"},
                    {"id", "keyboard"},
                    {"actions", {{{"type", "keyDown"}, {"value", key}}, {{"type", "keyUp"}, {"value", key}}}}}}}});
  s.command("DELETE", "/actions");
}

std::string decode_base64(const json& text) {
  const std::string in = text.is_string() ? text.get<std::string>() : std::string();
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

void save_screenshot(Session& s, const std::string& name) {
  s.async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  std::string png = decode_base64(s.command("GET", "/screenshot"));
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  std::filesystem::path out = std::getenv("E2E_OUT");
  std::filesystem::create_directories(out);
  std::ofstream(out / name, std::ios::binary) << png;
}

void place_program(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_hard_link(from, to, ec);
  if (ec) std::filesystem::copy_file(from, to);
}

}  // namespace talmira::e2e
