// Where the keyboard focus is on the road a keyboard user takes, in the real
// window: the real core against the local HTTPS test service, the real page
// and the scriptable engine process. The sign-in form opens with the focus
// in its first field; each file is chosen with the zone's button and the
// real file dialog, and once the dialog has closed and the engine has read
// the file the focus is on that button again; each answer on the review
// (the pack's «Подтвердить», the engine's match «Верно») leaves the focus on
// a control of the question, never on the page's body. Pictures go to
// E2E_OUT as focus-*.png.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/lib.h"
#include "core/assets.h"
#include "e2e/window_program.h"
#include "fixtures/account_routes.h"
#include "fixtures/test_service.h"
#include "support/fake_credential_store.h"
#include "support/gtk_window.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using e2e::choose_file;
using e2e::key;
using e2e::page;
using e2e::pump_until;
using e2e::until_page;

// Run in the page before the test body uses __t. text() turns no-break spaces into plain ones, so
// that the searches below can be written with ordinary spaces. type() sets the value through the
// setter of the element's prototype, past any property placed on the element itself, and then
// sends a bubbling input event so that the page's handlers learn of it. __focusMoves counts
// focusin events in the capture phase, which reaches the document even when a handler further down
// stops the event; tab_to relies on that count.
const char* kPageHelpers = R"JS(
window.__t = {
  visible(el) { return !!el && el.getClientRects().length > 0; },
  text() { return document.body ? document.body.innerText.replace(/[\u00a0\u202f]/g, ' ') : ""; },
  heading() { const h = document.querySelector('#main h1'); return h ? h.textContent : ''; },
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
  // The focused element, described for a test message.
  focused() {
    const a = document.activeElement;
    if (!a) return '(none)';
    if (a === document.body) return '(the page body)';
    const label = a.labels && a.labels[0] ? a.labels[0].textContent : '';
    return a.tagName + '|' + (a.getAttribute('aria-label') || '') + '|' + label.trim() + '|' +
           (a.textContent || '').trim().slice(0, 60) + (a.disabled ? '|disabled' : '');
  },
  // The focus is on a control the user can go on from: not the page, not a
  // disabled or removed element, and inside the screen's main area.
  onControl() {
    const a = document.activeElement;
    return !!a && a !== document.body && a.isConnected && !a.disabled && !!a.closest('#main') &&
           (a.matches('button, input, select, textarea, [tabindex]'));
  },
};
window.__focusMoves = 0;
document.addEventListener('focusin', () => { window.__focusMoves++; }, true);
return true;
)JS";

// Text for failure messages: dump() gives the string in quotes with line breaks escaped, so a
// whole screen stays on one line.
std::string page_text(WebKitWebView* view) { return page(view, "return __t.text();").dump(); }
std::string focused(WebKitWebView* view) { return page(view, "return __t.focused();").dump(); }

// Does nothing unless E2E_OUT is set, so the test can run without a place for pictures. The name
// "01-files" becomes focus-01-files.png.
void shot(WebKitWebView* view, const std::string& name) {
  if (std::getenv("E2E_OUT") != nullptr) e2e::save_view(view, "focus-" + name + ".png");
}

// Presses Tab until the focused element `a` satisfies `pred`; each press
// waits until the focus has moved.
bool tab_to(WebKitWebView* view, GtkWindow* window, const std::string& pred) {
  // The condition is checked before each press, so a control that already has the focus is
  // accepted without a Tab. The limit ends the search when Tab keeps going round a screen that has
  // no matching element.
  for (int i = 0; i < 80; ++i) {
    // `pred` is pasted into the script as JavaScript. The !! matters: closest() yields an element
    // or null, and only a real boolean compares equal to json(true).
    if (page(view, "const a = document.activeElement; return !!a && !!(" + pred + ");") == json(true)) return true;
    // The count has to be read before the key is sent. It is then written into the condition as a
    // number, for example "window.__focusMoves !== 12", which holds as soon as one more focusin
    // has been seen.
    json before = page(view, "return window.__focusMoves;");
    key(window, GDK_KEY_Tab);
    if (!until_page(view, "window.__focusMoves !== " + before.dump(), 10s)) return false;
  }
  return false;
}

