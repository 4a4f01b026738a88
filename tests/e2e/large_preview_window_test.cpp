// The preview of a large run in the real window: 5,000 materials and 10,000
// calculations from the fake engine process. The test walks to the preview,
// checks that it shows, sorts and pages as it should, and prints how long the
// window took for each step, from the click to the painted frame. The
// figures are printed, not judged: a loaded machine only makes them larger.
// The tables are drawn a window at a time as the step's one scroller moves,
// so the test reads what they announce (the row count, each drawn row's
// index) and scrolls the step to reach a row. At the window's first size
// (1280×800) it turns the wheel over the materials table and checks that the
// page scrolls, not a box of the table's own, with the column titles at the
// top of the step and at least eight rows in view; on the calculations it
// presses Shift+Tab from a row under the titles and checks the focused
// control is clear of them. Pictures go to E2E_OUT.
//
// Its figures mean most from an optimised tree, with the page built first:
//   (cd ui && npm run build)
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALMIRA_BENCH=OFF
//   cmake --build build/rel -j 4 --target talmira_e2e_tests talmira-automation fake-engine
//   ctest --test-dir build/rel -R '^large_preview_window_test$' -V
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "e2e/page_checks.h"
#include "e2e/page_session.h"
#include "e2e/webdriver.h"
#include "e2e/xdnd_source.h"
#include "fixtures/large_analysis.h"
#include "support/temp_dir.h"

namespace talmira::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The same run as the page's own benchmark of the preview.
std::string large_analysis() { return fixtures::large_analysis_line("$ID"); }

// An amount of the run above as whole cents.
long cents(int units, int hundredths) { return units * 100L + hundredths; }

std::string material_name(int i) { return "Материал " + std::to_string((i * 7919) % 5000); }
std::string calculation_name(int i) { return "Услуга " + std::to_string((static_cast<long>(i) * 104729) % 10000); }

// The name that a sort by `key` puts first among `rows` (indexes in the
// order shown), highest first when `descending`; equal keys keep that order.
template <typename Key, typename Name>
std::string first_by(const std::vector<int>& rows, Key key, bool descending, Name name) {
  int best = rows.front();
  for (int i : rows) {
    if (descending ? key(i) > key(best) : key(i) < key(best)) best = i;
  }
  return name(best);
}

std::vector<int> significant_materials() {
  std::vector<int> rows;
  for (int i = 0; i < 5000; ++i) {
    if (i % 5 != 0) rows.push_back(i);
  }
  return rows;
}

// The calculations as the page lists them: every set, then every card.
std::vector<int> listed_calculations() {
  std::vector<int> rows;
  for (int i = 0; i < 10000; i += 4) rows.push_back(i);
  for (int i = 0; i < 10000; ++i) {
    if (i % 4 != 0) rows.push_back(i);
  }
  return rows;
}

long material_old_price(int i) { return cents(100 + i % 977, i % 100); }
long calculation_new_total(int i) { return cents(1020 + i % 4999, (i * 7) % 100); }

// The step's scroller and the table in it: the header's box, the rows
// wholly in view between the header and the scroller's bottom, and the boxes
// in the main area that scroll vertically with content to scroll (the step's
// area alone, when the page has one scroller).
const char* const kPageLayout = R"(
  const table = document.querySelector('#main table[aria-rowcount]');
  let box = table.parentElement;
  while (box && !/auto|scroll/.test(getComputedStyle(box).overflowY)) box = box.parentElement;
  // The header's cells stick, not the row group that holds them.
  const b = box.getBoundingClientRect(), head = table.tHead.rows[0].cells[0].getBoundingClientRect();
  const shown = [...table.tBodies[0].rows].filter((r) => {
    if (!r.hasAttribute('aria-rowindex')) return false;
    const x = r.getBoundingClientRect();
    return x.height > 0 && x.top >= head.bottom - 1 && x.bottom <= b.bottom + 1;
  });
  const scrollers = [...document.querySelectorAll('#main *')].filter((e) => {
    const y = getComputedStyle(e).overflowY;
    return (y === 'auto' || y === 'scroll') && e.scrollHeight > e.clientHeight + 1;
  });
  // What the boxes around the step's area could scroll: nothing, so that a
  // wheel at the step's end does not move the whole area.
  let around = 0;
  for (let e = box.parentElement; e; e = e.parentElement) around = Math.max(around, e.scrollHeight - e.clientHeight);
  return { scrollTop: box.scrollTop, headTop: head.top - b.top, rowsInView: shown.length, around,
           stepScrolls: box.contains(document.querySelector('#main h1')),
           scrollers: scrollers.length, window: [window.innerWidth, window.innerHeight],
           rowAt: shown.length ? { x: Math.round(b.left + 200), y: Math.round(shown[0].getBoundingClientRect().top + 10) }
                               : { x: Math.round(b.left + 200), y: Math.round(Math.min(head.bottom + 10, b.bottom - 4)) } };
)";

// One step of the wheel through the driver, as the one that moved the old
// table's own box by 600 px.
constexpr int kWheelStep = 600;
void wheel(Session& s, int x, int y, int dy) {
  s.command("POST", "/actions",
            json{{"actions",
                  {{{"type", "wheel"},
                    {"id", "wheel"},
                    {"actions", {{{"type", "scroll"}, {"x", x}, {"y", y}, {"deltaX", 0}, {"deltaY", dy}, {"origin", "viewport"}}}}}}}});
  s.command("DELETE", "/actions");
}

// Shift+Tab through the driver.
void shift_tab(Session& s) {
  const std::string shift = "\uE008", tab = "\uE004";
  s.command("POST", "/actions",
            json{{"actions",
                  {{{"type", "key"},
                    {"id", "keyboard"},
                    {"actions", {{{"type", "keyDown"}, {"value", shift}}, {{"type", "keyDown"}, {"value", tab}},
                                 {{"type", "keyUp"}, {"value", tab}}, {{"type", "keyUp"}, {"value", shift}}}}}}}});
  s.command("DELETE", "/actions");
}

