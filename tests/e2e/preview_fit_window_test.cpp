// The preview's tables with the names a clinic's files really hold (long
// material names, long file and sheet names, sums in the hundreds of
// thousands, counts in the thousands) in the real window: in the smallest
// window allowed (960×560) at 100 % and zoomed to 150 %, and at 1280×800,
// the materials, the calculations and an open breakdown each fit their
// panel, the step never scrolls sideways, no column title is cut, and every
// word and figure of a cell stays whole on one line inside its cell, the
// «Используется» count too; at each size more than one calculation shows
// whole between the column titles and the footer. The widths of the tables
// and the rows in view are printed; pictures go to E2E_OUT as
// preview-fit-*.png.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <iostream>

#include "e2e/page_checks.h"
#include "e2e/window_program.h"
#include "e2e/xdnd_source.h"
#include "engine/sidecar.h"
#include "fixtures/account_routes.h"
#include "fixtures/test_service.h"
#include "support/fake_credential_store.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using e2e::page;
using e2e::page_text;
using e2e::pump_until;
using e2e::until_page;

// Installed as window.__t before the test's own scripts use it. text() turns no-break spaces into
// ordinary ones, so a plain literal such as '208 позиций' can match. press() prefers an exact
// label over a partial one and returns false for a missing or disabled button, which lets a polled
// condition try again. type() calls the prototype's value setter and sends a bubbling input event,
// so page code listening for input learns of the change.
const char* kPageHelpers = R"JS(
window.__t = {
  visible(el) { return !!el && el.getClientRects().length > 0; },
  text() { return document.body ? document.body.innerText.replace(/[\u00a0\u202f]/g, ' ') : ""; },
  heading() { const h = document.querySelector('#main h1'); return h ? h.textContent : ''; },
  button(label) {
    return [...document.querySelectorAll("button")].find(
      (b) => this.visible(b) && (b.textContent.trim() === label || b.getAttribute("aria-label") === label)) || null;
  },
  buttonWith(part) {
    return [...document.querySelectorAll("button")].find((b) => this.visible(b) && b.textContent.includes(part)) || null;
  },
  enabled(label) { const b = this.buttonWith(label); return !!b && !b.disabled; },
  type(selector, value) {
    const el = document.querySelector(selector);
    if (!this.visible(el)) return false;
    el.focus();
    Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value").set.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
    return true;
  },
  press(label) {
    const b = this.button(label) || this.buttonWith(label);
    if (!b || b.disabled) return false;
    b.click();
    return true;
  },
};
return true;
)JS";

// What of the shown tab's tables does not fit, and how wide they are. Every
// table in the tab panel (the breakdown inside the calculations too): its
// width against the panel's; every scroller of the step that can scroll
// sideways; every column title cut by its cell; every word of a cell (words
// split at ordinary spaces, so a sum with its no-break spaces and «₽» is
// one word, and after a slash or a hyphen, where the browser may break a
// name) that breaks over two lines or stands out of its cell or the panel.
// Texts cut with an ellipsis on purpose are looked at as boxes only.
const char* kFit = R"JS(
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const panel = document.querySelector('#main [role=tabpanel]');
  const pr = panel.getBoundingClientRect();
  const out = { panel: panel.clientWidth, tables: [], sideways: [], titles: [], words: [], cells: 0 };
  for (const e of document.querySelectorAll('#main, #main *')) {
    const cs = getComputedStyle(e);
    if (/auto|scroll/.test(cs.overflowX) && e.scrollWidth > e.clientWidth + 1)
      out.sideways.push(e.tagName + '.' + String(e.className).slice(0, 40) + ' ' + e.scrollWidth + '>' + e.clientWidth);
  }
  const inside = (r, box) => r.left >= box.left - 1 && r.right <= box.right + 1;
  for (const t of panel.querySelectorAll('table')) {
    out.tables.push(Math.round(t.getBoundingClientRect().width));
    for (const cell of t.querySelectorAll('th, td')) {
      const row = cell.closest('tr');
      if (row.getAttribute('aria-hidden') === 'true' || cell.closest('table') !== t) continue;
      const box = cell.getBoundingClientRect();
      if (box.width === 0) continue;
      out.cells++;
      const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const el = n.parentElement;
        if (el.closest('.sr-only') || el.closest('table') !== t || !n.data.trim()) continue;
        const cut = getComputedStyle(el).textOverflow === 'ellipsis';
        if (cut) {
          const r = el.getBoundingClientRect();
          if (!inside(r, box) || !inside(r, pr)) out.words.push('box out of its cell: ' + n.data.slice(0, 40));
          continue;
        }
        const re = /[^ \n\t\/-]+[\/-]*/g;
        for (let m = re.exec(n.data); m; m = re.exec(n.data)) {
          const range = document.createRange();
          range.setStart(n, m.index);
          range.setEnd(n, m.index + m[0].length);
          const rects = [...range.getClientRects()].filter((x) => x.width > 0);
          const tops = new Set(rects.map((x) => Math.round(x.top)));
          const bad = tops.size > 1 ? 'broken' : !rects.every((x) => inside(x, box)) ? 'out of its cell' : !rects.every((x) => inside(x, pr)) ? 'out of the panel' : '';
          if (bad) (cell.tagName === 'TH' ? out.titles : out.words).push(bad + ': ' + m[0] + ' (' + cell.textContent.trim().slice(0, 30) + ')');
        }
      }
    }
  }
  return out;
)JS";

