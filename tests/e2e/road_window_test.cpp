// One whole recalculation in the real window: the real core in this process
// against the local HTTPS test service (signed in), the real page, and the
// scriptable engine process. Files are dragged onto the window from outside
// with the X drag source; the structure, the analysis with its progress, the
// review (a name match, a pack count, a totals issue, a cycle), the preview
// with one breakdown, the generation writing a real run folder, the result
// and the history follow. From the start of the run on, everything but the
// drops is done with the keyboard alone. A picture of every step goes to E2E_OUT as road-*.png.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <ctime>
#include <cstdlib>
#include <fstream>
#include <future>

#include "app/dispatch.h"
#include "app/lib.h"
#include "core/assets.h"
#include "core/security.h"
#include "e2e/page_checks.h"
#include "e2e/road_fixture.h"
#include "e2e/window_program.h"
#include "e2e/xdnd_source.h"
#include "fixtures/account_routes.h"
#include "fixtures/test_service.h"
#include "support/fake_credential_store.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using e2e::page;
using e2e::pump_until;
using e2e::until_page;
using namespace e2e::road;

// What a user sees and does, by visible texts and labels.
const char* kPageHelpers = R"JS(
window.__t = {
  visible(el) { return !!el && el.getClientRects().length > 0; },
  // The page's text, with no-break and narrow spaces read as spaces.
  text() { return document.body ? document.body.innerText.replace(/[\u00a0\u202f]/g, ' ') : ""; },
  main() { return document.querySelector('#main'); },
  heading() { const h = document.querySelector('#main h1'); return h ? h.textContent : ''; },
  button(label) {
    return [...document.querySelectorAll("button")].find(
      (b) => this.visible(b) && (b.textContent.trim() === label || b.getAttribute("aria-label") === label)) || null;
  },
  buttonWith(part) {
    return [...document.querySelectorAll("button")].find((b) => this.visible(b) && b.textContent.includes(part)) || null;
  },
  enabled(label) { const b = this.buttonWith(label); return !!b && !b.disabled; },
  press(label) {
    const b = this.button(label) || this.buttonWith(label);
    if (!b || b.disabled) return false;
    b.click();
    return true;
  },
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
    if (!a) return '';
    const label = a.labels && a.labels[0] ? a.labels[0].textContent : '';
    return a.tagName + '|' + (a.getAttribute('type') || '') + '|' + (a.getAttribute('aria-label') || '') + '|' +
           label.trim() + '|' + (a.textContent || '').trim().slice(0, 60);
  },
  // Parts of the page that do not fit where they stand: a text cut off
  // without an ellipsis of its own, or a control outside the window.
  overflow() {
    const out = [];
    for (const el of document.querySelectorAll('#root *')) {
      if (!this.visible(el) || el.closest('[aria-hidden=true]')) continue;
      const box = el.getBoundingClientRect();
      // Visually hidden, for assistive technology (a skip link until it has the focus).
      if (box.width <= 2 || box.height <= 2 || (el.closest('.sr-only, .sr-only-focusable') && document.activeElement !== el)) continue;
      const cs = getComputedStyle(el);
      if (cs.textOverflow === 'ellipsis') continue;
      const clips = cs.overflowX === 'hidden' || cs.overflowX === 'clip';
      if (clips && el.scrollWidth > el.clientWidth + 1 && el.children.length === 0 && el.textContent.trim())
        out.push('cut: ' + el.textContent.trim().slice(0, 60));
      if (el.tagName === 'BUTTON') {
        const r = el.getBoundingClientRect();
        if (r.right > window.innerWidth + 1 || r.left < -1) out.push('outside: ' + el.textContent.trim().slice(0, 60));
      }
    }
    // Values that never reached a formatter.
    const odd = this.text().match(/\b(undefined|null|NaN|Infinity)\b|\[object /);
    if (odd) out.push('raw value: ' + odd[0]);
    // The window itself never scrolls: each screen scrolls inside its own area.
    const root = document.scrollingElement;
    if (root.scrollHeight > window.innerHeight + 1 || root.scrollTop > 0)
      out.push('window scrolls: ' + root.scrollHeight + ' > ' + window.innerHeight + ' at ' + root.scrollTop);
    return out;
  },
};
window.__focusMoves = 0;
document.addEventListener('focusin', () => { window.__focusMoves++; }, true);
return true;
)JS";