// Whether the header row of the table shown stands at the top of its box,
// in view, with `column` telling its sort: the box scrolled away from its
// top, the header's cell is where the box starts.
std::string header_in_view(const std::string& column, const std::string& sort) {
  return std::string(kTableBox) +
         "const th = [...table.querySelectorAll('th')].find((x) => x.textContent === '" + column + "');"
         " const b = box.getBoundingClientRect(), h = th.getBoundingClientRect();"
         " return box.scrollTop > 0 && h.height > 0 && Math.abs(h.top - b.top) <= 1 && h.bottom <= window.innerHeight"
         " && th.getAttribute('aria-sort') === '" + sort + "';";
}

// The texts of a drawn row: its index in the table, the material's name and
// whether it is drawn muted.
std::string material_row(const std::string& index) {
  return "const r = document.querySelector('#main tbody tr[aria-rowindex=\"" + index +
         "\"]'); return r ? {name: r.querySelector('td').firstChild.textContent.trim(), muted: r.classList.contains('text-muted')} : null;";
}

// Clicks, in the page, the button of `scope` whose text is `text` (or starts
// with it when `prefix`), and answers how long the page took: to React's
// commit (a microtask after the click) and to the end of the next painted
// frame (a task queued from the frame's animation callback runs after its
// style, layout and paint).
const char* const kTimedClick = R"(
  const [scope, text, prefix] = arguments;
  const done = arguments[arguments.length - 1];
  const b = [...document.querySelectorAll(scope + ' button')].find((x) => {
    const t = x.textContent.trim();
    return prefix ? t.startsWith(text) : t === text;
  });
  if (!b) { done({ error: 'no button ' + text }); return; }
  const t0 = performance.now();
  b.click();
  Promise.resolve().then(() => {
    const commit = performance.now() - t0;
    requestAnimationFrame(() => {
      document.body.getBoundingClientRect();
      const layout = performance.now() - t0;
      setTimeout(() => done({ commit, layout, frame: performance.now() - t0 }), 0);
    });
  });
)";

struct Step {
  std::vector<double> frame, commit;
};

void timed_click(Session& s, Step& step, const std::string& scope, const std::string& text, bool prefix = false) {
  json r = s.async_script(kTimedClick, json::array({scope, text, prefix}));
  ASSERT_TRUE(r.is_object() && r.contains("frame")) << r.dump();
  step.frame.push_back(r["frame"].get<double>());
  step.commit.push_back(r["commit"].get<double>());
}

double median(std::vector<double> xs) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  const std::size_t m = xs.size() / 2;
  return xs.size() % 2 ? xs[m] : (xs[m - 1] + xs[m]) / 2;
}

std::string figure(const std::string& name, const Step& step) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(1);
  out << name << ": " << median(step.frame) << " ms to the painted frame, " << median(step.commit)
      << " ms to React's commit (median of " << step.frame.size() << "; frames:";
  for (double f : step.frame) out << " " << f;
  out << ")";
  return out.str();
}

// The preview with its 4,000 significant materials announced (and the header
// row), of which a window is drawn.
const char* const kPreviewShown =
    "const h = document.querySelector('#main h1'); return !!h && h.textContent === 'Предпросмотр изменений'"
    " && !!document.querySelector('#main table[aria-rowcount=\"4001\"] tbody tr[aria-rowindex=\"2\"]');";

int body_rows(Session& s, const std::string& cell_selector) {
  return s.script("return document.querySelectorAll('#main tbody tr " + cell_selector + "').length;").get<int>();
}

json announced_rows(Session& s) {
  return s.script("const t = document.querySelector('#main table[aria-rowcount]'); return t ? Number(t.getAttribute('aria-rowcount')) : null;");
}

// Waits until a button stands still: rows drawn at a new place of the
// scroller are measured in the frames after, and the rows' new heights move
// what is below them, so a click aimed before that may land beside it. Still
// means in the same place before and after three frames of the page's own.
bool button_settled(Session& s, const std::string& text) {
  const char* const still =
      "const [text] = arguments; const done = arguments[arguments.length - 1];"
      "const place = () => { const b = [...document.querySelectorAll('#main button')].find((x) => x.textContent.includes(text));"
      " if (!b) return null; const r = b.getBoundingClientRect(); return r.top + ',' + r.left; };"
      "const before = place(); let k = 0;"
      "const step = () => (++k < 3 ? requestAnimationFrame(step) : done(before !== null && place() === before));"
      "requestAnimationFrame(step);";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (s.async_script(still, json::array({text})) == json(true)) return true;
  }
  return false;
}

// Scrolls the materials table's box to its end until the row `index` is
// drawn (the first rows drawn there may be measured anew), and answers it.
json scroll_to_row(Session& s, const std::string& index) {
  const std::string drawn = std::string(kTableBox) + "box.scrollTop = box.scrollHeight;"
                            " return !!document.querySelector('#main tbody tr[aria-rowindex=\"" + index + "\"]');";
  EXPECT_TRUE(s.wait_until(drawn, 10s)) << index;
  return s.script(material_row(index));
}

// «Запустить анализ» pressed in the page, with a 5 ms interval timer running
// beside it: every tick is stamped, so a gap between two ticks is a pause of
// the page's main thread (its spinner stands still, input waits). The
// engine reports four of its five steps and waits for the test's gate; then
// it reports the fifth and answers at once. The answer is taken to arrive
// when the page shows «5 из 5»; the preview is seen by a mutation observer
// in the task that commits it, and painted once the next frame's task has
// run.
const char* const kTimedAnalysis = R"(
  const t = window.__analysis = { ticks: [], t0: 0, answer: null, shown: null, painted: null };
  const tick = () => t.ticks.push(performance.now());
  const timer = setInterval(tick, 5);
  const shown = () => {
    const h = document.querySelector('#main h1');
    return !!h && h.textContent === 'Предпросмотр изменений'
      && !!document.querySelector('#main table[aria-rowcount="4001"] tbody tr[aria-rowindex="2"]');
  };
  const observer = new MutationObserver(() => {
    if (t.answer === null) {
      const counter = document.querySelector('[data-testid="analysis-counter"]');
      if (counter && counter.textContent === '5 из 5') t.answer = performance.now();
    }
    if (t.shown !== null || !shown()) return;
    t.shown = performance.now();
    observer.disconnect();
    requestAnimationFrame(() => {
      document.body.getBoundingClientRect();
      setTimeout(() => { t.painted = performance.now(); tick(); clearInterval(timer); }, 0);
    });
  });
  observer.observe(document.body, { childList: true, subtree: true, attributes: true, characterData: true });
  const b = [...document.querySelectorAll('#main button')].find((x) => x.textContent.includes('Запустить анализ'));
  if (!b) return false;
  tick();
  t.t0 = performance.now();
  b.click();
  return true;
)";