// How many rows of the shown table stand wholly between the stuck titles
// and the footer once the table's top is at the scroller's top.
const char* kRowsInView = R"JS(
  const t = document.querySelector('#main [role=tabpanel] table');
  let box = t.parentElement;
  while (box && !/auto|scroll/.test(getComputedStyle(box).overflowY)) box = box.parentElement;
  const was = box.scrollTop;
  box.scrollTop += t.getBoundingClientRect().top - box.getBoundingClientRect().top;
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const head = t.tHead.getBoundingClientRect();
  const foot = document.querySelector('#main footer').getBoundingClientRect();
  const bottom = Math.min(foot.top, box.getBoundingClientRect().bottom, window.innerHeight);
  const n = [...t.tBodies[0].rows].filter((r) => r.hasAttribute('aria-rowindex') && r.getBoundingClientRect().top >= head.bottom - 1 &&
                                               r.getBoundingClientRect().bottom <= bottom + 1).length;
  box.scrollTop = was;
  return n;
)JS";

// dump() without an indent keeps the reply on one line and escapes line breaks inside strings,
// which the scenario needs, being built line by line. "$ID" is left in for the fake engine to
// replace with the request's id.
std::string ok_reply(const json& result) { return json{{"v", 1}, {"id", "$ID"}, {"ok", true}, {"result", result}}.dump(); }

// The index counts from 0 and the letter names the same column, so callers must keep the two in
// step: 0 with "A", 3 with "D".
json column(int index, const char* letter, const char* header, const char* role) {
  return {{"index", index}, {"letter", letter}, {"header", header}, {"role", role}, {"confidence", 0.95}, {"samples", json::array()}};
}

// Columns and summary are taken by value and moved into the reply, so callers can pass
// temporaries. The sheet's 400 rows are fixed here and independent of the row count in the
// summary. The chosen sheet's name has to stay equal to the one in the list marked as used.
json inspection(const fs::path& path, const std::string& role, json columns, json summary) {
  return {{"file_id", "f-$ID"},
          {"role", role},
          {"file_name", path.filename().string()},
          {"path", path.string()},
          {"format", "xlsx"},
          {"sheet", "TDSheet"},
          {"sheets", {{{"name", "TDSheet"}, {"used", true}, {"hidden", false}, {"rows", 400}}}},
          {"header_row", 2},
          {"columns", std::move(columns)},
          {"required_missing", json::array()},
          {"warnings", json::array()},
          {"mapping_confidence", 0.97},
          {"summary", std::move(summary)},
          {"schema_memory", {{"matched", true}, {"name", "Выгрузка 1С"}}}};
}

