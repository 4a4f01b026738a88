// The engine's side of one whole recalculation, shared by the window tests
// that drive the road: the scriptable engine's scenario (the files' reading,
// the analysis with its review questions, the preview with one breakdown,
// the generation writing a real run folder), the requests it recorded, and
// files dragged onto the window from outside.
#include "e2e/road_fixture.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <future>

#include "e2e/window_program.h"

namespace talmira::e2e::road {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Compact dump() keeps the whole envelope on one line and escapes line breaks inside strings;
// scenario() relies on that, because it ends each instruction with a newline. $ID is still literal
// text here and nothing in these builders replaces it.
std::string ok_reply(const json& result) { return json{{"v", 1}, {"id", "$ID"}, {"ok", true}, {"result", result}}.dump(); }

// A brace list of plain strings passed as samples becomes a JSON array. The library turns a list
// into an object only when every element is itself a two-element list starting with a string, so
// {"LD-210", "GL-M100"} stays an array.
json column(int index, const char* letter, const char* header, const char* role, double confidence, json samples) {
  return {{"index", index}, {"letter", letter},         {"header", header},
          {"role", role},   {"confidence", confidence}, {"samples", std::move(samples)}};
}

// Common shape of both kinds of inspection reply. The file name is taken from the path, so the two
// cannot disagree, while remembered decides three values together: true gives confidence 0.97,
// matched true and a schema name; false gives 0.84, matched false and an empty name.
// required_missing is empty for every file built here.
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

// The numbers agree with each other: 212 sheet rows less the 4 down to the header leave the 208 in
// the summary, which scenario() repeats as materials_total. The sample prices are those of m7 and
// m12 in preview_data(), so change them together. The extra braces around the single sheet make it
// an array of one object; without them it would be a bare object.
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

// Both techcard files share these columns and differ only in sheet name and counts. The used sheet
// reports rows + 30, so 386 components give a sheet of 416 rows. The sample lines multiply out,
// with quantities as text that may carry a decimal comma: 2 × 9.80 = 19.60 and 0,5 × 31.24 =
// 15.62.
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

// Prices and the percentage travel as strings, so trailing zeros such as 490.00 survive the JSON.
// Without per_unit the key is still present, holding null. Nothing is computed here: pct and
// significant must be given to match the prices.
json material(const std::string& id, const std::string& name, const std::string& unit, const char* old_p,
              const char* new_p, const char* pct, int used, bool significant, json per_unit = nullptr) {
  return {{"id", id},         {"name", name}, {"unit", unit},    {"old_price", old_p},         {"new_price", new_p},
          {"change_pct", pct}, {"per_unit", std::move(per_unit)}, {"used_in", used}, {"significant", significant}};
}

// Totals and the percentage are strings, as in material(), and pct is not derived from them. For
// s1, (448.78 − 412.35) / 412.35 gives 8.83.
json calculation(const std::string& id, const char* kind, const std::string& name, const std::string& file,
                 const std::string& sheet, const char* old_t, const char* new_t, const char* pct, int used, int changed,
                 bool estimated = false) {
  return {{"id", id},          {"kind", kind},        {"name", name},   {"file", file},
          {"sheet", sheet},    {"old_total", old_t},  {"new_total", new_t}, {"change_pct", pct},
          {"used_in", used},   {"changed_components", changed}, {"estimated", estimated}};
}

// Both analysis results carry this same preview. Each change_pct is the change relative to the old
// value, for m7 36.50 / 312.40 = 11.68. The significant flags follow the size of the change
// against threshold 5, ignoring its sign: −5.08 is flagged and 1.90 is not. Ids and figures are
// repeated elsewhere: m7 and m30 are review candidates, and c3 is the calculation that breakdown()
// explains.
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

// Only the two pending counts vary. They are passed by hand, not counted from the arrays, so
// adding an issue or a confirmation means changing the call too. One set and five techcards match
// the calculations in preview_data(), and 37 cells match the outputs in scenario().
json stats(int issues, int confirmations) {
  return {{"materials_changed", 5}, {"sets_recalculated", 1}, {"techcards_affected", 5},
          {"cells_changed", 37},    {"issues_pending", issues}, {"confirmations_pending", confirmations}};
}

// The chain starts and ends with the same set, which closes the circle. Its other member is the
// entry that preview_data() lists as skipped.
json cycle_error() {
  return {{"code", "CYCLE_DETECTED"},
          {"message", "Наборы ссылаются друг на друга по кругу."},
          {"details", {{"chain", "Анестезия инфильтрационная → Обработка канала → Анестезия инфильтрационная"}}}};
}

// The analysis: one uncertain name, one pack question, one totals issue, one
// match the engine made itself and one cycle between two sets.
json analysis_result() {
  // The suggested candidate m7 comes second in its list, so choosing by position and choosing by
  // id give different answers. m8 is unchanged and carries no price fields. The observed pack
  // factor follows from the example prices, 490.00 / 9.80 = 50, and the suggestion leaves
  // everything but the base unit null. The 74,40 in the issue is the new total of c3 less its old
  // one, 1938.60 − 1864.20.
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
  // Starting from the full result keeps the preview, the threshold and the errors the same, so the
  // cycle between the sets is still reported after the answers are applied.
  json r = analysis_result();
  // The lists are emptied rather than erased, so a reader of the reply still finds each key with
  // an array under it.
  r["review_items"] = json::array();
  r["unit_questions"] = json::array();
  r["issues"] = json::array();
  r["confirmations"] = json::array();
  // The counts have to be reset separately, since stats() does not look at the lists emptied
  // above.
  r["stats"] = stats(0, 0);
  return r;
}

// The breakdown of c3, and its total repeats that row's 1864.20 and 1938.60. The first line shows
// the whole path of a price: 490.00 / 50 = 9.80 a pair, times 2 gives 19.60; the new price gives
// 10.80 and 21.60. The second line takes its prices from set s1, and the third has a null source
// and does not change.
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

}  // namespace