// When the page never showed «5 из 5» (the answer overtook it), the answer
// is where the first pause of more than 20 ms after the gate begins.
const char* const kAnalysisFigures = R"(
  const [gateAt] = arguments;
  const t = window.__analysis;
  const gaps = [];
  for (let i = 1; i < t.ticks.length; i++) gaps.push({ at: t.ticks[i - 1], ms: t.ticks[i] - t.ticks[i - 1] });
  let answer = t.answer;
  if (answer === null) {
    const first = gaps.find((g) => g.ms > 20 && g.at >= gateAt);
    answer = first ? first.at : gateAt;
  }
  const after = gaps.filter((g) => g.at + g.ms > answer);
  // The page's own marks of its steps, where it sets them, from the answer.
  const marks = {};
  for (const m of performance.getEntriesByType('mark')) {
    if (m.startTime >= t.t0) marks[m.name] = Math.round(m.startTime - answer);
  }
  marks['shown'] = Math.round(t.shown - answer);
  marks['painted'] = Math.round(t.painted - answer);
  return { click: t.painted - t.t0, answer: t.painted - answer, longest: after.reduce((m, g) => Math.max(m, g.ms), 0),
           pauses: after.filter((g) => g.ms > 50).map((g) => Math.round(g.ms)), marks,
           epoch: performance.timeOrigin + answer };
)";

struct AnalysisFigures {
  std::vector<double> click, answer, longest;
  std::vector<json> pauses;
  std::vector<json> marks;
};

// The core's marks of the long answer the page read at `epoch` (ms of the
// wall clock), from the program's log: where the engine's line was read,
// checked, answered, posted to the main thread, taken up there, stored,
// served to the page's read and read whole, in ms from the page's answer.
// Nothing when no such line is there within a few seconds (the log is
// written out once a second, so the line may not be there at first).
json core_marks(const std::filesystem::path& home, double epoch) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    json best = json::object();
    double nearest = 1000;
    std::error_code ec;
    for (const auto& dir : std::filesystem::directory_iterator(home / "state", ec)) {
      std::ifstream in(dir.path() / "logs" / "talmira.log");
      std::string line;
      while (std::getline(in, line)) {
        const auto from = line.find("read by the page; ms from the engine's line at ");
        if (from == std::string::npos) continue;
        // Read in the C locale's notation whatever the test's locale is.
        auto number_after = [&line](std::string_view label, double& out) {
          const auto at = line.find(label);
          if (at == std::string::npos) return false;
          const char* p = line.data() + at + label.size();
          return std::from_chars(p, line.data() + line.size(), out).ec == std::errc();
        };
        const char* labels[] = {": checked ", ", answered ", ", posted ", ", on the main thread ", ", stored ", ", served ",
                                ", read "};
        double start = 0, m[7] = {};
        bool read = number_after("read by the page; ms from the engine's line at ", start);
        for (int i = 0; i < 7 && read; ++i) read = number_after(labels[i], m[i]);
        if (!read) continue;
        // The engine's line of this answer comes close to the page's answer,
        // and the page read it whole after that; an earlier analysis's
        // line, which may be the only one written out yet, was read whole
        // before it.
        if (start + m[6] < epoch || std::abs(start - epoch) >= nearest) continue;
        nearest = std::abs(start - epoch);
        const char* names[] = {"core:checked", "core:answered", "core:posted", "core:main", "core:stored", "core:served",
                               "core:read"};
        best = {{"core:line", std::lround(start - epoch)}};
        for (int i = 0; i < 7; ++i) best[names[i]] = std::lround(start - epoch + m[i]);
      }
    }
    if (!best.empty()) return best;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return json::object();
}

void timed_analysis(Session& s, const std::filesystem::path& gate, AnalysisFigures& figures,
                    const std::filesystem::path& home) {
  std::filesystem::remove(gate);
  ASSERT_EQ(s.script(kTimedAnalysis), json(true));
  ASSERT_TRUE(s.wait_until("const c = document.querySelector('[data-testid=\"analysis-counter\"]'); return !!c && c.textContent === '4 из 5';", 60s))
      << s.script("return document.body.innerText.slice(0, 2000);").dump();
  const json gate_at = s.script("return performance.now();");
  testing::write_file(gate, "go");
  ASSERT_TRUE(s.wait_until("return !!window.__analysis && window.__analysis.painted !== null;", 120s))
      << s.script("return document.body.innerText.slice(0, 2000);").dump();
  json r = s.script(kAnalysisFigures, json::array({gate_at}));
  figures.click.push_back(r["click"].get<double>());
  figures.answer.push_back(r["answer"].get<double>());
  figures.longest.push_back(r["longest"].get<double>());
  figures.pauses.push_back(r["pauses"]);
  json marks = r["marks"];
  marks.update(core_marks(home, r["epoch"].get<double>()));
  figures.marks.push_back(marks);
}

std::string list(const std::vector<double>& xs) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(1);
  for (double x : xs) out << " " << x;
  return out.str();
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
// column titles above, the footer below (or the window's bottom).
const char* const kFocusPlace = R"(
  const a = document.activeElement, r = a.getBoundingClientRect();
  const table = a.closest('table');
  const head = table ? table.tHead.rows[0].cells[0].getBoundingClientRect() : null;
  const footer = document.querySelector('#main footer').getBoundingClientRect();
  const bottom = Math.min(footer.top, window.innerHeight);
  return { label: a.getAttribute('aria-label') || a.textContent.slice(0, 40), row: a.closest('tr') ? a.closest('tr').getAttribute('aria-rowindex') : null,
           top: r.top, bottom: r.bottom, headBottom: head ? head.bottom : null, footerTop: footer.top,
           clear: !!head && r.height > 0 && r.top >= head.bottom - 0.5 && r.bottom <= bottom + 0.5 };
)";