// Names as a clinic's price export and technological cards spell them.
const char* const kMaterials[] = {
    "Перчатки нитриловые смотровые неопудренные текстурированные, размер M (100 шт./уп.)",
    "Композит светоотверждаемый универсальный наногибридный Estelite Sigma Quick, оттенок A3.5",
    "Салфетки спиртовые стерильные для инъекций 60×100 мм",
    "Лидокаин 2% раствор для инъекций 2 мл №10",
    "Гиалуроновая кислота стабилизированная 20 мг/мл, шприц 1 мл",
    "Маска медицинская трёхслойная на резинках, голубая",
    "Бахилы",
    "Антисептик кожный спиртовой для обработки рук хирургов 1000 мл с дозатором",
};
// The first entry is also the name breakdown() answers with, and the test opens the first
// calculation, so its place matters.
const char* const kCalculations[] = {
    "Профессиональная гигиена полости рта с ультразвуковой чисткой, Air Flow и фторированием",
    "Лечение кариеса дентина с наложением световой пломбы из композита (сложная полость)",
    "Эндодонтическое лечение трёхканального зуба с медикаментозной обработкой",
    "Контурная пластика носогубных складок препаратом гиалуроновой кислоты",
    "Удаление зуба простое",
    "Анестезия инфильтрационная",
    "Биоревитализация кожи лица, шеи и декольте",
    "Отбеливание зубов кабинетное системой Philips Zoom",
};
// The first name is also given to the technological cards file the test writes and drops, so the
// calculations name a file that was really added.
const char* const kFiles[] = {
    "Техкарты стоматология терапевтическое отделение 2026.xlsx",
    "Техкарты косметология и эстетическая медицина.xlsx",
};
const char* const kSheets[] = {"Терапия и эндодонтия", "Инъекционные методики", "Гигиена"};

// Figures grow with the index so that rows differ, while the percentages are set apart from the
// prices. Row 3 has old price 118450 + 3 × 1311 = 122383 with ".75", new price 129870 + 3 × 977 =
// 132801 with ".40", used_in 1248 + 111 = 1359, and the one negative change, "-12.35". Rows 2 and
// 5 have a null per_unit, so a row without a price per unit is laid out too.
json materials() {
  json out = json::array();
  int i = 0;
  for (const char* name : kMaterials) {
    out.push_back({{"id", std::string("m").append(std::to_string(i))},
                   {"name", name},
                   {"unit", i % 2 ? "уп" : "шпр"},
                   {"old_price", std::to_string(118450 + 1311 * i) + ".75"},
                   {"new_price", std::to_string(129870 + 977 * i) + ".40"},
                   {"change_pct", i == 3 ? "-12.35" : std::to_string(104 + i) + ".68"},
                   {"per_unit", i % 3 == 2 ? json(nullptr) : json{{"old", "1184.51"}, {"new", "1298.70"}, {"unit", "шпр"}}},
                   {"used_in", 1248 + 37 * i},
                   {"significant", true}});
    ++i;
  }
  return out;
}

// Lists of eight names, two files and three sheets are cycled at different lengths to mix long and
// short texts. Row 5 takes name 5, file 1 and sheet 2, with old total 148210 + 5 × 713 = 151775
// and ".35", new total 163987 + 5 × 511 = 166542 and ".90", and change "105.64". Only row 1 is
// marked as estimated.
json calculations() {
  json out = json::array();
  // Sixteen rows run through the names twice, so the ids c0 to c15 are what tells equal names
  // apart. Indexes 0, 4, 8 and 12 are sets and the other twelve are techcards; the stats in
  // analysis_result() and the summary in scenario() repeat these counts and must change with them.
  for (int i = 0; i < 16; ++i) {
    out.push_back({{"id", std::string("c").append(std::to_string(i))},
                   {"kind", i % 4 == 0 ? "set" : "techcard"},
                   {"name", kCalculations[i % 8]},
                   {"file", kFiles[i % 2]},
                   {"sheet", kSheets[i % 3]},
                   {"old_total", std::to_string(148210 + 713 * i) + ".35"},
                   {"new_total", std::to_string(163987 + 511 * i) + ".90"},
                   {"change_pct", std::to_string(110 - i) + ".64"},
                   {"used_in", 2148 + 101 * i},
                   {"changed_components", 12 + i},
                   {"estimated", i == 1}});
  }
  return out;
}