// The date is read in the local time zone at each call. scenario() puts it into the output
// folder's name when it builds the text, so a call made after midnight no longer gives the same
// name.
std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r writes into this local struct instead of a buffer shared between threads.
  localtime_r(&now, &tm);
  char buf[16];
  // The pattern yields ten characters for a four-digit year, eleven with the terminator, so 16
  // bytes hold it.
  std::strftime(buf, sizeof buf, "%d.%m.%Y", &tm);
  return buf;
}

// Only builds the text: the record and gate paths are written into it, and neither file is created
// or opened here. Paths outside the JSON go in bare, separated by spaces, with no quoting.
std::string scenario(const fs::path& record, const RoadFiles& f, const fs::path& analysis_gate,
                     const fs::path& write_gate) {
  // The counts are tied together: 24 + 13 cells make the 37 in the stats and in the first check,
  // and one set plus five techcards make the 6 totals checked.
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
  // The path on the record line is the one to hand to requests() later.
  std::string s = "record " + record.string() + "\nready\n";
  s += "on session.create reply " + ok_reply({{"session_id", "s-$ID"}}) + "\n";
  s += "on session.close reply " + ok_reply(json::object()) + "\n";
  s += "on files.remove reply " + ok_reply(json::object()) + "\n";
  s += "on files.inspect by_params\n";
  // The key is the file name behind a slash, not the full path, so it does not depend on the
  // test's directory. The three files need different names, or two of these rules would have the
  // same key. The reply itself carries the full path.
  s += "when files.inspect " + json{{"path", "/" + f.prices.filename().string()}}.dump() + " " +
       ok_reply(prices_inspection(f.prices)) + "\n";
  s += "when files.inspect " + json{{"path", "/" + f.dental.filename().string()}}.dump() + " " +
       ok_reply(techcards_inspection(f.dental, "Стоматология", 42, 386)) + "\n";
  s += "when files.inspect " + json{{"path", "/" + f.cosmetic.filename().string()}}.dump() + " " +
       ok_reply(techcards_inspection(f.cosmetic, "Косметология", 17, 154)) + "\n";
  s += "on analysis.run gated_reply analysis 5 " + analysis_gate.string() + " " + ok_reply(analysis_result()) + "\n";
  s += "on review.resolve reply " + ok_reply(resolved_result()) + "\n";
  s += "on preview.calculation by_params\n";
  // c3 is the only calculation given a breakdown; a test that opens another one needs a rule of
  // its own here.
  s += "when preview.calculation {\"calc_id\":\"c3\"} " + ok_reply(breakdown()) + "\n";
  s += "on plan.get reply " + ok_reply({{"plan_hash", "plan-7f3a"}, {"threshold_pct", 5}}) + "\n";
  // The outputs go in as a bare object, without the ok_reply() envelope that the reply rules use.
  s += "on output.generate write_outputs " + write_gate.string() + " " + outputs.dump() + "\n";
  return s;
}