TEST(LargePreviewWindow, ShowsSortsAndPagesFiveThousandMaterialsAndTenThousandCalculations) {
  testing::TempDir home;
  testing::TempDir bin;
  const std::filesystem::path program = bin / "talmira-automation";
  place_program(std::getenv("TALMIRA_AUTOMATION_BIN"), program);
  place_program(std::getenv("TALMIRA_FAKE_ENGINE"), bin / "ledra-engine");
  const std::filesystem::path scenario = home / "scenario.txt";
  const std::filesystem::path gate = home / "analysis.gate";
  testing::write_file(scenario,
                      "ready\n"
                      "on session.create reply {\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\":{\"session_id\":\"s-$ID\"}}\n"
                      "on files.inspect reply " + price_inspection_record(5000, 4000, 10000, 40000) + "\n" +
                          "on analysis.run gated_reply analysis 5 " + gate.string() + " " + large_analysis() + "\n" +
                          "on session.close reply {\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\":{}}\n");
  auto env = page_env(home);
  env["FAKE_ENGINE_SCENARIO"] = scenario.string();
  Session s(program, env);
  ASSERT_NO_FATAL_FAILURE(enter_without_sign_in(s));
  ASSERT_NO_FATAL_FAILURE(start_run(s, "prices"));

  XdndSource dnd;
  ASSERT_NO_FATAL_FAILURE(drop_prices_and_cards(s, dnd, home.path()));
  ASSERT_TRUE(s.wait_until(kAnalysisCanStart, 30s)) << s.script("return document.body.innerText;").dump();
  // The analysis, three times: back to the structure and run again.
  AnalysisFigures analysis;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      click_button(s, "Назад к структуре");
      ASSERT_TRUE(s.wait_until(kAnalysisCanStart, 30s)) << s.script("return document.body.innerText;").dump();
    }
    ASSERT_NO_FATAL_FAILURE(timed_analysis(s, gate, analysis, home.path()));
  }
  ASSERT_TRUE(s.wait_until(kPreviewShown, 60s)) << s.script("return document.body.innerText.slice(0, 2000);").dump();
  EXPECT_EQ(s.script("return document.querySelector('[role=tab][aria-selected=true]').textContent.replace(/\\s/g, ' ');"),
            json("Материалы 4 000"));
  EXPECT_EQ(announced_rows(s), json(4001));
  EXPECT_LT(body_rows(s, "[aria-rowindex]"), 200);
  save_screenshot(s, "preview-large.png");
  {
    // The first screen at the window's first size: one scroller, the step's
    // area, at its top.
    const json first_screen = s.script(kPageLayout);
    EXPECT_EQ(first_screen["window"][0], json(1280)) << first_screen.dump();
    EXPECT_EQ(first_screen["stepScrolls"], json(true)) << first_screen.dump();
    EXPECT_EQ(first_screen["scrollers"], json(1)) << first_screen.dump();
    EXPECT_EQ(first_screen["scrollTop"], json(0)) << first_screen.dump();
    // One step of the wheel over the table scrolls the page, which shows at
    // least eight rows of it under the column titles.
    wheel(s, first_screen["rowAt"]["x"].get<int>(), first_screen["rowAt"]["y"].get<int>(), kWheelStep);
    // The page takes the whole step: nothing inside it scrolls instead.
    EXPECT_TRUE(s.wait_until(std::string(kTableBox) + "return box.scrollTop >= " + std::to_string(kWheelStep) + " - 1;", 5s))
        << s.script(kPageLayout).dump();
    s.async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    const json stepped = s.script(kPageLayout);
    std::cout << "\nthe first preview screen: " << first_screen.dump() << "\nafter one wheel step: " << stepped.dump() << std::endl;
    EXPECT_EQ(stepped["scrollers"], json(1)) << stepped.dump();
    EXPECT_EQ(stepped["around"], json(0)) << stepped.dump();
    EXPECT_GE(stepped["rowsInView"].get<int>(), 8) << stepped.dump();
    // The column titles at the top of the step, the rows passing under them.
    EXPECT_TRUE(s.wait_until(header_in_view("Было", "none"), 5s)) << s.script(kPageLayout).dump();
    save_screenshot(s, "preview-large-wheel.png");
    // Further down, they stay there.
    wheel(s, first_screen["rowAt"]["x"].get<int>(), first_screen["rowAt"]["y"].get<int>(), kWheelStep);
    EXPECT_TRUE(s.wait_until(std::string(kTableBox) + "return box.scrollTop >= " + std::to_string(2 * kWheelStep) + " - 1;", 10s))
        << s.script(kPageLayout).dump();
    EXPECT_TRUE(s.wait_until(header_in_view("Было", "none"), 5s)) << s.script(kPageLayout).dump();
    EXPECT_EQ(s.script(kPageLayout)["scrollers"], json(1));
    s.script(std::string(kTableBox) + "box.scrollTop = 0; return true;");
  }
  // The table's own layout, apart from any script: its width nudged and
  // the layout read back, twice.
  const json relayout = s.script(R"(
    const t = document.querySelector('#main table'); const out = [];
    for (let i = 0; i < 2; i++) {
      t.style.width = i % 2 ? '' : '99.9%';
      const a = performance.now(); t.getBoundingClientRect(); out.push(performance.now() - a);
    }
    return out;)");

  const int runs = 3;
  Step first, sort_materials, sort_calcs, more;
  // The first render: another section, then the run again, which shows the
  // preview afresh with its 4,000 significant materials.
  for (int i = 0; i < runs; ++i) {
    click_button(s, "Настройки");
    ASSERT_TRUE(s.wait_until("return !document.querySelector('#main tbody');", 20s));
    timed_click(s, first, "nav[aria-label=\"Разделы\"]", "Новый пересчёт");
    ASSERT_TRUE(s.wait_until(kPreviewShown, 20s));
  }

  // Every material is reached by scrolling: the last significant one, then,
  // with those below the threshold shown, the last of all, muted.
  EXPECT_EQ(scroll_to_row(s, "4001"), json({{"name", material_name(4999)}, {"muted", false}}));
  // The column titles stay above the rows at the end of the list.
  EXPECT_TRUE(s.wait_until(header_in_view("Было", "none"), 5s));
  save_screenshot(s, "preview-large-end.png");
  ASSERT_TRUE(button_settled(s, "Показать изменения ниже порога"));
  click_button(s, "Показать изменения ниже порога");
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('#main table[aria-rowcount=\"5001\"]');", 10s));
  EXPECT_EQ(scroll_to_row(s, "5001"), json({{"name", material_name(4995)}, {"muted", true}}));
  ASSERT_TRUE(button_settled(s, "Скрыть изменения ниже порога"));
  click_button(s, "Скрыть изменения ниже порога");
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('#main table[aria-rowcount=\"4001\"]');", 10s));
  s.script(std::string(kTableBox) + "box.scrollTop = 0; return true;");
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('#main tbody tr[aria-rowindex=\"2\"]');", 10s));

  // One sort of the materials: each click on «Было» sorts anew, the
  // directions taking turns, and puts the dearest or the cheapest first.
  const std::vector<int> significant = significant_materials();
  for (int i = 0; i < runs; ++i) {
    timed_click(s, sort_materials, "#main thead", "Было");
    const bool descending = i % 2 == 0;
    EXPECT_EQ(s.script("return [...document.querySelectorAll('#main th')].find(x => x.textContent === 'Было').getAttribute('aria-sort');"),
              json(descending ? "descending" : "ascending"));
    EXPECT_EQ(s.script(material_row("2")),
              json({{"name", first_by(significant, material_old_price, descending, material_name)}, {"muted", false}}));
  }
  EXPECT_EQ(announced_rows(s), json(4001));

  // The calculations: 60 of them announced, a window of them drawn.
  const char* sixty = "return !!document.querySelector('#main table[aria-rowcount=\"61\"] tbody button[aria-expanded]');";
  click_button(s, "Наборы и техкарты");
  ASSERT_TRUE(s.wait_until(sixty, 20s));
  const std::vector<int> listed = listed_calculations();
  const char* first_calculation = "return document.querySelector('#main tbody button[aria-expanded]').getAttribute('aria-label');";
  for (int i = 0; i < runs; ++i) {
    timed_click(s, sort_calcs, "#main thead", "Стало");
    EXPECT_EQ(announced_rows(s), json(61));
    const bool descending = i % 2 == 0;
    EXPECT_EQ(s.script(first_calculation),
              json("Расшифровка «" + first_by(listed, calculation_new_total, descending, calculation_name) + "»"));
  }
  // «Показать ещё»: the other tab and back brings the calculations to 60.
  for (int i = 0; i < runs; ++i) {
    if (i > 0) {
      click_button(s, "Материалы");
      click_button(s, "Наборы и техкарты");
      ASSERT_TRUE(s.wait_until(sixty, 20s));
    }
    timed_click(s, more, "#main", "Показать ещё", true);
    EXPECT_EQ(announced_rows(s), json(301));
    EXPECT_LT(body_rows(s, "button[aria-expanded]"), 200);
    EXPECT_TRUE(s.wait_until("return document.body.innerText.replace(/\\s/g, ' ').includes('Показано 300 из 10 000');", 5s));
  }
  save_screenshot(s, "preview-large-calculations.png");
  {
    // Shift+Tab from the first row wholly under the column titles: the
    // control it reaches is scrolled clear of them.
    const std::string under_titles = std::string(kTableBox) + R"(
      box.scrollTop = table.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop + 20 * 53 + 26;
      return true;)";
    s.script(under_titles);
    s.async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    ASSERT_TRUE(s.wait_until(header_in_view("Изменение", "descending"), 5s));
    const json focused = s.script(std::string(kTableBox) + R"(
      const head = table.tHead.rows[0].cells[0].getBoundingClientRect();
      const b = [...table.querySelectorAll('tbody button[aria-expanded]')].find((x) => x.closest('tr').getBoundingClientRect().top >= head.bottom - 0.5);
      b.focus({ preventScroll: true });
      const row = b.closest('tr');
      return { label: b.getAttribute('aria-label'), previous: row.previousElementSibling.querySelector('button[aria-expanded]').getAttribute('aria-label'),
               under: row.previousElementSibling.getBoundingClientRect().top < head.bottom - 0.5 };)");
    ASSERT_TRUE(focused.is_object()) << focused.dump();
    EXPECT_EQ(focused["under"], json(true)) << focused.dump();
    shift_tab(s);
    const std::string clear = std::string(kTableBox) + R"(
      const a = document.activeElement, head = table.tHead.rows[0].cells[0].getBoundingClientRect(), r = a.getBoundingClientRect();
      return a.getAttribute('aria-label') === arguments[0] && (r.bottom <= head.top || r.top >= head.bottom);)";
    EXPECT_TRUE(s.wait_until("return (function () {" + clear + "}).apply(null, ['" + focused["previous"].get<std::string>() + "']);", 5s))
        << s.script(std::string(kTableBox) + "const a = document.activeElement; return [a.outerHTML.slice(0, 200), a.getBoundingClientRect().top,"
                                             " table.tHead.rows[0].cells[0].getBoundingClientRect().bottom];").dump();
    save_screenshot(s, "preview-large-shift-tab.png");
  }
  // The last of the 300 is reached by scrolling, under the column titles.
  const std::string last_calculation = std::string(kTableBox) + "box.scrollTop = box.scrollHeight;"
                                       " return !!document.querySelector('#main tbody tr[aria-rowindex=\"301\"]');";
  EXPECT_TRUE(s.wait_until(last_calculation, 10s));
  EXPECT_TRUE(s.wait_until(header_in_view("Изменение", "descending"), 5s));
  save_screenshot(s, "preview-large-calculations-end.png");

  // In the smallest window both tables fit their panel: the page does not
  // scroll sideways, and no column stands past the panel's edge.
  s.command("POST", "/window/rect", json{{"width", 960}, {"height", 560}});
  ASSERT_TRUE(s.wait_until("return window.innerWidth === 960;", 10s)) << s.script("return [window.innerWidth, window.innerHeight];").dump();
  const std::string fits = std::string(kTableBox) +
                           "const panel = table.closest('[role=tabpanel]').getBoundingClientRect(), t = table.getBoundingClientRect();"
                           "return { table: Math.round(t.width), step: box.clientWidth, sideways: box.scrollWidth - box.clientWidth, "
                           "pastPanel: Math.max(0, Math.ceil(t.right - panel.right)) };";
  for (const char* tab : {"Материалы", "Наборы и техкарты"}) {
    click_button(s, tab);
    ASSERT_TRUE(s.wait_until(std::string("return ") + kPanelOfTheChosenTab + " && !!document.querySelector('#main tbody tr[aria-rowindex=\"2\"]');", 10s));
    s.async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    const json fit = s.script(fits);
    EXPECT_EQ(fit["sideways"], json(0)) << tab << " " << fit.dump();
    EXPECT_EQ(fit["pastPanel"], json(0)) << tab << " " << fit.dump();
    s.script(std::string(kTableBox) + "box.scrollTop += table.getBoundingClientRect().top - box.getBoundingClientRect().top - 48; return true;");
    s.async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    save_screenshot(s, std::string("preview-large-960-") + (tab[0] == '\xD0' && tab[1] == '\x9C' ? "materials" : "calculations") + ".png");
  }

  std::cout << "\nFigures: preview of 5,000 materials and 10,000 calculations in the real window\n"
            << figure("time to first render", first) << "\n"
            << figure("one sort of the materials table (by «Было»)", sort_materials) << "\n"
            << figure("one sort of the calculations table (by «Стало»)", sort_calcs) << "\n"
            << figure("one «Показать ещё» (60 → 300 calculations)", more) << "\n"
            << "layout alone of the materials table, relaid out whole: " << relayout.dump() << " ms\n"
            << "«Запустить анализ» to the painted preview: " << median(analysis.click) << " ms (median of "
            << analysis.click.size() << ";" << list(analysis.click) << ")\n"
            << "the analysis answer to the painted preview: " << median(analysis.answer) << " ms (median;" << list(analysis.answer)
            << ")\n"
            << "longest main-thread pause from the answer to the painted preview: " << median(analysis.longest) << " ms (median;"
            << list(analysis.longest) << "); pauses over 50 ms:";
  for (const json& p : analysis.pauses) std::cout << " " << p.dump();
  std::cout << "\nthe page's steps, ms from the answer (each analysis):";
  for (const json& m : analysis.marks) std::cout << " " << m.dump();
  std::cout << std::endl;
}