// One line for each material, all with the same wide figures, so only the names vary in length.
// The totals equal those of row 0 in calculations(), 148210.35 and 163987.90, which keeps the
// opened breakdown in agreement with the row above it.
json breakdown() {
  json lines = json::array();
  int row = 14;
  for (const char* name : kMaterials) {
    lines.push_back({{"row", row++},
                     {"name", name},
                     {"explanation", "по норме расхода на одну процедуру у взрослого пациента"},
                     {"source", {{"kind", "material"}, {"name", name}, {"old_price", "118450.75"}, {"new_price", "129870.40"},
                                 {"factor_text", "1 уп = 100 шт"}}},
                     {"qty", "1250.125"},
                     {"unit", "шт"},
                     {"old_price", "1184.51"},
                     {"new_price", "1298.70"},
                     {"old_sum", "148210.35"},
                     {"new_sum", "163987.90"},
                     {"changed", true}});
  }
  return {{"name", kCalculations[0]},
          {"lines", lines},
          {"totals", {{{"cell", "F124"}, {"label", "Себестоимость процедуры с учётом расходных материалов"}, {"formula", true},
                       {"old", "148210.35"}, {"new", "163987.90"}}}},
          {"estimated", false}};
}

// The lists of questions, issues and confirmations are empty and the pending counts zero, as the
// test expects the preview to follow the analysis with nothing to answer in between. The 8 changed
// materials match the length of kMaterials.
json analysis_result() {
  return {{"review_items", json::array()},
          {"unit_questions", json::array()},
          {"confirmations", json::array()},
          {"issues", json::array()},
          {"errors", json::array()},
          {"stats", {{"materials_changed", 8}, {"sets_recalculated", 4}, {"techcards_affected", 12}, {"cells_changed", 140},
                     {"issues_pending", 0}, {"confirmations_pending", 0}}},
          {"preview", {{"materials", materials()}, {"calculations", calculations()}, {"source_issues", json::array()},
                       {"skipped", json::array()}, {"warnings", json::array()}}},
          {"threshold_pct", 5},
          {"ai_available", false}};
}

// Builds the fake engine's script, one instruction a line. files.inspect is answered by its
// parameters, since the two files need different columns and summaries; the other requests get one
// fixed reply each. preview.calculation therefore gives the same breakdown whichever calculation
// is asked for.
std::string scenario(const fs::path& prices, const fs::path& cards) {
  std::string s = "ready\n";
  s += "on session.create reply " + ok_reply({{"session_id", "s-$ID"}}) + "\n";
  s += "on session.close reply " + ok_reply(json::object()) + "\n";
  s += "on files.remove reply " + ok_reply(json::object()) + "\n";
  s += "on files.inspect by_params\n";
  // The path to match is a slash and the file's name, while the reply carries the full path. The
  // 208 materials in this summary are what the test later waits to see as '208 позиций'.
  s.append("when files.inspect ")
      .append(json{{"path", std::string("/").append(prices.filename().string())}}.dump())
      .append(" ")
      .append(ok_reply(inspection(prices, "prices",
                                  {column(0, "A", "Номенклатура", "name"), column(1, "B", "Ед. изм.", "unit"),
                                   column(2, "C", "Цена на 01.11", "old_price"), column(3, "D", "Цена на 01.12", "new_price")},
                                  {{"rows", 208}, {"examples", json::array()}, {"materials", 208}, {"changed", 8}})))
      .append("\n");
  s.append("when files.inspect ")
      .append(json{{"path", std::string("/").append(cards.filename().string())}}.dump())
      .append(" ")
      .append(ok_reply(inspection(cards, "techcards",
                                  {column(0, "A", "Услуга / материал", "name"), column(1, "B", "Кол-во", "qty"),
                                   column(2, "C", "Цена", "price"), column(3, "D", "Сумма", "sum")},
                                  {{"rows", 386}, {"examples", json::array()}, {"calculations", 16}, {"components", 386}})))
      .append("\n");
  s += "on analysis.run reply " + ok_reply(analysis_result()) + "\n";
  s += "on preview.calculation reply " + ok_reply(breakdown()) + "\n";
  return s;
}