// The text comes back as a quoted JSON string, ready to be streamed into an assertion. Google Test
// evaluates what follows `<<` only when the check fails, so passing steps make no extra page call
// and a failing one shows the page as it stands at that moment.
std::string page_text(WebKitWebView* view) { return page(view, "return __t.text();").dump(); }

// A picture of the page under E2E_OUT, and what of it does not fit.
void shot(WebKitWebView* view, const std::string& name) {
  // The layout check comes before the look at E2E_OUT, so it runs whether or not pictures are
  // wanted. It is an EXPECT: a text that is cut off fails the test under the picture's name, yet
  // the following steps still run.
  EXPECT_EQ(page(view, "return __t.overflow();"), json::array()) << name;
  // Without E2E_OUT the function ends here, and the wait for animations is skipped along with the
  // picture. A step that follows a shot therefore needs its own until_page and can't count on the
  // page having settled.
  const char* out = std::getenv("E2E_OUT");
  if (out == nullptr) return;
  // Repeated for every picture; it does nothing once the folder is there. The two tables pictured
  // at 960 pixels write straight into this folder and rely on an earlier shot having made it.
  fs::create_directories(out);
  // Transitions and animations that end have ended (endless ones, such as a
  // spinner, are left turning), and two animation frames have passed, so the
  // picture shows the screen as it settles.
  page(view, "const ending = document.getAnimations().filter(a => Number.isFinite(a.effect.getComputedTiming().endTime));"
             " await Promise.race([Promise.all(ending.map(a => a.finished.catch(() => null))), new Promise(r => setTimeout(r, 3000))]);"
             " await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
  e2e::write_picture(view, fs::path(out) / ("road-" + name + ".png"));
}

// ---------------------------------------------------------------------------
// The keyboard: key presses given to the window the way GTK gets them from
// the display, so the page sees real key events with their default actions.

using e2e::key;

// Presses Tab (Shift+Tab when `back`) until the focused element `a`
// satisfies `pred`; each press waits until the focus has moved.
bool tab_to(WebKitWebView* view, GtkWindow* window, const std::string& pred, bool back = false) {
  // The check comes before the press, so an element that already has the focus is accepted without
  // a key being sent. The limit ends the search when Tab keeps going round the page without
  // meeting a match.
  for (int i = 0; i < 80; ++i) {
    // `pred` is pasted in as JavaScript and sees the focused element as `a`; the `!!` turns
    // whatever it yields into a plain boolean to compare with true. A predicate that reads
    // a.labels[0] has to test the type or tag first, because elements such as links have no labels
    // at all.
    if (page(view, "const a = document.activeElement; return !!a && !!(" + pred + ");") == json(true)) return true;
    // Read before the key is sent. Read afterwards, the count could already include this move, and
    // the wait below would then look for a second move that never comes.
    json before = page(view, "return window.__focusMoves;");
    // GTK reports Shift+Tab as its own key value, ISO_Left_Tab, together with the Shift modifier,
    // so going backwards needs both and not Tab with a modifier alone.
    key(window, back ? GDK_KEY_ISO_Left_Tab : GDK_KEY_Tab, back ? GDK_SHIFT_MASK : 0);
    // A press that moves no focus within ten seconds ends the search at once instead of using up
    // the remaining tries.
    if (!until_page(view, "window.__focusMoves !== " + before.dump(), 10s)) return false;
  }
  return false;
}

// Tabs to the button whose text holds `text` and presses Enter on it.
bool press_with_keyboard(WebKitWebView* view, GtkWindow* window, const std::string& text) {
  // Dumping the text as JSON gives a quoted and escaped JavaScript literal, so quotes or Cyrillic
  // letters in a label can't break the predicate.
  if (!tab_to(view, window, "a.tagName === 'BUTTON' && !a.disabled && a.textContent.includes(" + json(text).dump() + ")"))
    return false;
  // True means that the key was sent, not that the page has reacted. Callers follow up with
  // until_page on the screen or text they expect.
  key(window, GDK_KEY_Return);
  return true;
}

// Sends one key per byte, which suits ASCII such as "50" (two keys, 5 and 0). A Cyrillic letter
// takes two bytes in UTF-8 and would arrive as two unrelated characters. The element to be typed
// into must already have the focus.
void type_keys(GtkWindow* window, const std::string& digits) {
  // The step through unsigned char keeps a byte above 127 from being sign-extended into a huge
  // code point where char is signed.
  for (char c : digits) key(window, gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(c))));
}