// The program on the fake engine with the large analysis answered at once,
// walked to the structure check; `s` is then ready for «Запустить анализ».
struct LargeRun {
  testing::TempDir home;
  testing::TempDir bin;
  std::unique_ptr<Session> s;
  XdndSource dnd;
};

void start_large_run(LargeRun& run) {
  const std::filesystem::path program = run.bin / "talmira-automation";
  place_program(std::getenv("TALMIRA_AUTOMATION_BIN"), program);
  place_program(std::getenv("TALMIRA_FAKE_ENGINE"), run.bin / "ledra-engine");
  const std::filesystem::path scenario = run.home / "scenario.txt";
  testing::write_file(scenario,
                      "ready\n"
                      "on session.create reply {\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\":{\"session_id\":\"s-$ID\"}}\n"
                      "on files.inspect reply " + price_inspection_record(5000, 4000, 10000, 40000) + "\n" +
                          "on analysis.run reply " + large_analysis() + "\n" +
                          "on session.close reply {\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\":{}}\n");
  auto env = page_env(run.home);
  env["FAKE_ENGINE_SCENARIO"] = scenario.string();
  run.s = std::make_unique<Session>(program, env);
  Session& s = *run.s;
  ASSERT_NO_FATAL_FAILURE(enter_without_sign_in(s));
  ASSERT_NO_FATAL_FAILURE(start_run(s, "prices"));
  ASSERT_NO_FATAL_FAILURE(drop_prices_and_cards(s, run.dnd, run.home.path()));
  ASSERT_TRUE(s.wait_until(kAnalysisCanStart, 30s)) << s.script("return document.body.innerText;").dump();
}

