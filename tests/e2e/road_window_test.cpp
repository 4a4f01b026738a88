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

std::string page_text(WebKitWebView* view) { return page(view, "return __t.text();").dump(); }

// A picture of the page under E2E_OUT, and what of it does not fit.
void shot(WebKitWebView* view, const std::string& name) {
  EXPECT_EQ(page(view, "return __t.overflow();"), json::array()) << name;
  const char* out = std::getenv("E2E_OUT");
  if (out == nullptr) return;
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
  for (int i = 0; i < 80; ++i) {
    if (page(view, "const a = document.activeElement; return !!a && !!(" + pred + ");") == json(true)) return true;
    json before = page(view, "return window.__focusMoves;");
    key(window, back ? GDK_KEY_ISO_Left_Tab : GDK_KEY_Tab, back ? GDK_SHIFT_MASK : 0);
    if (!until_page(view, "window.__focusMoves !== " + before.dump(), 10s)) return false;
  }
  return false;
}

// Tabs to the button whose text holds `text` and presses Enter on it.
bool press_with_keyboard(WebKitWebView* view, GtkWindow* window, const std::string& text) {
  if (!tab_to(view, window, "a.tagName === 'BUTTON' && !a.disabled && a.textContent.includes(" + json(text).dump() + ")"))
    return false;
  key(window, GDK_KEY_Return);
  return true;
}

void type_keys(GtkWindow* window, const std::string& digits) {
  for (char c : digits) key(window, gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(c))));
}

// ---------------------------------------------------------------------------
// The engine's records for this run.

std::string ok_reply(const json& result) { return json{{"v", 1}, {"id", "$ID"}, {"ok", true}, {"result", result}}.dump(); }

json column(int index, const char* letter, const char* header, const char* role, double confidence, json samples) {
  return {{"index", index}, {"letter", letter},         {"header", header},
          {"role", role},   {"confidence", confidence}, {"samples", std::move(samples)}};
}

json inspection(const fs::path& path, const std::string& role, const std::string& sheet, json sheets, int header_row,
                json columns, json summary, json warnings, bool remembered) {
  return {{"file_id", "f-$ID"},
          {"role", role},
          {"file_name", path.filename().string()},
          {"path", path.string()},
          {"format", "xlsx"},
          {"sheet", sheet},
          {"sheets", std::move(sheets)},
          {"header_row", header_row},
          {"columns", std::move(columns)},
          {"required_missing", json::array()},
          {"warnings", std::move(warnings)},
          {"mapping_confidence", remembered ? 0.97 : 0.84},
          {"summary", std::move(summary)},
          {"schema_memory", {{"matched", remembered}, {"name", remembered ? "Выгрузка 1С: изменение цен" : ""}}}};
}

json prices_inspection(const fs::path& path) {
  return inspection(path, "prices", "TDSheet", {{{"name", "TDSheet"}, {"used", true}, {"hidden", false}, {"rows", 212}}},
                    4,
                    {column(0, "A", "Номенклатура", "name", 0.98, {"Лидокаин 2% 2 мл №10", "Перчатки нитриловые M"}),
                     column(1, "B", "Артикул", "article", 0.9, {"LD-210", "GL-M100"}),
                     column(2, "C", "Ед. изм.", "unit", 0.93, {"уп", "уп"}),
                     column(3, "D", "Цена на 01.11", "old_price", 0.88, {"312.40", "490.00"}),
                     column(4, "E", "Цена на 01.12", "new_price", 0.88, {"348.90", "540.00"})},
                    {{"rows", 208}, {"examples", {"Лидокаин 2% 2 мл №10"}}, {"materials", 208}, {"changed", 14}},
                    json::array(), true);
}

json techcards_inspection(const fs::path& path, const std::string& sheet, int calcs, int rows) {
  return inspection(
      path, "techcards", sheet,
      {{{"name", sheet}, {"used", true}, {"hidden", false}, {"rows", rows + 30}},
       {{"name", "Справочно"}, {"used", false}, {"hidden", true}, {"rows", 12}}},
      2,
      {column(0, "A", "Услуга / материал", "name", 0.95, {"Профессиональная гигиена", "Перчатки нитриловые M"}),
       column(1, "B", "Кол-во", "qty", 0.91, {"2", "0,5"}), column(2, "C", "Цена", "price", 0.86, {"9.80", "31.24"}),
       column(3, "D", "Сумма", "sum", 0.9, {"19.60", "15.62"}), column(4, "E", "Примечание", "ignore", 0.6, {"", "по факту"})},
      {{"rows", rows}, {"examples", {"Профессиональная гигиена"}}, {"calculations", calcs}, {"components", rows}},
      {{{"code", "MERGED_HEADER"}, {"message", "В шапке листа «" + sheet + "» есть объединённые ячейки — проверьте колонки."}}},
      false);
}

