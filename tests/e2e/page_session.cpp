/*
 * Drives the page from outside: WebDriver commands find, click and photograph, polled scripts tell
 * when the page is ready, and XdndSource carries files in at screen coordinates worked out from
 * the page. enter_without_sign_in, start_run and drop_prices_and_cards run in that order, as each
 * leaves the page in the state the next one starts from. A fatal assertion ends only the helper it
 * stands in, so a caller has to check for it before going on.
 */
#include "e2e/page_session.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace talmira::e2e {

using nlohmann::json;
using namespace std::chrono_literals;

std::map<std::string, std::string> page_env(const testing::TempDir& home) {
  return {{"HOME", home.path().string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_STATE_HOME", (home / "state").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()}};
}

// The text goes unescaped between single quotes in the XPath, so it must hold no apostrophe. Of
// several matching buttons, the first in document order is taken.
void click_button(Session& s, const std::string& text) {
  json el = s.command("POST", "/element",
                      json{{"using", "xpath"}, {"value", "//button[contains(normalize-space(.), '" + text + "')]"}});
  ASSERT_TRUE(el.contains(kElementKey)) << text << ": " << el.dump();
  s.command("POST", "/element/" + el[kElementKey].get<std::string>() + "/click", json::object());
}

void enter_without_sign_in(Session& s) {
  ASSERT_TRUE(s.wait_until("return !!window.__TALMIRA_IPC__ && document.readyState === 'complete';", 60s));
  ASSERT_TRUE(s.wait_until("return document.body.innerText.includes('Работать без входа');", 30s));
  click_button(s, "Работать без входа");
  ASSERT_TRUE(s.wait_until("return document.body.innerText.includes('Продолжить без входа');", 20s));
  click_button(s, "Продолжить без входа");
  ASSERT_TRUE(s.wait_until(kShellShown, 20s)) << s.script("return document.body.innerText;").dump();
}

void start_run(Session& s, const std::string& role) {
  click_button(s, "Начать пересчёт");
  ASSERT_TRUE(s.wait_until("const z = document.querySelector('[data-dropzone=\"" + role + "\"] button');"
                           "return !!z && !z.disabled;",
                           30s))
      << s.script("return document.body.innerText;").dump();
}

void drop_on_zone(Session& s, XdndSource& dnd, const std::vector<std::string>& paths, const std::string& role) {
  // The centre is rounded to whole pixels: a zone at x 100 and 301 wide has its middle at 250.5,
  // which becomes 251. Page pixels are then added unscaled to the window's origin.
  json box = s.script("const r = document.querySelector('[data-dropzone=\"" + role +
                      "\"]').getBoundingClientRect(); return {x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2)};");
  auto [wx, wy] = dnd.target_origin();
  const int x = wx + box["x"].get<int>(), y = wy + box["y"].get<int>();
  ASSERT_TRUE(dnd.enter(paths, x, y));
  ASSERT_TRUE(dnd.move(x + 1, y + 1));
  ASSERT_TRUE(dnd.drop());
}

void press_key(Session& s, const std::string& key) {
  // Braces holding only pairs that start with a string become a JSON object, others an array; the
  // extra level here makes the list of one input source.
  s.command("POST", "/actions",
            json{{"actions",
                  {{{"type", "key"},
                    {"id", "keyboard"},
                    {"actions", {{{"type", "keyDown"}, {"value", key}}, {{"type", "keyUp"}, {"value", key}}}}}}}});
  // Releases whatever the session still holds down and resets its input state, so the next key
  // starts fresh.
  s.command("DELETE", "/actions");
}

std::string decode_base64(const json& text) {
  const std::string in = text.is_string() ? text.get<std::string>() : std::string();
  std::string out(in.size(), '\0');
  // Four characters give three bytes, so a buffer as long as the input is enough. Padding is
  // decoded as zero bytes and counted: "TQ==" gives "M" and two zeros. Malformed input gives a
  // negative count, which becomes an empty result.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

void save_screenshot(Session& s, const std::string& name) {
  s.async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  std::string png = decode_base64(s.command("GET", "/screenshot"));
  // Fatal, because substr below throws when its start lies past the end. A PNG begins with one
  // non-text byte, hence the comparison from index 1.
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  std::filesystem::path out = std::getenv("E2E_OUT");
  std::filesystem::create_directories(out);
  std::ofstream(out / name, std::ios::binary) << png;
}

std::string price_inspection_record(int rows, int changed, int calculations, int components) {
  json r = {{"file_id", "f-$ID"},
            {"format", "xlsx"},
            {"sheet", "Лист1"},
            {"sheets", {{{"name", "Лист1"}, {"used", true}, {"hidden", false}, {"rows", rows}}}},
            {"header_row", 1},
            {"columns", {{{"index", 0}, {"letter", "A"}, {"header", "Номенклатура"}, {"role", "name"}, {"confidence", 0.95},
                          {"samples", {"Материал 1"}}},
                         {{"index", 1}, {"letter", "B"}, {"header", "Цена"}, {"role", "price"}, {"confidence", 0.9},
                          {"samples", {"100.00"}}}}},
            {"required_missing", json::array()},
            {"warnings", json::array()},
            {"mapping_confidence", 0.9},
            {"summary", {{"rows", rows}, {"examples", {"Материал 1"}}, {"materials", rows}, {"changed", changed},
                         {"calculations", calculations}, {"components", components}}},
            {"schema_memory", {{"matched", false}, {"name", ""}}}};
  return json{{"v", 1}, {"id", "$ID"}, {"ok", true}, {"result", r}}.dump();
}

void drop_prices_and_cards(Session& s, XdndSource& dnd, const std::filesystem::path& home) {
  const std::string prices = (home / "Изменение цен.xlsx").string(), cards = (home / "Техкарты.xlsx").string();
  testing::write_file(prices, "p");
  testing::write_file(cards, "t");
  ASSERT_TRUE(dnd.ok());
  ASSERT_TRUE(dnd.find_target("Тальмира"));
  ASSERT_NO_FATAL_FAILURE(drop_on_zone(s, dnd, {prices}, "prices"));
  // The second drag waits until the page shows the first file, so the two drops don't overlap.
  ASSERT_TRUE(s.wait_until("return document.body.innerText.includes('Изменение цен.xlsx');", 20s));
  ASSERT_NO_FATAL_FAILURE(drop_on_zone(s, dnd, {cards}, "techcards"));
  const char* next_enabled =
      "const b = [...document.querySelectorAll('#main button')].find(x => x.textContent.includes('Проверить структуру'));"
      "return !!b && !b.disabled;";
  ASSERT_TRUE(s.wait_until(next_enabled, 30s)) << s.script("return document.body.innerText;").dump();
  click_button(s, "Проверить структуру");
}

void place_program(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  // The error code overload keeps a refused link, such as one across file systems, from throwing;
  // a failed copy does throw.
  std::filesystem::create_hard_link(from, to, ec);
  if (ec) std::filesystem::copy_file(from, to);
}

}  // namespace talmira::e2e