// «Запустить анализ» pressed, and «Наборы и техкарты» clicked in the task
// after the frame that first paints the preview, as a user who wants the
// calculations at once: a 5 ms interval timer runs beside it, so a gap
// between two ticks is a pause of the page's main thread. The calculations
// are seen by a mutation observer in the task that commits them, painted
// once the next frame's task has run; the timer runs on for a second after
// that, through what the table does once its first rows are painted.
const char* const kTabAtOnce = R"(
  const t = window.__tab = { ticks: [], clicked: null, reading: false, rows: null, painted: null, done: false };
  const tick = () => t.ticks.push(performance.now());
  const timer = setInterval(tick, 5);
  const preview = () => !!document.querySelector('#main table[aria-rowcount="4001"] tbody tr[aria-rowindex="2"]');
  const rows = () => !!document.querySelector('#main table[aria-rowcount="61"] tbody button[aria-expanded]');
  let asked = false;
  const observer = new MutationObserver(() => {
    if (!asked) {
      if (!preview()) return;
      asked = true;
      requestAnimationFrame(() => setTimeout(() => {
        const b = [...document.querySelectorAll('#main [role=tab]')].find((x) => x.textContent.startsWith('Наборы и техкарты'));
        tick();
        t.clicked = performance.now();
        b.click();
      }, 0));
      return;
    }
    if (t.clicked === null || t.rows !== null) return;
    if (document.body.innerText.includes('Читаем наборы и техкарты')) t.reading = true;
    if (!rows()) return;
    t.rows = performance.now();
    observer.disconnect();
    requestAnimationFrame(() => {
      document.body.getBoundingClientRect();
      setTimeout(() => {
        t.painted = performance.now();
        tick();
        setTimeout(() => { tick(); clearInterval(timer); t.done = true; }, 1000);
      }, 0);
    });
  });
  observer.observe(document.body, { childList: true, subtree: true, attributes: true, characterData: true });
  const b = [...document.querySelectorAll('#main button')].find((x) => x.textContent.includes('Запустить анализ'));
  if (!b) return false;
  b.click();
  return true;
)";