json material(const std::string& id, const std::string& name, const std::string& unit, const char* old_p,
              const char* new_p, const char* pct, int used, bool significant, json per_unit = nullptr) {
  return {{"id", id},         {"name", name}, {"unit", unit},    {"old_price", old_p},         {"new_price", new_p},
          {"change_pct", pct}, {"per_unit", std::move(per_unit)}, {"used_in", used}, {"significant", significant}};
}

json calculation(const std::string& id, const char* kind, const std::string& name, const std::string& file,
                 const std::string& sheet, const char* old_t, const char* new_t, const char* pct, int used, int changed,
                 bool estimated = false) {
  return {{"id", id},          {"kind", kind},        {"name", name},   {"file", file},
          {"sheet", sheet},    {"old_total", old_t},  {"new_total", new_t}, {"change_pct", pct},
          {"used_in", used},   {"changed_components", changed}, {"estimated", estimated}};
}

json preview_data() {
  const std::string dent = "Техкарты стоматология.xlsx", cosm = "Техкарты косметология.xlsx";
  return {
      {"materials",
       {material("m7", "Лидокаин 2% 2 мл №10", "уп", "312.40", "348.90", "11.68", 6, true,
                 {{"old", "31.24"}, {"new", "34.89"}, {"unit", "амп"}}),
        material("m12", "Перчатки нитриловые M", "уп", "490.00", "540.00", "10.20", 9, true,
                 {{"old", "9.80"}, {"new", "10.80"}, {"unit", "пара"}}),
        material("m3", "Гиалуроновая кислота 1 мл", "шпр", "6850.00", "7420.00", "8.32", 2, true),
        material("m21", "Композит светоотверждаемый A2", "шпр", "2140.00", "2310.00", "7.94", 3, true),
        material("m30", "Салфетки спиртовые", "уп", "118.00", "112.00", "-5.08", 11, true),
        material("m44", "Маска медицинская", "уп", "210.00", "214.00", "1.90", 14, false)}},
      {"calculations",
       {calculation("s1", "set", "Анестезия инфильтрационная", dent, "Наборы", "412.35", "448.78", "8.83", 4, 2),
        calculation("c3", "techcard", "Профессиональная гигиена", dent, "Гигиена", "1864.20", "1938.60", "3.99", 0, 3),
        calculation("c4", "techcard", "Лечение кариеса, пломба", dent, "Терапия", "3120.00", "3305.40", "5.94", 0, 4),
        calculation("c5", "techcard", "Удаление зуба простое", dent, "Хирургия", "1480.50", "1551.20", "4.78", 0, 2),
        calculation("c8", "techcard", "Контурная пластика губ", cosm, "Инъекции", "7920.00", "8534.60", "7.76", 0, 2,
                    true),
        calculation("c9", "techcard", "Чистка лица комбинированная", cosm, "Уход", "1242.00", "1236.30", "-0.46", 0,
                    1)}},
      {"source_issues",
       {{{"message", "Сумма строк 1 806,40 ₽ не равна итогу 1 864,20 ₽"},
         {"calc_name", "Профессиональная гигиена"},
         {"file", dent},
         {"sheet", "Гигиена"},
         {"cell", "F24"}}}},
      {"skipped", {{{"name", "Обработка канала"}, {"reason", "циклическая ссылка"}}}},
      {"warnings", {{{"code", "PRICE_ZERO"}, {"message", "У позиции «Вата медицинская» новая цена равна нулю — она не пересчитана."}}}}};
}

json stats(int issues, int confirmations) {
  return {{"materials_changed", 5}, {"sets_recalculated", 1}, {"techcards_affected", 5},
          {"cells_changed", 37},    {"issues_pending", issues}, {"confirmations_pending", confirmations}};
}

json cycle_error() {
  return {{"code", "CYCLE_DETECTED"},
          {"message", "Наборы ссылаются друг на друга по кругу."},
          {"details", {{"chain", "Анестезия инфильтрационная → Обработка канала → Анестезия инфильтрационная"}}}};
}

