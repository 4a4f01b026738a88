// The preview's layout in the real window, where the browser's own drawing,
// wrapping, zoom and scrolling decide what the user sees: no line of the
// rows shows between the step's bar and the stuck column titles at any
// scroll position; at 960 px a material's unit stays on the line of its
// name and the column titles do not wrap; zoomed twice (Ctrl+=) in the
// 960×560 window, where the run area scrolls and the footer sticks to its
// bottom, Tab down the calculations keeps the focused control clear of the
// footer and the column titles, and the view does not move by itself after
// a jump of the scroller. Pictures go to E2E_OUT.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "e2e/page_session.h"
#include "e2e/webdriver.h"
#include "e2e/xdnd_source.h"
#include "support/temp_dir.h"

namespace talmira::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Names of the lengths a clinic's export has: some short, some that wrap
// in a narrow column.
const std::vector<std::string> kNames = {
    "Лидокаин 2%",
    "Перчатки нитриловые смотровые неопудренные, размер M",
    "Шприц 5 мл",
    "Салфетки спиртовые стерильные для инъекций 60×100 мм",
    "Бахилы",
    "Маска медицинская трёхслойная на резинках, голубая",
};

std::string analysis() {
  json materials = json::array(), calculations = json::array();
  for (int i = 0; i < 300; ++i) {
    materials.push_back({{"id", "m-" + std::to_string(i)},
                         {"name", kNames[i % kNames.size()] + " №" + std::to_string(i)},
                         {"unit", "уп"},
                         {"old_price", std::to_string(100 + i) + ".50"},
                         {"new_price", std::to_string(120 + i) + ".25"},
                         {"change_pct", std::to_string(10 + i % 40) + ".5"},
                         {"per_unit", {{"old", "10.5"}, {"new", "11.25"}, {"unit", "шт"}}},
                         {"used_in", 1 + i % 40},
                         {"significant", true}});
  }
  for (int i = 0; i < 400; ++i) {
    calculations.push_back({{"id", "c-" + std::to_string(i)},
                            {"kind", i % 4 == 0 ? "set" : "techcard"},
                            {"name", (i % 3 == 0 ? "Лечение кариеса с наложением световой пломбы, " : "Осмотр ") + std::to_string(i)},
                            {"file", "Техкарты " + std::to_string(i % 12) + ".xlsx"},
                            {"sheet", "Лист " + std::to_string(i % 7)},
                            {"old_total", std::to_string(1000 + i) + ".00"},
                            {"new_total", std::to_string(1100 + 2 * i) + ".00"},
                            {"change_pct", std::to_string(i % 300) + "." + std::to_string(i % 10)},
                            {"used_in", i % 5},
                            {"changed_components", 1 + i % 9},
                            {"estimated", i % 50 == 0}});
  }
  json result = {{"review_items", json::array()},
                 {"unit_questions", json::array()},
                 {"errors", json::array()},
                 {"stats", {{"materials_changed", 300}, {"sets_recalculated", 100}, {"techcards_affected", 300}, {"cells_changed", 900}}},
                 {"preview", {{"materials", materials}, {"calculations", calculations}, {"skipped", json::array()}, {"warnings", json::array()}}},
                 {"threshold_pct", 5},
                 {"ai_available", false}};
  return json{{"v", 1}, {"id", "$ID"}, {"ok", true}, {"result", result}}.dump();
}

void frames(Session& s, int n = 2) {
  s.async_script("const [n] = arguments; const done = arguments[arguments.length - 1]; let k = 0;"
                 "const step = () => (++k >= n ? done(true) : requestAnimationFrame(step)); requestAnimationFrame(step);",
                 json::array({n}));
}

// Clicks, in the page, the button whose text starts with `text` (the
// steps to the state under test, not what is tested).
void click_in_page(Session& s, const std::string& text) {
  ASSERT_TRUE(s.script("const [t] = arguments; const b = [...document.querySelectorAll('#main button')].find((x) => x.textContent.trim().startsWith(t));"
                       " if (!b) return false; b.click(); return true;",
                       json::array({text}))
                  .get<bool>())
      << text;
}

// A picture of the window as RGB rows, and how many of its pixels stand
// for one CSS pixel of the page.
struct Picture {
  int width = 0, height = 0, stride = 0, channels = 0;
  std::string pixels;
  // The darkest of the pixels of row `y` from `x0` to `x1`, as luma 0..255.
  int darkest(int y, int x0, int x1) const {
    int least = 255;
    if (y < 0 || y >= height) return least;
    for (int x = std::max(0, x0); x < std::min(width, x1); ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(pixels.data()) + y * stride + x * channels;
      least = std::min(least, (299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000);
    }
    return least;
  }
};

Picture take_picture(Session& s, std::string* kept = nullptr) {
  Picture out;
  const std::string png = decode_base64(s.command("GET", "/screenshot"));
  if (kept) *kept = png;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pix = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pix) {
    out.width = gdk_pixbuf_get_width(pix);
    out.height = gdk_pixbuf_get_height(pix);
    out.stride = gdk_pixbuf_get_rowstride(pix);
    out.channels = gdk_pixbuf_get_n_channels(pix);
    out.pixels.assign(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(pix)), static_cast<std::size_t>(out.stride) * out.height);
  }
  g_object_unref(loader);
  return out;
}