const char* const kTabAtOnceFigures = R"(
  const t = window.__tab;
  let longest = 0;
  const pauses = [];
  for (let i = 1; i < t.ticks.length; i++) {
    if (t.ticks[i] <= t.clicked) continue;
    const ms = t.ticks[i] - Math.max(t.ticks[i - 1], t.clicked);
    longest = Math.max(longest, ms);
    if (ms > 50) pauses.push({ at: Math.round(Math.max(t.ticks[i - 1], t.clicked) - t.clicked), ms: Math.round(ms) });
  }
  const marks = {};
  for (const m of performance.getEntriesByType('mark')) {
    if (m.startTime >= t.clicked) marks[m.name] = Math.round(m.startTime - t.clicked);
  }
  return { rows: t.rows - t.clicked, painted: t.painted - t.clicked, longest, pauses, reading: t.reading, marks };
)";

// The calculations tab chosen the moment the preview shows: the first 60 by
// «Изменение», highest first, come as one ordered page. The test prints how
// long the page took, its longest main-thread pause meanwhile, and whether
// «Читаем наборы и техкарты…» showed (on a quiet machine the rows may be
// read and ordered before the click).
TEST(LargePreviewWindow, CalculationsChosenTheMomentThePreviewShowsComeOrderedWithoutALongPause) {
  LargeRun run;
  ASSERT_NO_FATAL_FAILURE(start_large_run(run));
  Session& s = *run.s;
  ASSERT_EQ(s.script(kTabAtOnce), json(true));
  ASSERT_TRUE(s.wait_until("return !!window.__tab && window.__tab.done;", 120s))
      << s.script("return document.body.innerText.slice(0, 2000);").dump();
  const json r = s.script(kTabAtOnceFigures);
  // The highest change of the 10,000, 199.99 %, is that of every card with
  // i % 300 == 299 (no set has it): the first three of them in the engine's
  // order head the table.
  EXPECT_EQ(s.script("return [...document.querySelectorAll('#main tbody button[aria-expanded]')].slice(0, 3).map((b) => b.getAttribute('aria-label'));"),
            json({"Расшифровка «" + calculation_name(299) + "»", "Расшифровка «" + calculation_name(599) + "»",
                  "Расшифровка «" + calculation_name(899) + "»"}));
  std::cout << "\nFigures: «Наборы и техкарты» chosen the moment the preview shows\n"
            << "click to the calculations committed: " << r["rows"].get<double>() << " ms, to their painted frame: "
            << r["painted"].get<double>() << " ms\nlongest main-thread pause from the click to a second after that frame: " << r["longest"].get<double>()
            << " ms; pauses over 50 ms (from ms after the click): " << r["pauses"].dump()
            << "\n«Читаем наборы и техкарты…» seen: " << r["reading"].dump() << "\nthe page's steps, ms from the click: " << r["marks"].dump()
            << std::endl;
}

// The analysis run and its preview shown, in the smallest window (960×560)
// zoomed twice (Ctrl+=), where the rows of both tables are two lines each.
void preview_zoomed_in_the_smallest_window(LargeRun& run) {
  Session& s = *run.s;
  click_button(s, "Запустить анализ");
  ASSERT_TRUE(s.wait_until(kPreviewShown, 120s)) << s.script("return document.body.innerText.slice(0, 2000);").dump();
  s.command("POST", "/window/rect", json{{"width", 960}, {"height", 560}});
  ASSERT_TRUE(s.wait_until("return window.innerWidth === 960 && window.innerHeight === 560;", 10s))
      << s.script("return [window.innerWidth, window.innerHeight];").dump();
  const auto [wx, wy] = run.dnd.target_origin();
  ASSERT_TRUE(x_ctrl_key(XK_equal, wx + 480, wy + 280));
  ASSERT_TRUE(s.wait_until("return window.innerHeight < 560;", 10s));
  ASSERT_TRUE(x_ctrl_key(XK_equal, wx + 480, wy + 280));
  ASSERT_TRUE(s.wait_until("return window.innerHeight <= 480 && window.innerWidth < 900;", 10s)) << s.script("return [window.innerWidth, window.innerHeight];").dump();
}

// Zoomed twice (Ctrl+=) in the 960×560 window over the large preview, Tab
// down the calculations from the first row well past the first screenful:
// every focused «Расшифровка» comes into view clear of the column titles
// and the footer, and stays there over the frames after, while the rows
// drawn on either side are measured (about twice the height they were
// guessed at, zoomed).
TEST(LargePreviewWindow, ZoomedTabDownTheCalculationsKeepsTheFocusInView) {
  LargeRun run;
  ASSERT_NO_FATAL_FAILURE(start_large_run(run));
  Session& s = *run.s;
  ASSERT_NO_FATAL_FAILURE(preview_zoomed_in_the_smallest_window(run));
  const auto [wx, wy] = run.dnd.target_origin();
  ASSERT_TRUE(s.script("const b = [...document.querySelectorAll('#main [role=tab]')].find((x) => x.textContent.startsWith('Наборы и техкарты'));"
                       " if (!b) return false; b.click(); return true;")
                  .get<bool>());
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('#main table[aria-rowcount=\"61\"] tbody button[aria-expanded]');", 60s));
  ASSERT_TRUE(s.script("const b = document.querySelector('#main tbody button[aria-expanded]'); b.focus(); return !!b;").get<bool>());
  s.async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  // After each press: the focus moved on, came clear into view, and stayed
  // clear through the next six frames of the page.
  const std::string stays_clear = std::string("const done = arguments[arguments.length - 1]; const place = () => (function () {") + kFocusPlace +
                                  "})(); const seen = []; let k = 0;"
                                  " const step = () => { const p = place(); if (!p.clear) seen.push(p); if (++k < 6) requestAnimationFrame(step); else done(seen); };"
                                  " requestAnimationFrame(step);";
  std::vector<json> lost;
  std::string last;
  int past_first_screen = 0;
  const double view = s.script("return window.innerHeight;").get<double>();
  for (int i = 0; i < 40; ++i) {
    press_key(s, "\uE004");
    ASSERT_TRUE(s.wait_until("const a = document.activeElement; return !!a && a.getAttribute('aria-label') !== " + json(last).dump() + ";", 5s));
    const json label = s.script("return document.activeElement.getAttribute('aria-label');");
    ASSERT_TRUE(label.is_string() && label.get<std::string>().rfind("Расшифровка", 0) == 0) << label.dump();
    last = label.get<std::string>();
    const bool clear = s.wait_until(std::string("return (function () {") + kFocusPlace + "})().clear;", 5s);
    const json after = s.async_script(stays_clear);
    if (!clear || !after.empty()) lost.push_back({{"press", i + 1}, {"label", last}, {"frames", after}, {"place", s.script(kFocusPlace)}});
    const json row = s.script("return Number(document.activeElement.closest('tr').getAttribute('aria-rowindex'));");
    if (row.get<int>() * 53 > view) past_first_screen += 1;
  }
  EXPECT_GT(past_first_screen, 20);
  EXPECT_TRUE(lost.empty()) << lost.size() << " of 40 presses left the focused control out of view: " << json(lost).dump();
  save_screenshot(s, "preview-large-zoomed-tab.png");
  EXPECT_TRUE(x_ctrl_key(XK_0, wx + 480, wy + 280));
}

}  // namespace
}  // namespace talmira::e2e