// The analysis: one uncertain name, one pack question, one totals issue, one
// match the engine made itself and one cycle between two sets.
json analysis_result() {
  return {
      {"review_items",
       {{{"item_id", "i1"},
         {"kind", "material"},
         {"source", {{"text", "Лидокаин 2% амп."}, {"unit", "амп"}, {"occurrences", 3}, {"files", {"Техкарты стоматология.xlsx"}}}},
         {"reason", "В выгрузке несколько похожих позиций."},
         {"candidates",
          {{{"id", "m8"}, {"text", "Лидокаин 10% спрей 38 г"}, {"unit", "фл"}, {"article", "LD-380"}, {"score", 0.41},
            {"conflicts", {"другая форма выпуска"}}, {"changed", false}},
           {{"id", "m7"}, {"text", "Лидокаин 2% 2 мл №10"}, {"unit", "уп"}, {"article", "LD-210"}, {"score", 0.86},
            {"conflicts", json::array()}, {"changed", true}, {"old_price", "312.40"}, {"new_price", "348.90"},
            {"change_pct", "11.68"}}}},
         {"suggested_candidate_id", "m7"}}}},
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
         {"evidence", {"Артикул SW-6556 в обоих файлах", "Единица «уп» совпадает"}},
         {"candidates", {{{"id", "m30"}, {"text", "Салфетки спиртовые"}, {"unit", "уп"}, {"article", "SW-6556"}, {"score", 0.97},
                          {"conflicts", json::array()}, {"changed", true}, {"old_price", "118.00"}, {"new_price", "112.00"},
                          {"change_pct", "-5.08"}}}}}}},
      {"issues",
       {{{"issue_id", "t1"},
         {"title", "Итог «Профессиональная гигиена» не сходится со строками"},
         {"message", "После пересчёта сумма строк отличается от итога в ячейке с формулой на 74,40 ₽."},
         {"cells", {"F24"}},
         {"options", {{{"value", "keep_formula"}, {"label", "Оставить формулу — Excel пересчитает итог"}},
                      {{"value", "write_sum"}, {"label", "Записать в итог сумму строк"}}}},
         {"default", "keep_formula"}}}},
      {"errors", {cycle_error()}},
      {"stats", stats(1, 1)},
      {"preview", preview_data()},
      {"threshold_pct", 5},
      {"ai_available", true}};
}

// The analysis once every answer is applied: nothing open any more.
json resolved_result() {
  json r = analysis_result();
  r["review_items"] = json::array();
  r["unit_questions"] = json::array();
  r["issues"] = json::array();
  r["confirmations"] = json::array();
  r["stats"] = stats(0, 0);
  return r;
}

json breakdown() {
  return {{"name", "Профессиональная гигиена"},
          {"lines",
           {{{"row", 14}, {"name", "Перчатки нитриловые M"}, {"explanation", "2 пары на приём"},
             {"source", {{"kind", "material"}, {"name", "Перчатки нитриловые M"}, {"old_price", "490.00"}, {"new_price", "540.00"},
                         {"factor_text", "1 уп = 50 пара"}}},
             {"qty", "2"}, {"unit", "пара"}, {"old_price", "9.80"}, {"new_price", "10.80"}, {"old_sum", "19.60"},
             {"new_sum", "21.60"}, {"changed", true}},
            {{"row", 15}, {"name", "Анестезия инфильтрационная"}, {"explanation", "1 набор"},
             {"source", {{"kind", "set"}, {"name", "Анестезия инфильтрационная"}, {"old_price", "412.35"}, {"new_price", "448.78"}}},
             {"qty", "1"}, {"unit", "шт"}, {"old_price", "412.35"}, {"new_price", "448.78"}, {"old_sum", "412.35"},
             {"new_sum", "448.78"}, {"changed", true}},
            {{"row", 16}, {"name", "Паста полировочная"}, {"explanation", "по норме"}, {"source", nullptr}, {"qty", "0.5"},
             {"unit", "г"}, {"old_price", "24.00"}, {"new_price", "24.00"}, {"old_sum", "12.00"}, {"new_sum", "12.00"},
             {"changed", false}}}},
          {"totals", {{{"cell", "F24"}, {"label", "Себестоимость"}, {"formula", true}, {"old", "1864.20"}, {"new", "1938.60"}}}},
          {"estimated", false}};
}

std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%d.%m.%Y", &tm);
  return buf;
}