// The requests the engine received, in order.
std::vector<json> requests(const fs::path& record) {
  // The file is read from the start on each call, so the result is a snapshot. If it cannot be
  // opened, the loop does not run and the list is empty.
  std::vector<json> out;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a line that does not parse gives a discarded value, which is not
    // an object and is skipped. A last line caught half written is therefore left out until a
    // later call.
    json r = json::parse(line, nullptr, false);
    if (r.is_object()) out.push_back(std::move(r));
  }
  return out;
}

std::vector<json> requests_of(const fs::path& record, const std::string& method) {
  std::vector<json> out;
  // The loop keeps the temporary vector alive to its end, so its elements can be moved out. A
  // request without a method counts as having an empty one.
  for (json& r : requests(record))
    if (r.value("method", "") == method) out.push_back(std::move(r));
  return out;
}

// Drags `path` from outside onto the drop zone of `role` and lets it go. The
// drag source waits for the window's answers, so it runs on a thread of its
// own while this thread keeps the window's main loop going.
void drop_file(WebKitWebView* view, e2e::XdndSource& dnd, const fs::path& path, const std::string& role) {
  // Takes the centre of the drop zone in page coordinates: a zone at x 100 and 300 wide gives 250.
  // The role is pasted into the selector unescaped, so it must not contain quotes.
  json box = page(view, "const r = document.querySelector('[data-dropzone=\"" + role +
                            "\"]').getBoundingClientRect(); return {x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2)};");
  auto [wx, wy] = dnd.target_origin();
  // Adding page coordinates to the window's screen origin counts one CSS pixel as one screen
  // pixel, which holds for an unzoomed page.
  const int x = wx + box["x"].get<int>(), y = wy + box["y"].get<int>();
  // The steps are chained, so a refused enter or move means drop is not sent. The lambda borrows
  // the locals by reference; the future from std::async waits for its thread when destroyed, so
  // they outlive it.
  auto done = std::async(std::launch::async, [&] {
    return dnd.enter({path.string()}, x, y) && dnd.move(x + 1, y + 1) && dnd.drop();
  });
  // A zero wait only polls, leaving this thread free to run the main loop. A failed ASSERT leaves
  // only this function, so a caller has to check for fatal failures itself.
  ASSERT_TRUE(pump_until([&] { return done.wait_for(0s) == std::future_status::ready; }, 30s));
  ASSERT_TRUE(done.get()) << "the window did not take the drop of " << path;
}

// The search runs on its own thread for the same reason as the drop. The result of pump_until is
// not used: get() waits for the search to finish, so the value returned is the search's own answer
// even after the 10 seconds.
bool find_target(e2e::XdndSource& dnd) {
  auto found = std::async(std::launch::async, [&] { return dnd.find_target("Тальмира"); });
  pump_until([&] { return found.wait_for(0s) == std::future_status::ready; }, 10s);
  return found.get();
}

// A hard link shares its content with the source, so writing into the placed file would change the
// original. Linking fails across file systems, for instance, and the error code sends that case to
// a copy. An existing target makes the link fail too, and copy_file then throws, as it does not
// overwrite by default.
void place_program(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to);
}

}  // namespace talmira::e2e::road