namespace talmira::e2e {
namespace {

// The step scrolled down to the tabs, «Наборы и техкарты» chosen there: the
// view stays where it was when the calculations table comes, and so it does
// back on «Материалы» (each table's windowing takes the scroller on as it
// stands, and writes no place of its own into it).
TEST(LargePreviewWindow, ATabChosenWithTheStepScrolledKeepsTheView) {
  LargeRun run;
  ASSERT_NO_FATAL_FAILURE(start_large_run(run));
  Session& s = *run.s;
  click_button(s, "Запустить анализ");
  ASSERT_TRUE(s.wait_until(kPreviewShown, 120s)) << s.script("return document.body.innerText.slice(0, 2000);").dump();
  const std::string frames = "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));";
  s.async_script(frames);
  const json top = s.script(std::string(kTableBox) + "box.scrollTop = 250; return box.scrollTop;");
  ASSERT_EQ(top, json(250));
  for (const char* tab : {"Наборы и техкарты", "Материалы"}) {
    ASSERT_TRUE(s.script("const b = [...document.querySelectorAll('#main [role=tab]')].find((x) => x.textContent.startsWith(arguments[0]));"
                         " if (!b) return false; b.click(); return true;",
                         json::array({tab}))
                    .get<bool>());
    ASSERT_TRUE(s.wait_until(std::string("return ") + kPanelOfTheChosenTab + " && !!document.querySelector('#main tbody tr[aria-rowindex=\"2\"]');", 60s)) << tab;
    // Past the frames in which the table is drawn, measured and its rows
    // beyond the view are added.
    for (int i = 0; i < 3; ++i) s.async_script(frames);
    EXPECT_EQ(s.script(std::string(kTableBox) + "return box.scrollTop;"), top) << tab;
  }
}

}  // namespace
}  // namespace talmira::e2e

namespace talmira::e2e {
namespace {

// The role and the accessible name WebKit gives the element `selector`
// finds, as a screen reader is told them (WebDriver's computed role and
// label).
std::pair<std::string, std::string> role_of(Session& s, const std::string& selector) {
  const json el = s.command("POST", "/element", json{{"using", "css selector"}, {"value", selector}});
  const std::string id = el.at(kElementKey).get<std::string>();
  return {s.command("GET", "/element/" + id + "/computedrole").get<std::string>(),
          s.command("GET", "/element/" + id + "/computedlabel").get<std::string>()};
}

// Zoomed twice in the smallest window the rows of both tables are two lines
// each, laid out as boxes rather than table rows: a screen reader is still
// told a table with its name, column headers, rows and cells, as in the
// wide window.
TEST(LargePreviewWindow, TwoLineRowsAreStillATableToAScreenReader) {
  LargeRun run;
  ASSERT_NO_FATAL_FAILURE(start_large_run(run));
  Session& s = *run.s;
  ASSERT_NO_FATAL_FAILURE(preview_zoomed_in_the_smallest_window(run));
  const auto [wx, wy] = run.dnd.target_origin();
  const std::string row = "#main tbody tr[aria-rowindex=\"2\"]";
  for (const auto& [tab, name] : {std::pair{"Материалы", "Изменение закупочных цен"},
                                  std::pair{"Наборы и техкарты", "Пересчитанные наборы и технологические карты"}}) {
    SCOPED_TRACE(tab);
    ASSERT_TRUE(s.script("const b = [...document.querySelectorAll('#main [role=tab]')].find((x) => x.textContent.startsWith(arguments[0]));"
                         " if (!b) return false; b.click(); return true;",
                         json::array({tab}))
                    .get<bool>());
    ASSERT_TRUE(s.wait_until(std::string("return ") + kPanelOfTheChosenTab + " && !!document.querySelector('" + row + "');", 60s));
    // Laid out as two-line boxes, not as a table.
    EXPECT_EQ(s.script("const r = document.querySelector(arguments[0]); return [getComputedStyle(r).display, getComputedStyle(r.cells[0]).display];",
                       json::array({row})),
              json({"flex", "block"}));
    const auto [table_role, table_name] = role_of(s, "#main table[aria-rowcount]");
    EXPECT_EQ(table_role, "table");
    EXPECT_EQ(table_name.rfind(name, 0), 0U) << table_name;
    EXPECT_EQ(role_of(s, "#main thead th").first, "columnheader");
    EXPECT_EQ(role_of(s, row).first, "row");
    EXPECT_EQ(role_of(s, row + " td").first, "cell");
    EXPECT_EQ(role_of(s, row + " td:nth-child(3)").first, "cell");
  }
  EXPECT_TRUE(x_ctrl_key(XK_0, wx + 480, wy + 280));
}

}  // namespace
}  // namespace talmira::e2e