struct RoadFiles {
  fs::path prices, dental, cosmetic;
};

std::string scenario(const fs::path& record, const RoadFiles& f, const fs::path& analysis_gate,
                     const fs::path& write_gate) {
  json outputs = {
      {"folder", "Пересчёт " + today()},
      {"report", "Отчёт о пересчёте.xlsx"},
      {"files", {{{"source", f.dental.string()}, {"output", "Техкарты стоматология.xlsx"}, {"cells_changed", 24}, {"format_changed", false}},
                 {{"source", f.cosmetic.string()}, {"output", "Техкарты косметология.xlsx"}, {"cells_changed", 13}, {"format_changed", true}}}},
      {"stats", {{"materials_total", 208}, {"materials_changed", 5}, {"sets_recalculated", 1}, {"techcards_affected", 5},
                 {"cells_changed", 37}, {"review_required", 0}, {"unit_questions", 1}}},
      {"verification", {{"passed", true},
                        {"checks", {{{"key", "written"}, {"name", "Записанные ячейки"}, {"checked", 37}, {"failed", 0}},
                                    {{"key", "totals"}, {"name", "Итоги техкарт и наборов"}, {"checked", 6}, {"failed", 0}}}}}}};
  std::string s = "record " + record.string() + "\nready\n";
  s += "on session.create reply " + ok_reply({{"session_id", "s-$ID"}}) + "\n";
  s += "on session.close reply " + ok_reply(json::object()) + "\n";
  s += "on files.remove reply " + ok_reply(json::object()) + "\n";
  s += "on files.inspect by_params\n";
  s += "when files.inspect " + json{{"path", "/" + f.prices.filename().string()}}.dump() + " " +
       ok_reply(prices_inspection(f.prices)) + "\n";
  s += "when files.inspect " + json{{"path", "/" + f.dental.filename().string()}}.dump() + " " +
       ok_reply(techcards_inspection(f.dental, "Стоматология", 42, 386)) + "\n";
  s += "when files.inspect " + json{{"path", "/" + f.cosmetic.filename().string()}}.dump() + " " +
       ok_reply(techcards_inspection(f.cosmetic, "Косметология", 17, 154)) + "\n";
  s += "on analysis.run gated_reply analysis 5 " + analysis_gate.string() + " " + ok_reply(analysis_result()) + "\n";
  s += "on review.resolve reply " + ok_reply(resolved_result()) + "\n";
  s += "on preview.calculation by_params\n";
  s += "when preview.calculation {\"calc_id\":\"c3\"} " + ok_reply(breakdown()) + "\n";
  s += "on plan.get reply " + ok_reply({{"plan_hash", "plan-7f3a"}, {"threshold_pct", 5}}) + "\n";
  s += "on output.generate write_outputs " + write_gate.string() + " " + outputs.dump() + "\n";
  return s;
}

// The requests the engine received, in order.
std::vector<json> requests(const fs::path& record) {
  std::vector<json> out;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    json r = json::parse(line, nullptr, false);
    if (r.is_object()) out.push_back(std::move(r));
  }
  return out;
}

std::vector<json> requests_of(const fs::path& record, const std::string& method) {
  std::vector<json> out;
  for (json& r : requests(record))
    if (r.value("method", "") == method) out.push_back(std::move(r));
  return out;
}

// ---------------------------------------------------------------------------

// Drags `path` from outside onto the drop zone of `role` and lets it go. The
// drag source waits for the window's answers, so it runs on a thread of its
// own while this thread keeps the window's main loop going.
void drop_file(WebKitWebView* view, e2e::XdndSource& dnd, const fs::path& path, const std::string& role) {
  json box = page(view, "const r = document.querySelector('[data-dropzone=\"" + role +
                            "\"]').getBoundingClientRect(); return {x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2)};");
  auto [wx, wy] = dnd.target_origin();
  const int x = wx + box["x"].get<int>(), y = wy + box["y"].get<int>();
  auto done = std::async(std::launch::async, [&] {
    return dnd.enter({path.string()}, x, y) && dnd.move(x + 1, y + 1) && dnd.drop();
  });
  ASSERT_TRUE(pump_until([&] { return done.wait_for(0s) == std::future_status::ready; }, 30s));
  ASSERT_TRUE(done.get()) << "the window did not take the drop of " << path;
}