// The steps form one chain: each starts from the screen the previous one left, so they can't be
// reordered or run singly. Two kinds of evidence are compared along the way, what the page shows
// and what the engine recorded as received. The two gate files hold the engine at its progress
// screens until the test has looked at them.
TEST(RoadWindow, OneWholeRecalculationFromSignInToHistory) {
  testing::TempDir home;
  testing::TempDir bin;
  // TALMIRA_FAKE_ENGINE must be set, since a path can't be built from the null that getenv gives
  // otherwise. The copy takes the name kEngineProgramName inside `bin`, the folder handed to the
  // program below as engine_program_dir.
  place_program(std::getenv("TALMIRA_FAKE_ENGINE"), bin / kEngineProgramName);
  // Neither gate exists at the start, which is what makes the engine wait. The output folder is
  // not created here; it is the place where the generation request is later expected to point.
  const fs::path record = home / "engine-requests.log", analysis_gate = home / "analysis.go",
                 write_gate = home / "write.go", output_dir = home / "Documents" / "Тальмира";
  RoadFiles files{home / "Изменение цен ноябрь.xlsx", home / "Техкарты стоматология.xlsx",
                  home / "Техкарты косметология.xlsx"};
  // Short plain texts stand in for workbooks. The two card files differ in content, so comparing
  // the finished files with these texts would also reveal one card file written under the other's
  // name.
  testing::write_file(files.prices, "prices of november");
  testing::write_file(files.dental, "dental techcards");
  testing::write_file(files.cosmetic, "cosmetic techcards");
  testing::write_file(home / "scenario.txt", scenario(record, files, analysis_gate, write_gate));
  // Set before the program starts, so that an engine process launched from it inherits the
  // variable. The last argument replaces a value that may already be there.
  setenv("FAKE_ENGINE_SCENARIO", (home / "scenario.txt").c_str(), 1);

  testing::TestService service;
  testing::AccountRoutes routes(service);
  // The account has to exist before the window opens; the address and password are the ones typed
  // into the sign-in form below.
  service.tokens().add_account({"anna@smile.ru", "пароль-анны-7",
                                R"({"id":"u5","email":"anna@smile.ru","full_name":"Анна Петрова","email_verified":true})",
                                R"({"id":"9","name":"Клиника «Улыбка»"})"});
  e2e::ProgramOptions options;
  options.engine_program_dir = bin.path();
  options.main_window_events = true;
  // These helpers are a precondition of nearly everything that follows: page_text and shot call
  // `__t`, and tab_to counts on `__focusMoves` being kept up to date.
  options.page_helpers = kPageHelpers;

  // A failed ASSERT inside this function returns from the function only, skipping the remaining
  // steps. The captures are by reference, so the paths, the service and the options must stay
  // alive while the program runs.
  e2e::run_program(home.path(), service, std::make_shared<testing::FakeCredentialStore>(),
                   [&](WebKitWebView* view, GtkWindow* window, StateRegistry&) {
    // Sign-in with the password.
    ASSERT_TRUE(until_page(view, "document.querySelector('[id$=\"-password\"]')")) << page_text(view);
    // The selectors match the end of the id, so the part in front of it may vary. The `&&` means
    // the password is typed only if the email field was visible and filled; a missing field gives
    // false and stops the test here.
    ASSERT_EQ(page(view, "return __t.type('[id$=\"-email\"]', 'anna@smile.ru') && "
                         "__t.type('[id$=\"-password\"]', 'пароль-анны-7');"),
              json(true));
    shot(view, "01-sign-in");
    ASSERT_EQ(page(view, "document.querySelector('button[type=submit]').click(); return true;"), json(true));
    // Both conditions matter: the heading can be present while the button is still disabled, and
    // the keyboard search below passes over disabled buttons.
    ASSERT_TRUE(until_page(view, "__t.heading() === 'Новый пересчёт' && __t.enabled('Начать пересчёт')"))
        << page_text(view);
    shot(view, "02-home");

    // Files: the prices file and two technological-card files dropped onto
    // their zones from outside, each read by the engine.
    gtk_widget_grab_focus(GTK_WIDGET(view));
    ASSERT_TRUE(press_with_keyboard(view, window, "Начать пересчёт")) << page(view, "return __t.focused();");
    // The button inside the zone serves as the sign that the zone is ready; a file dropped before
    // that might find nothing to receive it.
    ASSERT_TRUE(until_page(view, "(() => { const b = document.querySelector('[data-dropzone=\"prices\"] button');"
                                 " return !!b && !b.disabled; })()"))
        << page_text(view);
    e2e::XdndSource dnd;
    ASSERT_TRUE(dnd.ok());
    // Has to come before the first drop, since the drag source needs a window to aim at. The same
    // source then serves all three drops.
    ASSERT_TRUE(find_target(dnd));
    drop_file(view, dnd, files.prices, "prices");
    // Waiting for the prices to be read before dropping anything else fixes their request as the
    // first in the record, which the checks on `inspected` rely on.
    ASSERT_TRUE(until_page(view, "__t.text().includes('208 позиций, изменились 14')")) << page_text(view);
    drop_file(view, dnd, files.dental, "techcards");
    drop_file(view, dnd, files.cosmetic, "techcards");
    ASSERT_TRUE(until_page(view, "__t.enabled('Проверить структуру')")) << page_text(view);
    EXPECT_TRUE(until_page(view, "__t.text().includes('Файлов: 3. Дальше — проверка структуры.')")) << page_text(view);
    // The two counts also exercise the Russian plural forms: 42 takes «расчёта», while 17 takes
    // «расчётов».
    EXPECT_EQ(page(view, "return __t.text().includes('42 расчёта, строк с материалами: 386') && "
                         "__t.text().includes('17 расчётов, строк с материалами: 154');"),
              json(true))
        << page_text(view);
    shot(view, "03-files");
    auto inspected = requests_of(record, "files.inspect");
    // An ASSERT, because the lines below index up to element 2 and must not run on a shorter list.
    ASSERT_EQ(inspected.size(), 3u);
    EXPECT_EQ(inspected[0]["params"]["role"], "prices");
    EXPECT_EQ(inspected[0]["params"]["path"], files.prices.string());
    // The second entry is checked by role and the third by path. Together they show that both card
    // files went to the card role's zone in the order of the drops.
    EXPECT_EQ(inspected[1]["params"]["role"], "techcards");
    EXPECT_EQ(inspected[2]["params"]["path"], files.cosmetic.string());

    // Structure: one card per file with the engine's reading.
    ASSERT_TRUE(press_with_keyboard(view, window, "Проверить структуру")) << page(view, "return __t.focused();");
    ASSERT_TRUE(until_page(view, "__t.heading() === 'Проверка структуры' && __t.enabled('Запустить анализ')"))
        << page_text(view);
    EXPECT_EQ(page(view, "return document.querySelectorAll('#main section[aria-label]').length;"), json(3));
    // In every expanded card, the column lists end at one line.
    EXPECT_EQ(page(view, "return [...document.querySelectorAll('#main section[aria-label]')].map(sec => {"
                         " const h = [...sec.querySelectorAll('h3')].find(x => x.textContent === 'Колонки');"
                         " if (!h) return 0;"
                         " return new Set([...h.parentElement.querySelectorAll('select')]"
                         ".map(x => Math.round(x.getBoundingClientRect().right))).size; });"),
              json({0, 1, 1}));
    shot(view, "04-structure");
    // Further down: the engine's warning about the file's header.
    ASSERT_EQ(page(view, "const n = [...document.querySelectorAll('#main *')].find(e => e.children.length === 0 &&"
                         " e.textContent.includes('В шапке листа «Стоматология» есть объединённые ячейки'));"
                         " if (!n) return false; n.scrollIntoView({block: 'center'}); return true;"),
              json(true))
        << page_text(view);
    shot(view, "04b-structure-columns");

    // Analysis: the engine's progress shows while it works.
    ASSERT_TRUE(press_with_keyboard(view, window, "Запустить анализ")) << page(view, "return __t.focused();");
    // The engine stays at step 4 of 5 as long as the analysis gate is missing, so this state can't
    // slip past between the wait, the progress bar check and the picture.
    ASSERT_TRUE(until_page(view, "__t.heading() === 'Анализ файлов' && __t.text().includes('Пересчитываем наборы и техкарты')"
                                 " && __t.text().includes('4 из 5')"))
        << page_text(view);
    // Attribute values are strings, hence "4" and "5" and not numbers. A missing bar gives null,
    // which fails the comparison with a readable message instead of a script error.
    EXPECT_EQ(page(view, "const b = document.querySelector('#main [role=progressbar]');"
                         " return b ? [b.getAttribute('aria-valuenow'), b.getAttribute('aria-valuemax')] : null;"),
              json({"4", "5"}));
    shot(view, "05-analysis");
    // Only the file's existence counts, not its content. Written any earlier, it could let the
    // analysis finish before the progress had been seen.
    testing::write_file(analysis_gate, "go");

    // Review, with the keyboard alone.
    ASSERT_TRUE(until_page(view, "__t.heading() === 'Проверка неопределённостей'")) << page_text(view);
    // With questions still open the button can't be pressed. The same button is awaited in its
    // enabled state after the last answer, so the pair shows that answering is what releases it.
    ASSERT_TRUE(until_page(view, "!__t.enabled('Применить и продолжить')"));
    shot(view, "06-review");
    // Key presses go to the widget that holds the focus in the GTK window. Unless that is the web
    // view, Tab and Space never reach the page.
    gtk_widget_grab_focus(GTK_WIDGET(view));
    // The cycle, acknowledged.
    ASSERT_TRUE(tab_to(view, window, "a.type === 'checkbox' && a.labels[0] && a.labels[0].textContent.includes('Продолжить без этих расчётов')"))
        << page(view, "return __t.focused();");
    key(window, GDK_KEY_space);
    ASSERT_TRUE(until_page(view, "document.activeElement.checked === true"));
    // The totals issue: the recommended option, the first one.
    ASSERT_TRUE(tab_to(view, window, "a.type === 'radio' && a.closest('fieldset') && a.closest('fieldset').textContent.includes('Оставить формулу')"))
        << page(view, "return __t.focused();");
    // Tab stops once per radio group, and the search above accepts any radio in the fieldset. This
    // confirms that the stop is the wanted option itself, because Space selects whichever one has
    // the focus.
    ASSERT_TRUE(until_page(view, "document.activeElement.closest('label') && document.activeElement.closest('label').textContent.includes('Оставить формулу')"))
        << page(view, "return __t.focused();");
    key(window, GDK_KEY_space);
    ASSERT_TRUE(until_page(view, "__t.text().includes('Решение выбрано')")) << page_text(view);
    // The name match: the suggested candidate, listed first.
    ASSERT_TRUE(tab_to(view, window, "a.type === 'radio' && a.closest('label') && a.closest('label').textContent.includes('Лидокаин 2% 2 мл №10')"))
        << page(view, "return __t.focused();");
    key(window, GDK_KEY_space);
    ASSERT_TRUE(until_page(view, "__t.text().includes('Ответ выбран')")) << page_text(view);
    // The pack: 50 pairs in one pack, as the calculations have it.
    ASSERT_TRUE(tab_to(view, window, "a.tagName === 'INPUT' && a.labels[0] && a.labels[0].textContent.trim() === 'Количество'"))
        << page(view, "return __t.focused();");
    // Real key presses, unlike `__t.type`, which sets the value by script. The field must be the
    // focused element, which the search above has just ensured.
    type_keys(window, "50");
    ASSERT_TRUE(until_page(view, "__t.text().includes('Совпадает с вашими текущими расчётами.')")) << page_text(view);
    shot(view, "07-review-answered");
    ASSERT_TRUE(tab_to(view, window, "a.tagName === 'BUTTON' && a.textContent.trim() === 'Подтвердить'"))
        << page(view, "return __t.focused();");
    key(window, GDK_KEY_Return);
    // The answered question shrinks to its line.
    ASSERT_TRUE(until_page(view, "![...document.querySelectorAll('#main input')].some(i => i.labels[0] && "
                                 "i.labels[0].textContent.trim() === 'Количество') && __t.text().includes('1 уп = 50 пара')"))
        << page_text(view);
    // The engine's own match, confirmed.
    ASSERT_TRUE(press_with_keyboard(view, window, "Верно")) << page(view, "return __t.focused();");
    // The undo button is the visible sign that the confirmation was taken; it is looked up by its
    // exact text or aria-label.
    ASSERT_TRUE(until_page(view, "__t.button('Отменить')")) << page_text(view);
    shot(view, "07b-review-confirmed");
    ASSERT_TRUE(until_page(view, "__t.enabled('Применить и продолжить')")) << page_text(view);
    ASSERT_TRUE(tab_to(view, window, "a.tagName === 'BUTTON' && a.textContent.includes('Применить и продолжить')"))
        << page(view, "return __t.focused();");
    key(window, GDK_KEY_Return);

    // Preview, with the keyboard alone: the calculations tab, one breakdown.
    ASSERT_TRUE(until_page(view, "__t.heading() === 'Предпросмотр изменений'")) << page_text(view);
    // Read after the preview is on screen, by which time the engine has received the decisions.
    // One request is expected to carry them together, not one request per answer.
    auto resolved = requests_of(record, "review.resolve");
    ASSERT_EQ(resolved.size(), 1u);
    json decisions = resolved[0]["params"]["decisions"];
    json by_kind = json::object();
    // Keyed by kind so that the checks don't depend on the order in the list. A second decision of
    // the same kind would overwrite the first here, which is why the length of the list is
    // compared separately below.
    for (const json& d : decisions) by_kind[d.value("kind", "")] = d;
    EXPECT_EQ(by_kind["issue"], json({{"kind", "issue"}, {"issue_id", "t1"}, {"choice", "keep_formula"}})) << decisions.dump();
    // The whole object is compared, so an extra or missing field fails too. `remember` is expected
    // to be true although no step above touches such a setting.
    EXPECT_EQ(by_kind["match"], json({{"kind", "match"}, {"item_id", "i1"}, {"candidate_id", "m7"}, {"remember", true}}))
        << decisions.dump();
    EXPECT_EQ(by_kind["unit"]["question_id"], "q1") << decisions.dump();
    // The typed 50 travels as the string "50", not as a number, and appears both as the factor and
    // as the pack count.
    EXPECT_EQ(by_kind["unit"]["factor"], "50") << decisions.dump();
    EXPECT_EQ(by_kind["unit"]["pack_count"], "50") << decisions.dump();
    EXPECT_EQ(by_kind["unit"]["base_unit"], "пара") << decisions.dump();
    // The inner braces around the one id make a JSON array, so a single confirmed match is still
    // sent as a list.
    EXPECT_EQ(by_kind["confirm"], json({{"kind", "confirm"}, {"confirm_ids", {"m:i2"}}, {"remember", true}}))
        << decisions.dump();
    // Four kinds and four entries mean exactly one of each: issue, match, unit and confirm. The
    // acknowledged cycle adds no decision of its own.
    EXPECT_EQ(decisions.size(), 4u) << decisions.dump();
    // The counts of the summary line up, also where a label takes two lines.
    EXPECT_EQ(page(view, "const p = document.querySelector('[aria-label=\"Итоги предпросмотра\"]');"
                         " return new Set([...p.children].filter(c => c.tagName === 'DIV')"
                         ".map(c => Math.round(c.lastElementChild.getBoundingClientRect().bottom))).size;"),
              json(1));
    shot(view, "08-preview");
    {
      // In the smallest window allowed both tables fit their panel with
      // these names, sums and files: nothing cut at its edge, the step never
      // scrolls sideways.
      gtk_window_resize(window, 960, 560);
      // Resizing is a request to the window system and takes effect later. Measuring before the
      // page reports the new size would test the old layout.
      ASSERT_TRUE(until_page(view, "window.innerWidth === 960 && window.innerHeight === 560", 10s));
      // After two animation frames the script climbs from the table to the nearest ancestor that
      // scrolls vertically and compares its content width with its visible width. A result of 0
      // means nothing to scroll sideways; content of 930 in an area of 900 would give 30.
      const char* widths =
          "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
          "const t = document.querySelector('#main [role=tabpanel] table'); const p = t.closest('[role=tabpanel]');"
          "let b = t.parentElement; while (b && !/auto|scroll/.test(getComputedStyle(b).overflowY)) b = b.parentElement;"
          "return {table: Math.round(t.getBoundingClientRect().width), panel: p.clientWidth, sideways: b.scrollWidth - b.clientWidth};";
      for (int tab : {0, 1}) {
        page(view, "[...document.querySelectorAll('#main [role=tab]')][" + std::to_string(tab) + "].click(); return true;");
        // Waits for the panel that belongs to the clicked tab and for a table in it; otherwise the
        // measurement could pick up the table of the tab just left.
        ASSERT_TRUE(until_page(view, std::string(e2e::kPanelOfTheChosenTab) + " && document.querySelector('#main [role=tabpanel] table')", 20s)) << page_text(view);
        const json w = page(view, widths);
        EXPECT_LE(w["table"].get<int>(), w["panel"].get<int>()) << (tab == 0 ? "materials " : "calculations ") << w.dump();
        EXPECT_EQ(w["sideways"], json(0)) << (tab == 0 ? "materials " : "calculations ") << w.dump();
        // Written directly and not through shot, so the page-wide overflow check is not applied at
        // this size; the width checks above take its place.
        if (const char* out = std::getenv("E2E_OUT")) {
          page(view, "document.querySelector('#main [role=tabpanel] table').scrollIntoView({block: 'start'}); return true;");
          e2e::write_picture(view, fs::path(out) / (tab == 0 ? "road-08b-preview-960-materials.png" : "road-08c-preview-960-calcs.png"));
        }
      }
      // Puts back the first tab and the larger window. The keyboard step that follows presses
      // Right once and expects to land on the second tab, so it depends on starting from the
      // first.
      page(view, "[...document.querySelectorAll('#main [role=tab]')][0].click(); return true;");
      gtk_window_resize(window, 1280, 800);
      ASSERT_TRUE(until_page(view, "window.innerWidth === 1280 && window.innerHeight === 800", 10s));
    }
    ASSERT_TRUE(tab_to(view, window, "a.getAttribute('role') === 'tab'")) << page(view, "return __t.focused();");
    key(window, GDK_KEY_Right);
    // One arrow press must both move the focus and select the tab, so the focused element's role,
    // text and aria-selected are tested together.
    ASSERT_TRUE(until_page(view, "document.activeElement.getAttribute('role') === 'tab' && "
                                 "document.activeElement.textContent.includes('Наборы и техкарты') && "
                                 "document.activeElement.getAttribute('aria-selected') === 'true'"))
        << page(view, "return __t.focused();");
    ASSERT_TRUE(tab_to(view, window, "a.tagName === 'BUTTON' && a.hasAttribute('aria-expanded') && a.closest('tr') && "
                                     "a.closest('tr').textContent.includes('Профессиональная гигиена')"))
        << page(view, "return __t.focused();");
    key(window, GDK_KEY_Return);
    ASSERT_TRUE(until_page(view, "__t.text().includes('2 пары на приём') && __t.text().includes('Себестоимость')"))
        << page_text(view);
    auto asked = requests_of(record, "preview.calculation");
    // Exactly one request shows that a breakdown is fetched when its row is opened, and that
    // showing the tables and switching tabs asked for none.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["params"]["calc_id"], "c3");
    // Brings the opened row to the top so that the breakdown under it falls inside the picture.
    page(view, "document.activeElement.closest('tr').scrollIntoView({block: 'start'}); return true;");
    shot(view, "09-preview-breakdown");

    // Generation: the stages and the engine's progress while it writes.
    ASSERT_TRUE(tab_to(view, window, "a.tagName === 'BUTTON' && a.textContent.includes('Сформировать')"))
        << page(view, "return __t.focused();");
    key(window, GDK_KEY_Return);
    // The write gate holds the engine after its first file, so both texts stay on screen until the
    // gate is opened below.
    ASSERT_TRUE(until_page(view, "__t.text().includes('Формируем обновлённые файлы и отчёт') && "
                                 "__t.text().includes('Записываем «Техкарты стоматология.xlsx»')"))
        << page_text(view);
    shot(view, "10-generating");
    testing::write_file(write_gate, "go");

    // The result, from the real run folder.
    ASSERT_TRUE(until_page(view, "__t.heading() === 'Готово.'")) << page_text(view);
    const fs::path run_dir = output_dir / ("Пересчёт " + today());
    EXPECT_TRUE(fs::is_regular_file(run_dir / "Отчёт о пересчёте.xlsx"));
    // The finished cards are expected to hold the very texts written at the start, each under its
    // own file name. The report above is only checked to exist.
    EXPECT_EQ(testing::read_file(run_dir / "Техкарты стоматология.xlsx"), "dental techcards");
    EXPECT_EQ(testing::read_file(run_dir / "Техкарты косметология.xlsx"), "cosmetic techcards");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(output_dir)) left.push_back(e.path().filename().string());
    // Comparing the full listing catches any extra entry in the output folder as well as a wrongly
    // named run folder.
    EXPECT_EQ(left, std::vector<std::string>{"Пересчёт " + today()});  // no unfinished folder stays
    EXPECT_EQ(page(view, "return __t.text().includes('Проверено: 37 ячеек, 6 итогов — расхождений нет.');"), json(true))
        << page_text(view);
    // The path is dumped as JSON to become a JavaScript string literal; pasted in raw it would be
    // a syntax error.
    EXPECT_EQ(page(view, "return __t.text().includes(" + json(run_dir.string()).dump() + ");"), json(true));
    EXPECT_EQ(page(view, "return __t.text().includes('изменено ячеек: 13 · сохранён как XLSX');"), json(true))
        << page_text(view);
    shot(view, "11-result");
    // What was checked, opened from the keyboard.
    ASSERT_TRUE(tab_to(view, window, "a.tagName === 'SUMMARY' && a.textContent.includes('Что именно проверено')"))
        << page(view, "return __t.focused();");
    key(window, GDK_KEY_Return);
    // Enter on a summary toggles the details element around it, so the parent's `open` is the
    // state to watch. The helper reads innerText, which leaves out what is not rendered, so the
    // text appears only once the block is open.
    ASSERT_TRUE(until_page(view, "document.activeElement.parentElement.open && "
                                 "__t.text().includes('Все готовые файлы прочитаны заново и сверены с расчётом.')"))
        << page_text(view);
    EXPECT_EQ(page(view, "return __t.text().includes('Итоги техкарт и наборов');"), json(true));
    shot(view, "11b-result-checks");
    auto generated = requests_of(record, "output.generate");
    ASSERT_EQ(generated.size(), 1u);
    // The folder in the request is the parent; the dated run folder is made inside it.
    EXPECT_EQ(generated[0]["params"]["output_dir"], output_dir.string());
    EXPECT_EQ(generated[0]["params"]["plan_hash"], "plan-7f3a");

    // The history lists the run with its folder.
    ASSERT_TRUE(tab_to(view, window, "a.tagName === 'BUTTON' && a.textContent.trim() === 'История'", true))
        << page(view, "return __t.focused();");
    key(window, GDK_KEY_Return);
    ASSERT_TRUE(until_page(view, "__t.heading() === 'История' && __t.text().includes(" + json(run_dir.string()).dump() + ")"))
        << page_text(view);
    // The empty-list message must be gone as well: a page showing the run and this message
    // together would pass the wait above.
    EXPECT_EQ(page(view, "return __t.text().includes('Пересчётов пока нет');"), json(false));
    shot(view, "12-history");
  }, options);
}

}  // namespace
}  // namespace talmira