// Drags `path` from outside onto the drop zone of `role` and lets it go; the
// drag source runs on a thread of its own while this one keeps the window's
// main loop going.
void drop_file(WebKitWebView* view, e2e::XdndSource& dnd, const fs::path& path, const std::string& role) {
  // The page is asked for the zone's place before the second thread starts, so that thread touches
  // only the drag source and plain numbers.
  json box = page(view, "const r = document.querySelector('[data-dropzone=\"" + role +
                            "\"]').getBoundingClientRect(); return {x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2)};");
  // With the window's origin at 100, 50 and the zone's middle at 400, 300, the drag enters at 500,
  // 350 and moves on to 501, 351.
  auto [wx, wy] = dnd.target_origin();
  const int x = wx + box["x"].get<int>(), y = wy + box["y"].get<int>();
  // The lambda borrows the path, the coordinates and the drag source by reference, so it has to
  // finish before this function returns. The chain stops at the first step that fails, and nothing
  // is dropped after a refused enter or move.
  auto done = std::async(std::launch::async, [&] { return dnd.enter({path.string()}, x, y) && dnd.move(x + 1, y + 1) && dnd.drop(); });
  const bool ended = pump_until([&] { return done.wait_for(0s) == std::future_status::ready; }, 60s);
  // Past the limit the thread is still joined before the fatal assertion leaves the function, as
  // it uses locals of this frame.
  if (!ended) done.wait();
  ASSERT_TRUE(ended);
  // get() hands over the result once, and rethrows here anything thrown on the drag thread.
  ASSERT_TRUE(done.get()) << "the window did not take the drop of " << path;
}

bool find_target(e2e::XdndSource& dnd) {
  auto found = std::async(std::launch::async, [&] { return dnd.find_target("Тальмира"); });
  // The outcome of the wait is not needed: get() below blocks until the search has ended, even
  // when the 20 seconds ran out first.
  pump_until([&] { return found.wait_for(0s) == std::future_status::ready; }, 20s);
  return found.get();
}

void place_program(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  // Tried only when the link was refused. This overload throws on failure, so a test never goes on
  // without its program.
  if (ec) fs::copy_file(from, to);
}

void picture(WebKitWebView* view, const std::string& name) {
  const char* out = std::getenv("E2E_OUT");
  // Pictures are optional: without E2E_OUT the measurements still run and nothing is written.
  if (out == nullptr) return;
  fs::create_directories(out);
  e2e::write_picture(view, fs::path(out) / ("preview-fit-" + name + ".png"));
}