void type_keys(GtkWindow* window, const std::string& text) {
  // One key is sent for each byte, so the text must be ASCII; a Cyrillic letter takes two bytes in
  // UTF-8 and would become two other keys. The step through unsigned char keeps a negative char
  // from turning into a huge code.
  for (char c : text) key(window, gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(c))));
}

// The reply must fit on one line of the scenario, which dump() without an indent ensures. "$ID"
// goes into the scenario as it stands; nothing in this test replaces it.
std::string ok_reply(const json& result) { return json{{"v", 1}, {"id", "$ID"}, {"ok", true}, {"result", result}}.dump(); }

json column(int index, const char* letter, const char* header, const char* role) {
  return {{"index", index}, {"letter", letter}, {"header", header}, {"role", role}, {"confidence", 0.9}, {"samples", json::array()}};
}

// The parts that both kinds of file share. Columns and summary are taken by value and moved in, so
// callers can pass temporaries without a further copy of the lists.
json inspection(const fs::path& path, const std::string& role, json columns, json summary) {
  // The braces decide the JSON type: a list made up only of key and value pairs becomes an object,
  // and the extra pair around the one sheet makes "sheets" an array holding one object.
  return {{"file_id", "f-$ID"},
          {"role", role},
          {"file_name", path.filename().string()},
          {"path", path.string()},
          {"format", "xlsx"},
          {"sheet", "Лист1"},
          {"sheets", {{{"name", "Лист1"}, {"used", true}, {"hidden", false}, {"rows", 40}}}},
          {"header_row", 1},
          {"columns", std::move(columns)},
          {"required_missing", json::array()},
          {"warnings", json::array()},
          {"mapping_confidence", 0.95},
          {"summary", std::move(summary)},
          {"schema_memory", {{"matched", true}, {"name", "Выгрузка"}}}};
}

// The numbers of the summary come back on the screen: 208 materials and 14 changed are what the
// test waits for as «208 позиций, изменились 14».
json prices_inspection(const fs::path& path) {
  return inspection(path, "prices",
                    {column(0, "A", "Номенклатура", "name"), column(1, "B", "Цена на 01.11", "old_price"),
                     column(2, "C", "Цена на 01.12", "new_price")},
                    {{"rows", 208}, {"examples", json::array()}, {"materials", 208}, {"changed", 14}});
}

// `calcs` is what tells the two techcard files apart on the screen: 42 shows as «42 расчёта» and
// 17 as «17 расчётов».
json techcards_inspection(const fs::path& path, int calcs) {
  return inspection(path, "techcards",
                    {column(0, "A", "Услуга / материал", "name"), column(1, "B", "Кол-во", "qty"),
                     column(2, "C", "Цена", "price"), column(3, "D", "Сумма", "sum")},
                    {{"rows", 120}, {"examples", json::array()}, {"calculations", calcs}, {"components", 120}});
}