bool find_target(e2e::XdndSource& dnd) {
  auto found = std::async(std::launch::async, [&] { return dnd.find_target("Тальмира"); });
  pump_until([&] { return found.wait_for(0s) == std::future_status::ready; }, 10s);
  return found.get();
}

void place_program(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to);
}

TEST(RoadWindow, OneWholeRecalculationFromSignInToHistory) {
  testing::TempDir home;
  testing::TempDir bin;
  place_program(std::getenv("TALMIRA_FAKE_ENGINE"), bin / kEngineProgramName);
  const fs::path record = home / "engine-requests.log", analysis_gate = home / "analysis.go",
                 write_gate = home / "write.go", output_dir = home / "Documents" / "Тальмира";
  RoadFiles files{home / "Изменение цен ноябрь.xlsx", home / "Техкарты стоматология.xlsx",
                  home / "Техкарты косметология.xlsx"};
  testing::write_file(files.prices, "prices of november");
  testing::write_file(files.dental, "dental techcards");
  testing::write_file(files.cosmetic, "cosmetic techcards");
  testing::write_file(home / "scenario.txt", scenario(record, files, analysis_gate, write_gate));
  setenv("FAKE_ENGINE_SCENARIO", (home / "scenario.txt").c_str(), 1);

  testing::TestService service;
  testing::AccountRoutes routes(service);
  service.tokens().add_account({"anna@smile.ru", "пароль-анны-7",
                                R"({"id":"u5","email":"anna@smile.ru","full_name":"Анна Петрова","email_verified":true})",
                                R"({"id":"9","name":"Клиника «Улыбка»"})"});
  e2e::ProgramOptions options;
  options.engine_program_dir = bin.path();
  options.main_window_events = true;
  options.page_helpers = kPageHelpers;

  e2e::run_program(home.path(), service, std::make_shared<testing::FakeCredentialStore>(),
                   [&](WebKitWebView* view, GtkWindow* window, StateRegistry&) {
    // Sign-in with the password.
    ASSERT_TRUE(until_page(view, "document.querySelector('[id$=\"-password\"]')")) << page_text(view);
    ASSERT_EQ(page(view, "return __t.type('[id$=\"-email\"]', 'anna@smile.ru') && "
                         "__t.type('[id$=\"-password\"]', 'пароль-анны-7');"),
              json(true));
    shot(view, "01-sign-in");
    ASSERT_EQ(page(view, "document.querySelector('button[type=submit]').click(); return true;"), json(true));
    ASSERT_TRUE(until_page(view, "__t.heading() === 'Новый пересчёт' && __t.enabled('Начать пересчёт')"))
        << page_text(view);
    shot(view, "02-home");

    // Files: the prices file and two technological-card files dropped onto
    // their zones from outside, each read by the engine.
    gtk_widget_grab_focus(GTK_WIDGET(view));
    ASSERT_TRUE(press_with_keyboard(view, window, "Начать пересчёт")) << page(view, "return __t.focused();");
    ASSERT_TRUE(until_page(view, "(() => { const b = document.querySelector('[data-dropzone=\"prices\"] button');"
                                 " return !!b && !b.disabled; })()"))
        << page_text(view);
    e2e::XdndSource dnd;
    ASSERT_TRUE(dnd.ok());
    ASSERT_TRUE(find_target(dnd));
    drop_file(view, dnd, files.prices, "prices");
    ASSERT_TRUE(until_page(view, "__t.text().includes('208 позиций, изменились 14')")) << page_text(view);
    drop_file(view, dnd, files.dental, "techcards");
    drop_file(view, dnd, files.cosmetic, "techcards");
    ASSERT_TRUE(until_page(view, "__t.enabled('Проверить структуру')")) << page_text(view);
    EXPECT_TRUE(until_page(view, "__t.text().includes('Файлов: 3. Дальше — проверка структуры.')")) << page_text(view);
    EXPECT_EQ(page(view, "return __t.text().includes('42 расчёта, строк с материалами: 386') && "
                         "__t.text().includes('17 расчётов, строк с материалами: 154');"),
              json(true))
        << page_text(view);
    shot(view, "03-files");
    auto inspected = requests_of(record, "files.inspect");
    ASSERT_EQ(inspected.size(), 3u);
    EXPECT_EQ(inspected[0]["params"]["role"], "prices");
    EXPECT_EQ(inspected[0]["params"]["path"], files.prices.string());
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
    ASSERT_TRUE(until_page(view, "__t.heading() === 'Анализ файлов' && __t.text().includes('Пересчитываем наборы и техкарты')"
                                 " && __t.text().includes('4 из 5')"))
        << page_text(view);
    EXPECT_EQ(page(view, "const b = document.querySelector('#main [role=progressbar]');"
                         " return b ? [b.getAttribute('aria-valuenow'), b.getAttribute('aria-valuemax')] : null;"),
              json({"4", "5"}));
    shot(view, "05-analysis");
    testing::write_file(analysis_gate, "go");

    // Review, with the keyboard alone.
    ASSERT_TRUE(until_page(view, "__t.heading() === 'Проверка неопределённостей'")) << page_text(view);
    ASSERT_TRUE(until_page(view, "!__t.enabled('Применить и продолжить')"));
    shot(view, "06-review");
    gtk_widget_grab_focus(GTK_WIDGET(view));
    // The cycle, acknowledged.
    ASSERT_TRUE(tab_to(view, window, "a.type === 'checkbox' && a.labels[0] && a.labels[0].textContent.includes('Продолжить без этих расчётов')"))
        << page(view, "return __t.focused();");
    key(window, GDK_KEY_space);
    ASSERT_TRUE(until_page(view, "document.activeElement.checked === true"));
    // The totals issue: the recommended option, the first one.
    ASSERT_TRUE(tab_to(view, window, "a.type === 'radio' && a.closest('fieldset') && a.closest('fieldset').textContent.includes('Оставить формулу')"))
        << page(view, "return __t.focused();");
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
    ASSERT_TRUE(until_page(view, "__t.button('Отменить')")) << page_text(view);
    shot(view, "07b-review-confirmed");
    ASSERT_TRUE(until_page(view, "__t.enabled('Применить и продолжить')")) << page_text(view);
    ASSERT_TRUE(tab_to(view, window, "a.tagName === 'BUTTON' && a.textContent.includes('Применить и продолжить')"))
        << page(view, "return __t.focused();");
    key(window, GDK_KEY_Return);

    // Preview, with the keyboard alone: the calculations tab, one breakdown.
    ASSERT_TRUE(until_page(view, "__t.heading() === 'Предпросмотр изменений'")) << page_text(view);
    auto resolved = requests_of(record, "review.resolve");
    ASSERT_EQ(resolved.size(), 1u);
    json decisions = resolved[0]["params"]["decisions"];
    json by_kind = json::object();
    for (const json& d : decisions) by_kind[d.value("kind", "")] = d;
    EXPECT_EQ(by_kind["issue"], json({{"kind", "issue"}, {"issue_id", "t1"}, {"choice", "keep_formula"}})) << decisions.dump();
    EXPECT_EQ(by_kind["match"], json({{"kind", "match"}, {"item_id", "i1"}, {"candidate_id", "m7"}, {"remember", true}}))
        << decisions.dump();
    EXPECT_EQ(by_kind["unit"]["question_id"], "q1") << decisions.dump();
    EXPECT_EQ(by_kind["unit"]["factor"], "50") << decisions.dump();
    EXPECT_EQ(by_kind["unit"]["pack_count"], "50") << decisions.dump();
    EXPECT_EQ(by_kind["unit"]["base_unit"], "пара") << decisions.dump();
    EXPECT_EQ(by_kind["confirm"], json({{"kind", "confirm"}, {"confirm_ids", {"m:i2"}}, {"remember", true}}))
        << decisions.dump();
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
      ASSERT_TRUE(until_page(view, "window.innerWidth === 960 && window.innerHeight === 560", 10s));
      const char* widths =
          "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
          "const t = document.querySelector('#main [role=tabpanel] table'); const p = t.closest('[role=tabpanel]');"
          "let b = t.parentElement; while (b && !/auto|scroll/.test(getComputedStyle(b).overflowY)) b = b.parentElement;"
          "return {table: Math.round(t.getBoundingClientRect().width), panel: p.clientWidth, sideways: b.scrollWidth - b.clientWidth};";
      for (int tab : {0, 1}) {
        page(view, "[...document.querySelectorAll('#main [role=tab]')][" + std::to_string(tab) + "].click(); return true;");
        ASSERT_TRUE(until_page(view, "document.querySelector('#main [role=tabpanel] table')", 20s)) << page_text(view);
        const json w = page(view, widths);
        EXPECT_LE(w["table"].get<int>(), w["panel"].get<int>()) << (tab == 0 ? "materials " : "calculations ") << w.dump();
        EXPECT_EQ(w["sideways"], json(0)) << (tab == 0 ? "materials " : "calculations ") << w.dump();
        if (const char* out = std::getenv("E2E_OUT")) {
          page(view, "document.querySelector('#main [role=tabpanel] table').scrollIntoView({block: 'start'}); return true;");
          e2e::write_picture(view, fs::path(out) / (tab == 0 ? "road-08b-preview-960-materials.png" : "road-08c-preview-960-calcs.png"));
        }
      }
      page(view, "[...document.querySelectorAll('#main [role=tab]')][0].click(); return true;");
      gtk_window_resize(window, 1280, 800);
      ASSERT_TRUE(until_page(view, "window.innerWidth === 1280 && window.innerHeight === 800", 10s));
    }
    ASSERT_TRUE(tab_to(view, window, "a.getAttribute('role') === 'tab'")) << page(view, "return __t.focused();");
    key(window, GDK_KEY_Right);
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
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["params"]["calc_id"], "c3");
    page(view, "document.activeElement.closest('tr').scrollIntoView({block: 'start'}); return true;");
    shot(view, "09-preview-breakdown");

    // Generation: the stages and the engine's progress while it writes.
    ASSERT_TRUE(tab_to(view, window, "a.tagName === 'BUTTON' && a.textContent.includes('Сформировать')"))
        << page(view, "return __t.focused();");
    key(window, GDK_KEY_Return);
    ASSERT_TRUE(until_page(view, "__t.text().includes('Формируем обновлённые файлы и отчёт') && "
                                 "__t.text().includes('Записываем «Техкарты стоматология.xlsx»')"))
        << page_text(view);
    shot(view, "10-generating");
    testing::write_file(write_gate, "go");

    // The result, from the real run folder.
    ASSERT_TRUE(until_page(view, "__t.heading() === 'Готово.'")) << page_text(view);
    const fs::path run_dir = output_dir / ("Пересчёт " + today());
    EXPECT_TRUE(fs::is_regular_file(run_dir / "Отчёт о пересчёте.xlsx"));
    EXPECT_EQ(testing::read_file(run_dir / "Техкарты стоматология.xlsx"), "dental techcards");
    EXPECT_EQ(testing::read_file(run_dir / "Техкарты косметология.xlsx"), "cosmetic techcards");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(output_dir)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"Пересчёт " + today()});  // no unfinished folder stays
    EXPECT_EQ(page(view, "return __t.text().includes('Проверено: 37 ячеек, 6 итогов — расхождений нет.');"), json(true))
        << page_text(view);
    EXPECT_EQ(page(view, "return __t.text().includes(" + json(run_dir.string()).dump() + ");"), json(true));
    EXPECT_EQ(page(view, "return __t.text().includes('изменено ячеек: 13 · сохранён как XLSX');"), json(true))
        << page_text(view);
    shot(view, "11-result");
    // What was checked, opened from the keyboard.
    ASSERT_TRUE(tab_to(view, window, "a.tagName === 'SUMMARY' && a.textContent.includes('Что именно проверено')"))
        << page(view, "return __t.focused();");
    key(window, GDK_KEY_Return);
    ASSERT_TRUE(until_page(view, "document.activeElement.parentElement.open && "
                                 "__t.text().includes('Все готовые файлы прочитаны заново и сверены с расчётом.')"))
        << page_text(view);
    EXPECT_EQ(page(view, "return __t.text().includes('Итоги техкарт и наборов');"), json(true));
    shot(view, "11b-result-checks");
    auto generated = requests_of(record, "output.generate");
    ASSERT_EQ(generated.size(), 1u);
    EXPECT_EQ(generated[0]["params"]["output_dir"], output_dir.string());
    EXPECT_EQ(generated[0]["params"]["plan_hash"], "plan-7f3a");

    // The history lists the run with its folder.
    ASSERT_TRUE(tab_to(view, window, "a.tagName === 'BUTTON' && a.textContent.trim() === 'История'", true))
        << page(view, "return __t.focused();");
    key(window, GDK_KEY_Return);
    ASSERT_TRUE(until_page(view, "__t.heading() === 'История' && __t.text().includes(" + json(run_dir.string()).dump() + ")"))
        << page_text(view);
    EXPECT_EQ(page(view, "return __t.text().includes('Пересчётов пока нет');"), json(false));
    shot(view, "12-history");
  }, options);
}

}  // namespace
}  // namespace talmira