// Walks the whole way a user takes, from sign-in through dropping the files and the structure
// check to the preview, then measures each tab at each size. The assertions sit in the lambda
// given to run_program, so a fatal one ends that lambda and skips the sizes still to come, while
// an EXPECT lets the remaining measurements go on.
TEST(PreviewFitWindow, TablesWithLongNamesFitTheSmallestWindowAtEveryZoom) {
  testing::TempDir home;
  testing::TempDir bin;
  // The fake engine gets the real engine's file name in a folder of its own, which
  // options.engine_program_dir then points to.
  place_program(std::getenv("TALMIRA_FAKE_ENGINE"), bin / kEngineProgramName);
  const fs::path prices = home / "Изменение закупочных цен на расходные материалы ноябрь 2026.xlsx";
  const fs::path cards = home / kFiles[0];
  testing::write_file(prices, "prices");
  testing::write_file(cards, "cards");
  testing::write_file(home / "scenario.txt", scenario(prices, cards));
  // Set before run_program, so that a process started from there inherits it. The scenario file is
  // already written at this point.
  setenv("FAKE_ENGINE_SCENARIO", (home / "scenario.txt").c_str(), 1);

  testing::TestService service;
  testing::AccountRoutes routes(service);
  // The email and password must be the ones typed into the sign-in form below.
  service.tokens().add_account({"anna@smile.ru", "пароль-анны-7",
                                R"({"id":"u5","email":"anna@smile.ru","full_name":"Анна Петрова","email_verified":true})",
                                R"({"id":"9","name":"Клиника «Улыбка»"})"});
  e2e::ProgramOptions options;
  options.engine_program_dir = bin.path();
  options.main_window_events = true;
  options.page_helpers = kPageHelpers;
  e2e::run_program(home.path(), service, std::make_shared<testing::FakeCredentialStore>(),
                   [&](WebKitWebView* view, GtkWindow* window, StateRegistry&) {
    // Signed in, as one who goes on to generate the files.
    ASSERT_TRUE(until_page(view, "document.querySelector('[id$=\"-password\"]')")) << page_text(view);
    // type() returns false for a field that is missing or hidden, so the comparison with true
    // proves that both fields were filled before the form is submitted.
    ASSERT_EQ(page(view, "return __t.type('[id$=\"-email\"]', 'anna@smile.ru') && __t.type('[id$=\"-password\"]', 'пароль-анны-7');"),
              json(true));
    ASSERT_EQ(page(view, "document.querySelector('button[type=submit]').click(); return true;"), json(true));
    ASSERT_TRUE(until_page(view, "__t.heading() === 'Новый пересчёт' && __t.enabled('Начать пересчёт')")) << page_text(view);
    // Online, as the program is at work: no banner above the step.
    e2e::invoke(view, "net_check", json::object());
    ASSERT_TRUE(until_page(view, "!__t.buttonWith('Проверить связь')")) << page_text(view);
    // The press is itself the polled condition: it yields false while the button is missing or
    // disabled, and the wait ends with the first click that goes through.
    ASSERT_TRUE(until_page(view, "__t.press('Начать пересчёт')")) << page_text(view);
    ASSERT_TRUE(until_page(view, "(() => { const b = document.querySelector('[data-dropzone=\"prices\"] button');"
                                 " return !!b && !b.disabled; })()"))
        << page_text(view);
    e2e::XdndSource dnd;
    ASSERT_TRUE(dnd.ok());
    ASSERT_TRUE(find_target(dnd));
    ASSERT_NO_FATAL_FAILURE(drop_file(view, dnd, prices, "prices"));
    // Waiting for the count from the first file's inspection keeps the second drag from starting
    // while the page is still taking in the first.
    ASSERT_TRUE(until_page(view, "__t.text().includes('208 позиций')")) << page_text(view);
    ASSERT_NO_FATAL_FAILURE(drop_file(view, dnd, cards, "techcards"));
    ASSERT_TRUE(until_page(view, "__t.press('Проверить структуру')")) << page_text(view);
    // The heading is tested first, and && keeps the button from being pressed while an earlier
    // step is still shown.
    ASSERT_TRUE(until_page(view, "__t.heading() === 'Проверка структуры' && __t.press('Запустить анализ')")) << page_text(view);
    ASSERT_TRUE(until_page(view, "__t.heading() === 'Предпросмотр изменений' && document.querySelector('#main [role=tabpanel] table')", 60s))
        << page_text(view);

    // One window size to measure. The size is in window pixels before zoom, and the name marks the
    // failure messages, the printed figures and the picture files.
    struct View {
      int width, height;
      double zoom;
      const char* name;
    };
    std::string figures;
    for (const View v : {View{960, 560, 1.0, "960"}, View{960, 560, 1.5, "960-zoomed"}, View{1280, 800, 1.0, "1280"}}) {
      SCOPED_TRACE(v.name);
      gtk_window_resize(window, v.width, v.height);
      webkit_web_view_set_zoom_level(view, v.zoom);
      // Zoom shrinks the page's own pixels: 960×560 at 1.5 gives 640 by 373.33, cut to 640 by 373.
      // The wait below allows a difference of 1 for such rounding.
      const std::string w = std::to_string(static_cast<int>(v.width / v.zoom)), h = std::to_string(static_cast<int>(v.height / v.zoom));
      // Resizing and zooming take effect only as the main loop runs, so measuring straight away
      // could still see the previous layout.
      ASSERT_TRUE(until_page(view, "Math.abs(window.innerWidth - " + w + ") <= 1 && Math.abs(window.innerHeight - " + h + ") <= 1", 10s))
          << page(view, "return [window.innerWidth, window.innerHeight];");
      figures += std::string("\n  ") + v.name + ":";
      for (const char* tab : {"Материалы", "Наборы и техкарты"}) {
        // Compared as std::string, because comparing two char pointers would test addresses and
        // not the text.
        const bool calcs = std::string(tab) != "Материалы";
        ASSERT_EQ(page(view, std::string("const t = [...document.querySelectorAll('#main [role=tab]')].find((x) => x.textContent.startsWith('") + tab +
                                 "')); t.click(); return !!t;"),
                  json(true));
        // The tab's title, its panel and at least one data row are all waited for; otherwise the
        // table of the tab just left could be measured.
        ASSERT_TRUE(until_page(view, std::string(e2e::kPanelOfTheChosenTab) + " && document.querySelector('#main [role=tab][aria-selected=true]').textContent.startsWith('" + tab +
                                         "') && document.querySelector('#main [role=tabpanel] table tbody tr[aria-rowindex]')",
                               20s))
            << page_text(view);
        // Counted before this pass opens the breakdown, whose height would push other calculations
        // out of view. The script puts the scroll position back afterwards.
        const json rows = page(view, kRowsInView);
        if (calcs) {
          // Zoomed, more than one calculation under the titles.
          EXPECT_GE(rows.get<int>(), 2) << v.name << " calculations in view under the titles";
          // The first calculation's breakdown, open.
          ASSERT_EQ(page(view, "const b = document.querySelector('#main [role=tabpanel] tbody button[aria-expanded]');"
                               " if (b.getAttribute('aria-expanded') !== 'true') b.click(); return true;"),
                    json(true));
          // This text is the label of the total in breakdown(), so seeing it in a table means the
          // engine's reply has been rendered, not just that the row has opened.
          ASSERT_TRUE(until_page(view, "[...document.querySelectorAll('#main [role=tabpanel] table')].some((t) => t.textContent.includes('Себестоимость процедуры'))", 20s))
              << page_text(view);
        }
        // Runs after the breakdown is open, so on the calculations tab the inner table is measured
        // along with the outer one.
        const json fit = page(view, kFit);
        const std::string what = std::string(v.name) + (calcs ? " calculations " : " materials ");
        for (const json& width : fit["tables"]) EXPECT_LE(width.get<int>(), fit["panel"].get<int>()) << what << "table wider than its panel";
        // Comparing with an empty array, and not just checking the length, makes a failure print
        // the very elements that scroll; the titles and words below work the same way.
        EXPECT_EQ(fit["sideways"], json::array()) << what << "scrolls sideways";
        EXPECT_EQ(fit["titles"], json::array()) << what << "column titles cut";
        EXPECT_EQ(fit["words"], json::array()) << what << "cells cut or broken";
        // Guards the checks above against passing on nothing: with no cells looked at, the lists
        // of faults would be empty as well. At least 41 visible cells must have been measured.
        EXPECT_GT(fit["cells"].get<int>(), 40) << what << fit.dump();
        figures += std::string(" ") + (calcs ? "calculations (with the breakdown) " : "materials ") + fit["tables"].dump() + " px in " +
                   fit["panel"].dump() + ", rows in view " + rows.dump() + ";";
        page(view, "const t = document.querySelector('#main [role=tabpanel] table'); const r = t.tBodies[0].rows[1] || t.tBodies[0].rows[0];"
                   " t.scrollIntoView({block: 'start'}); return true;");
        picture(view, std::string(v.name) + (calcs ? "-calculations" : "-materials"));
        if (calcs) {
          // The selector 'table table' matches only a table nested in another, which is the
          // breakdown inside the calculations. It is brought to the top for a picture of its own.
          page(view, "const t = [...document.querySelectorAll('#main [role=tabpanel] table table')][0]; t.scrollIntoView({block: 'start'}); return true;");
          picture(view, std::string(v.name) + "-breakdown");
        }
      }
    }
    webkit_web_view_set_zoom_level(view, 1.0);
    // Reached only when no fatal assertion has ended the lambda, so the printed figures cover all
    // three sizes.
    std::cout << "\nFigures: the preview's tables with long names:" << figures << std::endl;
  }, options);
}

}  // namespace
}  // namespace talmira