// A review of one pack question and one match the engine made itself.
json analysis_result() {
  // The figures of the pack question agree with each other: 490.00 for a pack divided by 9.80 for
  // a pair gives the observed factor 50. The suggestion leaves the quantity null and the test
  // types it, so 50 is the answer that makes the page say it matches the current calculations. The
  // one entry under "confirmations" goes with confirmations_pending 1 in the stats.
  return {{"review_items", json::array()},
          {"unit_questions",
           {{{"question_id", "q1"},
             {"material_name", "Перчатки нитриловые M"},
             {"purchase_unit", "уп"},
             {"consumption_unit", "пара"},
             {"observed_factor", "50"},
             {"suggestion", {{"pack_count", nullptr}, {"inner_unit", nullptr}, {"inner_qty", nullptr}, {"base_unit", "пара"}, {"factor", nullptr}}},
             {"example", {{"calc_name", "Профессиональная гигиена"}, {"component_price_old", "9.80"}, {"material_price_old", "490.00"}}}}}},
          {"confirmations",
           {{{"confirm_id", "m:i2"},
             {"kind", "match"},
             {"source", "Салфетки спирт. 65×56"},
             {"target", "Салфетки спиртовые"},
             {"target_id", "m30"},
             {"method", "По артикулу"},
             {"method_code", "article"},
             {"occurrences", 11},
             {"reason", "Артикул в техкарте совпадает с артикулом в выгрузке."},
             {"evidence", {"Артикул SW-6556 в обоих файлах"}},
             {"candidates", {{{"id", "m30"}, {"text", "Салфетки спиртовые"}, {"unit", "уп"}, {"score", 0.97},
                              {"conflicts", json::array()}, {"changed", false}}}}}}},
          {"issues", json::array()},
          {"errors", json::array()},
          {"stats", {{"materials_changed", 1}, {"sets_recalculated", 0}, {"techcards_affected", 1}, {"cells_changed", 2},
                     {"issues_pending", 0}, {"confirmations_pending", 1}}},
          {"preview", {{"materials", json::array()}, {"calculations", json::array()}, {"source_issues", json::array()},
                       {"skipped", json::array()}, {"warnings", json::array()}}},
          {"threshold_pct", 5},
          {"ai_available", true}};
}

// The same three paths are used to write the files, to build the engine's replies and to choose in
// the dialog, so the three cannot drift apart.
struct Files {
  fs::path prices, dental, cosmetic;
};

std::string scenario(const Files& f) {
  std::string s = "ready\n";
  s += "on session.create reply " + ok_reply({{"session_id", "s-$ID"}}) + "\n";
  s += "on session.close reply " + ok_reply(json::object()) + "\n";
  s += "on files.remove reply " + ok_reply(json::object()) + "\n";
  // All three files are inspected through the same method, so one fixed reply would not do; the
  // "when" lines below add a reply for each file.
  s += "on files.inspect by_params\n";
  // Appended piece by piece: a literal joined in front of a temporary
  // string is a false -Warray-bounds of GCC 12 at -O3.
  const auto when_inspected = [&s](const std::filesystem::path& file, const std::string& reply) {
    // The params to look for hold only a slash and the file's name, for example {"path":"/Техкарты
    // стоматология.xlsx"}, and leave out the temporary directory. The names must therefore differ
    // from one another.
    s.append("when files.inspect ")
        .append(json{{"path", std::string("/").append(file.filename().string())}}.dump())
        .append(" ")
        .append(reply)
        .append("\n");
  };
  when_inspected(f.prices, ok_reply(prices_inspection(f.prices)));
  when_inspected(f.dental, ok_reply(techcards_inspection(f.dental, 42)));
  when_inspected(f.cosmetic, ok_reply(techcards_inspection(f.cosmetic, 17)));
  s += "on analysis.run reply " + ok_reply(analysis_result()) + "\n";
  return s;
}

void place_program(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // With an error_code a failed link, such as one across two file systems, does not throw and the
  // copy takes over. The copy has no error_code, so its failure throws and ends the test.
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to);
}

// Conditions for tab_to, where `a` is the focused element. The zone has to be part of them:
// «Выбрать файлы» contains «Выбрать файл», so the text alone would accept the other zone's button
// as well.
const char* kPricesButton = "a.tagName === 'BUTTON' && a.closest('[data-dropzone=\"prices\"]') && a.textContent.includes('Выбрать файл')";
const char* kTechcardsButton = "a.tagName === 'BUTTON' && a.closest('[data-dropzone=\"techcards\"]') && a.textContent.includes('Выбрать файлы')";