// Between the bar above the scroller and the stuck column titles nothing
// of the rows shows, at any scroll position: the picture's two pixel rows at
// the scroller's top edge hold no glyph of a row (the titles' own text
// starts lower). Positions step by fractions of a row; the positions where
// glyphs show, with their pictures kept under E2E_OUT.
std::vector<json> glyphs_above_titles(Session& s, const std::string& name) {
  const std::string at = std::string(kTableBox) + R"(
    const [k] = arguments;
    box.scrollTop = table.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop + 300 + k * 5.3;
    const b = box.getBoundingClientRect(), t = table.getBoundingClientRect();
    return { top: b.top, left: Math.ceil(t.left) + 2, right: Math.floor(t.right) - 2, width: window.innerWidth,
             ratio: window.devicePixelRatio };)";
  std::vector<json> seen;
  for (int k = 0; k < 14; ++k) {
    const json place = s.script(at, json::array({k}));
    frames(s);
    std::string png;
    const Picture pic = take_picture(s, &png);
    if (pic.width == 0) {
      seen.push_back({{"position", k}, {"picture", "unreadable"}});
      continue;
    }
    const double scale = static_cast<double>(pic.width) / place["width"].get<double>();
    const int y = static_cast<int>(place["top"].get<double>() * scale);
    const int x0 = static_cast<int>(place["left"].get<double>() * scale), x1 = static_cast<int>(place["right"].get<double>() * scale);
    const int darkest = std::min(pic.darkest(y, x0, x1), pic.darkest(y + 1, x0, x1));
    if (darkest < 200) {
      seen.push_back({{"position", k}, {"top", place["top"]}, {"darkest", darkest}, {"y", y}, {"ratio", place["ratio"]}});
      std::filesystem::create_directories(std::getenv("E2E_OUT"));
      std::ofstream(std::filesystem::path(std::getenv("E2E_OUT")) / ("preview-layout-titles-" + name + "-" + std::to_string(k) + ".png"),
                    std::ios::binary)
          << png;
    }
  }
  return seen;
}

// Ctrl with the key `keysym` as the X server's own keyboard presses it, over
// the window at (x, y) on the screen: the window's zoom keys are the
// shell's, which the driver's key actions (delivered to the page) do not
// reach.
bool x_ctrl_key(unsigned long keysym, int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  const bool ok = XTestQueryExtension(d, &event, &error, &major, &minor);
  if (ok) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), key = XKeysymToKeycode(d, keysym);
    XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(d, key, True, CurrentTime);
    XTestFakeKeyEvent(d, key, False, CurrentTime);
    XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
    XSync(d, False);
  }
  XCloseDisplay(d);
  return ok;
}

// Where the focused control stands against the stuck parts of the view: the
// column titles above, the footer below, and the scroller's own edges.
const char* const kFocusPlace = R"(
  const a = document.activeElement, r = a.getBoundingClientRect();
  const table = a.closest('table');
  let box = table ? table.parentElement : null;
  while (box && !/auto|scroll/.test(getComputedStyle(box).overflowY)) box = box.parentElement;
  const head = table ? table.tHead.rows[0].cells[0].getBoundingClientRect() : null;
  const footer = document.querySelector('#main footer').getBoundingClientRect();
  const b = box ? box.getBoundingClientRect() : null;
  return { label: a.getAttribute('aria-label') || a.textContent.slice(0, 40), top: r.top, bottom: r.bottom,
           headBottom: head ? head.bottom : null, footerTop: footer.top,
           boxTop: b ? b.top : null, boxBottom: b ? Math.min(b.bottom, window.innerHeight) : null,
           clear: !!head && r.top >= head.bottom - 0.5 && r.bottom <= footer.top + 0.5 };
)";

TEST(PreviewLayoutWindow, DrawsTheTablesWholeAndKeepsTheFocusInViewAtEveryScrollZoomAndWidth) {
  testing::TempDir home;
  testing::TempDir bin;
  const std::filesystem::path program = bin / "talmira-automation";
  place_program(std::getenv("TALMIRA_AUTOMATION_BIN"), program);
  place_program(std::getenv("TALMIRA_FAKE_ENGINE"), bin / "ledra-engine");
  const std::filesystem::path scenario = home / "scenario.txt";
  testing::write_file(scenario,
                      "ready\n"
                      "on session.create reply {\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\":{\"session_id\":\"s-$ID\"}}\n"
                      "on files.inspect reply " + price_inspection_record(300, 300, 400, 1600) + "\n" +
                          "on analysis.run reply " + analysis() + "\n" +
                          "on session.close reply {\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\":{}}\n");
  auto env = page_env(home);
  env["FAKE_ENGINE_SCENARIO"] = scenario.string();
  Session s(program, env);
  ASSERT_NO_FATAL_FAILURE(enter_without_sign_in(s));
  ASSERT_NO_FATAL_FAILURE(start_run(s, "prices"));
  XdndSource dnd;
  ASSERT_NO_FATAL_FAILURE(drop_prices_and_cards(s, dnd, home.path()));
  ASSERT_TRUE(s.wait_until(kAnalysisCanStart, 30s)) << s.script("return document.body.innerText;").dump();
  click_button(s, "Запустить анализ");
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('#main table[aria-rowcount=\"301\"] tbody tr[aria-rowindex=\"2\"]');", 60s))
      << s.script("return document.body.innerText.slice(0, 2000);").dump();
  ASSERT_EQ(s.script("return [window.innerWidth, window.innerHeight];"), json({1280, 800}));

  {
    const std::vector<json> seen = glyphs_above_titles(s, "1280");
    EXPECT_TRUE(seen.empty()) << "row glyphs at the scroller's top edge: " << json(seen).dump();
    save_screenshot(s, "preview-layout-titles.png");
  }

  s.command("POST", "/window/rect", json{{"width", 960}, {"height", 560}});
  ASSERT_TRUE(s.wait_until("return window.innerWidth === 960 && window.innerHeight === 560;", 10s))
      << s.script("return [window.innerWidth, window.innerHeight];").dump();
  {
    // At 960 px every drawn material's unit stands on the line of the last
    // word of its name, and no column title wraps.
    s.script(std::string(kTableBox) + "box.scrollTop = 0; return true;");
    frames(s);
    const json wraps = s.script(R"(
      const table = document.querySelector('#main table[aria-rowcount]');
      const alone = [];
      let names = 0;
      for (const row of table.tBodies[0].rows) {
        if (!row.hasAttribute('aria-rowindex')) continue;
        const cell = row.cells[0], unit = cell.querySelector('span');
        const range = document.createRange();
        range.selectNodeContents(cell.firstChild);
        const lines = [...range.getClientRects()].filter((x) => x.width > 0);
        if (!unit || lines.length === 0) continue;
        names += 1;
        const last = lines[lines.length - 1], u = unit.getBoundingClientRect();
        if (u.top >= last.bottom - 1) alone.push(cell.textContent);
      }
      const titles = [...table.tHead.rows[0].cells].filter((th) => {
        const range = document.createRange();
        range.selectNodeContents(th);
        const tops = new Set([...range.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top)));
        return tops.size > 1;
      }).map((th) => th.textContent);
      return { names, alone, titles };)");
    EXPECT_GT(wraps["names"].get<int>(), 5) << wraps.dump();
    EXPECT_EQ(wraps["alone"], json::array()) << "units on a line of their own: " << wraps.dump();
    EXPECT_EQ(wraps["titles"], json::array()) << "column titles on two lines: " << wraps.dump();
    const json sideways = s.script(std::string(kTableBox) + "return box.scrollWidth - box.clientWidth;");
    EXPECT_EQ(sideways, json(0));
    save_screenshot(s, "preview-layout-960.png");
  }

  // Zoomed twice: the page's own view is then short, the run area scrolls
  // and the footer sticks to its bottom.
  const auto [wx, wy] = dnd.target_origin();
  ASSERT_TRUE(x_ctrl_key(XK_equal, wx + 480, wy + 280));
  ASSERT_TRUE(s.wait_until("return window.innerHeight < 560;", 10s));
  ASSERT_TRUE(x_ctrl_key(XK_equal, wx + 480, wy + 280));
  ASSERT_TRUE(s.wait_until("return window.innerHeight <= 480;", 10s)) << s.script("return [window.innerWidth, window.innerHeight];").dump();
  ASSERT_TRUE(s.wait_until("return getComputedStyle(document.querySelector('#main footer')).position === 'sticky';", 10s));
  ASSERT_NO_FATAL_FAILURE(click_in_page(s, "Наборы и техкарты"));
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('#main table[aria-rowcount=\"61\"] tbody button[aria-expanded]');", 20s));
  ASSERT_NO_FATAL_FAILURE(click_in_page(s, "Показать ещё"));
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('#main table[aria-rowcount=\"301\"]');", 20s));
  {
    // Zoomed, the run area scrolls and the titles stick to its top edge.
    const std::vector<json> seen = glyphs_above_titles(s, "zoomed");
    EXPECT_TRUE(seen.empty()) << "zoomed, row glyphs at the scroller's top edge: " << json(seen).dump();
  }
  {
    // Tab down the calculations from the first row's control: each focused
    // control ends clear of the footer and of the column titles.
    ASSERT_TRUE(s.script("const b = document.querySelector('#main tbody button[aria-expanded]'); b.focus(); return !!b;").get<bool>());
    frames(s);
    std::vector<json> hidden;
    std::string last;
    for (int i = 0; i < 16; ++i) {
      press_key(s, "\uE004");
      ASSERT_TRUE(s.wait_until("const a = document.activeElement; return !!a && (a.getAttribute('aria-label') || a.textContent.slice(0, 40)) !== " +
                                   json(last).dump() + ";",
                               5s));
      const bool clear = s.wait_until(std::string("return (function () {") + kFocusPlace + "})().clear;", 3s);
      const json place = s.script(kFocusPlace);
      if (!clear) hidden.push_back(place);
      last = place["label"].get<std::string>();
    }
    EXPECT_TRUE(hidden.empty()) << "focused controls under the footer or the titles: " << json(hidden).dump();
    save_screenshot(s, "preview-layout-zoomed-tab.png");
  }
  {
    // A jump of the scroller (as by dragging its thumb) into rows not drawn
    // before: the view stays where the jump put it for the frames after,
    // and Tab from there brings the next control into the view, clear of
    // the footer and the titles.
    const json jumped = s.script(std::string(kTableBox) + R"(
      const t = table.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;
      box.scrollTop = Math.round(t + table.offsetHeight * 0.55);
      return box.scrollTop;)");
    // From the jump on, over the frames after it: the scroller's position,
    // and the row at the top of the view under the titles with where it
    // stands.
    const json seen = s.async_script(std::string(kTableBox) + R"(
      const done = arguments[arguments.length - 1]; const out = []; let k = 0;
      const look = () => {
        const head = table.tHead.rows[0].cells[0].getBoundingClientRect();
        const row = [...table.tBodies[0].rows].find((r) => r.hasAttribute('aria-rowindex') && r.getBoundingClientRect().bottom > head.bottom);
        return { top: box.scrollTop, row: row ? row.getAttribute('aria-rowindex') : null, at: row ? Math.round(row.getBoundingClientRect().top) : null };
      };
      out.push(look());
      const step = () => { out.push(look()); if (++k >= 12) done(out); else requestAnimationFrame(step); };
      requestAnimationFrame(step);)");
    std::cout << "after the jump to " << jumped.dump() << ": " << seen.dump() << std::endl;
    ASSERT_TRUE(seen.is_array() && !seen.empty()) << seen.dump();
    // The scroller stays where the jump put it, and what the first frame
    // with rows shows stays: the row at the top of the view and its place.
    bool still = true;
    json first = nullptr;
    for (const json& f : seen) {
      still = still && std::abs(f["top"].get<double>() - jumped.get<double>()) <= 1.0;
      if (f["row"].is_null()) continue;
      if (first.is_null()) first = f;
      still = still && f["row"] == first["row"] && f["at"] == first["at"];
    }
    still = still && !first.is_null();
    EXPECT_TRUE(still) << "the view moved by itself after the jump to " << jumped.dump() << ": " << seen.dump();
    // The first row control wholly in view takes the focus without a
    // scroll; Tab goes on from it.
    const json picked = s.script(std::string(kTableBox) + R"(
      const head = table.tHead.rows[0].cells[0].getBoundingClientRect();
      const footer = document.querySelector('#main footer').getBoundingClientRect();
      const b = [...table.querySelectorAll('tbody button[aria-expanded]')].find((x) => {
        const r = x.getBoundingClientRect(); return r.top >= head.bottom && r.bottom <= footer.top; });
      if (!b) return null;
      b.focus({ preventScroll: true });
      return b.getAttribute('aria-label');)");
    ASSERT_TRUE(picked.is_string()) << s.script(kFocusPlace).dump();
    std::vector<json> hidden;
    for (int i = 0; i < 6; ++i) {
      press_key(s, "\uE004");
      const bool clear = s.wait_until(std::string("return (function () {") + kFocusPlace + "})().clear;", 3s);
      if (!clear) hidden.push_back(s.script(std::string("const p = (function () {") + kFocusPlace + "})(); " + kTableBox + " p.scrollTop = box.scrollTop; return p;"));
    }
    EXPECT_TRUE(hidden.empty()) << "after the jump, focused controls out of view: " << json(hidden).dump();
    save_screenshot(s, "preview-layout-zoomed-jump.png");
  }
  EXPECT_TRUE(x_ctrl_key(XK_0, wx + 480, wy + 280));
}

}  // namespace
}  // namespace talmira::e2e