TEST(FocusWindow, StaysOnTheControlsThroughTheFileDialogsAndTheAnswers) {
  testing::TempDir home;
  testing::TempDir bin;
  place_program(std::getenv("TALMIRA_FAKE_ENGINE"), bin / kEngineProgramName);
  Files files{home / "Изменение цен ноябрь.xlsx", home / "Техкарты стоматология.xlsx", home / "Техкарты косметология.xlsx"};
  testing::write_file(files.prices, "prices of november");
  testing::write_file(files.dental, "dental techcards");
  testing::write_file(files.cosmetic, "cosmetic techcards");
  testing::write_file(home / "scenario.txt", scenario(files));
  // Set before the program runs, because a process started later gets its environment from this
  // one.
  setenv("FAKE_ENGINE_SCENARIO", (home / "scenario.txt").c_str(), 1);

  testing::TestService service;
  testing::AccountRoutes routes(service);
  // The e-mail and the password are the ones typed into the sign-in form below and have to stay
  // the same in both places.
  service.tokens().add_account({"anna@smile.ru", "пароль-анны-7",
                                R"({"id":"u5","email":"anna@smile.ru","full_name":"Анна Петрова","email_verified":true})",
                                R"({"id":"9","name":"Клиника «Улыбка»"})"});
  e2e::ProgramOptions options;
  options.engine_program_dir = bin.path();
  options.page_helpers = kPageHelpers;

  e2e::run_program(home.path(), service, std::make_shared<testing::FakeCredentialStore>(),
                   [&](WebKitWebView* view, GtkWindow* window, StateRegistry&) {
    // The sign-in form: the focus is in the e-mail field, where typing starts.
    ASSERT_TRUE(until_page(view, "document.querySelector('[id$=\"-email\"]')")) << page_text(view);
    // Expected and not asserted, since the test can go on without it: type() focuses each field by
    // itself.
    EXPECT_TRUE(until_page(view, "document.activeElement && document.activeElement.id.endsWith('-email')", 10s))
        << focused(view);
    // type() returns false for a field that is missing or not visible, and && makes one answer of
    // both. The password comes last, so the focus is left there and Return is pressed from that
    // field.
    ASSERT_EQ(page(view, "return __t.type('[id$=\"-email\"]', 'anna@smile.ru') && "
                         "__t.type('[id$=\"-password\"]', 'пароль-анны-7');"),
              json(true));
    // The page's focus is not enough for a real key press: the web view must also be the widget of
    // the window that has the focus.
    gtk_widget_grab_focus(GTK_WIDGET(view));
    key(window, GDK_KEY_Return);
    ASSERT_TRUE(until_page(view, "__t.heading() === 'Новый пересчёт' && __t.enabled('Начать пересчёт')")) << page_text(view);

    ASSERT_TRUE(tab_to(view, window, "a.tagName === 'BUTTON' && a.textContent.includes('Начать пересчёт')")) << focused(view);
    key(window, GDK_KEY_Return);
    // until_page takes an expression, so a check that needs a variable is wrapped in a function
    // called on the spot. The button must exist and be enabled before Tab can reach it.
    ASSERT_TRUE(until_page(view, "(() => { const b = document.querySelector('[data-dropzone=\"prices\"] button');"
                                 " return !!b && !b.disabled; })()"))
        << page_text(view);

    // Each file through the zone's button and the file dialog.
    struct Pick {
      const char* button;
      fs::path file;
      const char* read;   // what the file's line shows once it is read
      const char* after;  // the zone's button then
    };
    // After the first file the prices button reads «Заменить файл», so its condition afterwards is
    // a different one. The techcards button keeps its text, and the focus returning to it means
    // the third file needs no Tab at all.
    const Pick picks[] = {
        {kPricesButton, files.prices, "208 позиций, изменились 14",
         "a.tagName === 'BUTTON' && a.closest('[data-dropzone=\"prices\"]') && a.textContent.includes('Заменить файл')"},
        {kTechcardsButton, files.dental, "42 расчёта", kTechcardsButton},
        {kTechcardsButton, files.cosmetic, "17 расчётов", kTechcardsButton},
    };
    int n = 0;
    for (const Pick& p : picks) {
      SCOPED_TRACE(p.file.filename().string());
      ASSERT_TRUE(tab_to(view, window, p.button)) << focused(view);
      key(window, GDK_KEY_Return);
      choose_file(p.file);
      // Dumping the text as JSON gives a quoted JavaScript string, as in __t.text().includes("42
      // расчёта").
      ASSERT_TRUE(until_page(view, std::string("__t.text().includes(") + json(p.read).dump() + ")")) << page_text(view);
      // The focus is looked at once below, without waiting, so the screen has to settle first; a
      // check made while something is still marked busy could see a passing state.
      ASSERT_TRUE(until_page(view, "!document.querySelector('#main [aria-busy=true]')")) << page_text(view);
      EXPECT_EQ(page(view, std::string("const a = document.activeElement; return !!a && !!(") + p.after + ");"), json(true))
          << "after the dialog closed and the file was read the focus is on " << focused(view);
      // Counted after the file has been read: the picture shows the prices and the first techcards
      // file, with the third still to be chosen.
      if (++n == 2) shot(view, "01-files");
    }
    shot(view, "02-files-read");

    // The structure, then the analysis.
    ASSERT_TRUE(until_page(view, "__t.enabled('Проверить структуру')")) << page_text(view);
    // The condition asks for an enabled button, so that the Return that follows really triggers
    // the step.
    ASSERT_TRUE(tab_to(view, window, "a.tagName === 'BUTTON' && !a.disabled && a.textContent.includes('Проверить структуру')"))
        << focused(view);
    key(window, GDK_KEY_Return);
    ASSERT_TRUE(until_page(view, "__t.heading() === 'Проверка структуры' && __t.enabled('Запустить анализ')")) << page_text(view);
    ASSERT_TRUE(tab_to(view, window, "a.tagName === 'BUTTON' && !a.disabled && a.textContent.includes('Запустить анализ')"))
        << focused(view);
    key(window, GDK_KEY_Return);
    ASSERT_TRUE(until_page(view, "__t.heading() === 'Проверка неопределённостей'")) << page_text(view);

    // The pack: 50 pairs in one pack, confirmed with Enter.
    ASSERT_TRUE(tab_to(view, window, "a.tagName === 'INPUT' && a.labels[0] && a.labels[0].textContent.trim() === 'Количество'"))
        << focused(view);
    type_keys(window, "50");
    // The page says this only for a quantity that agrees with the observed factor, so it also
    // shows that both digits arrived.
    ASSERT_TRUE(until_page(view, "__t.text().includes('Совпадает с вашими текущими расчётами.')")) << page_text(view);
    ASSERT_TRUE(tab_to(view, window, "a.tagName === 'BUTTON' && a.textContent.trim() === 'Подтвердить'")) << focused(view);
    key(window, GDK_KEY_Return);
    ASSERT_TRUE(until_page(view, "__t.text().includes('1 уп = 50 пара')")) << page_text(view);
    EXPECT_EQ(page(view, "return __t.onControl();"), json(true)) << "after «Подтвердить» the focus is on " << focused(view);
    // onControl() accepts a control anywhere in the main area. This narrows it to the same
    // question: the article around the focused element must name the gloves.
    EXPECT_EQ(page(view, "return !!document.activeElement.closest('article') && "
                         "document.activeElement.closest('article').textContent.includes('Перчатки нитриловые M');"),
              json(true))
        << focused(view);

    // The engine's own match, confirmed with Enter.
    ASSERT_TRUE(tab_to(view, window, "a.tagName === 'BUTTON' && a.textContent.trim() === 'Верно'")) << focused(view);
    key(window, GDK_KEY_Return);
    ASSERT_TRUE(until_page(view, "!__t.buttonWith('Верно') || __t.buttonWith('Отменить')")) << page_text(view);
    EXPECT_EQ(page(view, "return __t.onControl();"), json(true)) << "after «Верно» the focus is on " << focused(view);
    shot(view, "03-review-answered");

    // From there the keyboard goes on to the step's submit.
    ASSERT_TRUE(until_page(view, "__t.enabled('Применить и продолжить')")) << page_text(view);
    // Starts from wherever the last answer left the focus, without setting it, so it fails if the
    // submit button cannot be reached with Tab from there.
    EXPECT_TRUE(tab_to(view, window, "a.tagName === 'BUTTON' && a.textContent.includes('Применить и продолжить')")) << focused(view);
  }, options);
}

}  // namespace
}  // namespace talmira
