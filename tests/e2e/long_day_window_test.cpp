// A long working day in the real window: the whole road (the files dropped
// in, the structure, the analysis, every review question, the preview with
// a breakdown, the generation and the result) again and again in one
// session, against the scriptable engine and the local HTTPS test service.
// After each round the page's JavaScript heap is collected and the web
// process's anonymous memory (its heaps: the page's objects, WebKit's own)
// is read: once WebKit's compositing has filled its tiles and painting
// caches (some 250 MB of the web process under Xvfb, most of it in the
// first thirty rounds), the rest of the day must not stand higher than the
// rounds before it beyond a small bound, nor above a ceiling. The figures of
// every round are printed (TALMIRA_LONG_DAY_ROUNDS rounds, 60 unless set;
// with TALMIRA_LONG_DAY_SCREENS=1 after each screen of the road as well).
//
// The anonymous memory, not the proportional set size: the latter shares
// the libraries' pages with every other WebKit process on the machine, so
// it moves with what else runs.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "app/lib.h"
#include "e2e/road_fixture.h"
#include "e2e/window_program.h"
#include "e2e/xdnd_source.h"
#include "fixtures/account_routes.h"
#include "fixtures/test_service.h"
#include "support/fake_credential_store.h"
#include "support/temp_dir.h"
#include "support/web_processes.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using e2e::page;
using e2e::until_page;
using namespace e2e::road;

const char* kPageHelpers = R"JS(
window.__t = {
  visible(el) { return !!el && el.getClientRects().length > 0; },
  text() { return document.body ? document.body.innerText.replace(/[\u00a0\u202f]/g, ' ') : ""; },
  heading() { const h = document.querySelector('#main h1'); return h ? h.textContent : ''; },
  // The step's own button first, then the window's.
  buttonWith(part) {
    const find = (sel) => [...document.querySelectorAll(sel)].find((b) => this.visible(b) && b.textContent.includes(part));
    return find("#main button") || find("button") || null;
  },
  enabled(part) { const b = this.buttonWith(part); return !!b && !b.disabled; },
  press(part) {
    const b = this.buttonWith(part);
    if (!b || b.disabled) return false;
    b.click();
    return true;
  },
  // The checkbox or radio button whose label holds `part`, clicked.
  choose(part) {
    const i = [...document.querySelectorAll('#main input[type=checkbox], #main input[type=radio]')].find(
      (x) => this.visible(x) && (x.closest('label') || x.labels[0] || {}).textContent.includes(part));
    if (!i) return false;
    i.click();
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
  // The field labelled `label`, given `value` as typed.
  fill(label, value) {
    const el = [...document.querySelectorAll('#main input')].find(
      (x) => this.visible(x) && x.labels[0] && x.labels[0].textContent.trim() === label);
    if (!el) return false;
    el.focus();
    Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value").set.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
    return true;
  },
};
return true;
)JS";

std::string page_text(WebKitWebView* view) { return page(view, "return __t.text();").dump(); }

// ---------------------------------------------------------------------------
// The web process's memory.

using testing::web_processes;

struct Memory {
  long pss_kb = -1;   // the process's proportional set size
  long anon_kb = -1;  // its anonymous memory (the heaps)
};

Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    long kb = 0;
    if (std::sscanf(line.c_str(), "Pss: %ld kB", &kb) == 1) m.pss_kb = kb;
    if (std::sscanf(line.c_str(), "Anonymous: %ld kB", &kb) == 1) m.anon_kb = kb;
  }
  return m;
}

// The web process's memory after a collection of the page's JavaScript
// heap. WebKitGTK 4.1 has no call that collects it, so the page is made to
// allocate beyond the collector's budget: the allocation that passes it
// collects (in full where JSC_useGenerationalGC=0 is set, as below).
Memory collected(WebKitWebView* view, pid_t pid) {
  page(view, "let keep = 0; for (let i = 0; i < 64; i++) keep += new Array(65536).fill(i).length; return keep > 0;");
  return memory_of(pid);
}

long median(std::vector<long> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

TEST(LongDayWindow, TheWebProcessDoesNotGrowRoundOnRound) {
  const int rounds = env_int("TALMIRA_LONG_DAY_ROUNDS", 60);
  const bool per_screen = env_int("TALMIRA_LONG_DAY_SCREENS", 0) != 0;
  ASSERT_GE(rounds, 60);
  // Every collection of the web process's JavaScript heap is a full one, so
  // that what a reading holds of the page's heap is what the page keeps.
  setenv("JSC_useGenerationalGC", "0", 1);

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
  // Neither the analysis nor the generation waits: the gates are open.
  testing::write_file(analysis_gate, "go");
  testing::write_file(write_gate, "go");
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

  std::vector<long> anon;  // after each round, kB
  e2e::run_program(home.path(), service, std::make_shared<testing::FakeCredentialStore>(),
                   [&](WebKitWebView* view, GtkWindow*, StateRegistry&) {
    ASSERT_TRUE(until_page(view, "document.querySelector('[id$=\"-password\"]')")) << page_text(view);
    ASSERT_EQ(page(view, "return __t.type('[id$=\"-email\"]', 'anna@smile.ru') && "
                         "__t.type('[id$=\"-password\"]', 'пароль-анны-7');"),
              json(true));
    ASSERT_EQ(page(view, "document.querySelector('button[type=submit]').click(); return true;"), json(true));
    ASSERT_TRUE(until_page(view, "__t.heading() === 'Новый пересчёт' && __t.enabled('Начать пересчёт')"))
        << page_text(view);
    ASSERT_TRUE(page(view, "return __t.press('Начать пересчёт');") == json(true));

    const std::set<pid_t> web = web_processes();
    ASSERT_EQ(web.size(), 1u) << "one web process is expected";
    const pid_t pid = *web.begin();

    e2e::XdndSource dnd;
    ASSERT_TRUE(dnd.ok());
    ASSERT_TRUE(find_target(dnd));
    const fs::path run_dir = output_dir / ("Пересчёт " + today());

    for (int round = 1; round <= rounds; ++round) {
      std::string screens;
      auto screen = [&](const char* name) {
        if (!per_screen) return;
        const Memory m = collected(view, pid);
        screens += std::string(" ") + name + "=" + std::to_string(m.anon_kb / 1024) + "." +
                   std::to_string(m.anon_kb % 1024 * 10 / 1024);
      };
      // Files.
      ASSERT_TRUE(until_page(view, "(() => { const b = document.querySelector('[data-dropzone=\"prices\"] button');"
                                   " return !!b && !b.disabled; })()"))
          << "round " << round << ": " << page_text(view);
      screen("files");
      drop_file(view, dnd, files.prices, "prices");
      ASSERT_TRUE(until_page(view, "__t.text().includes('208 позиций, изменились 14')")) << page_text(view);
      drop_file(view, dnd, files.dental, "techcards");
      drop_file(view, dnd, files.cosmetic, "techcards");
      ASSERT_TRUE(until_page(view, "__t.enabled('Проверить структуру') && "
                                   "__t.text().includes('Файлов: 3. Дальше — проверка структуры.')"))
          << "round " << round << ": " << page_text(view);
      screen("chosen");
      // Structure.
      ASSERT_EQ(page(view, "return __t.press('Проверить структуру');"), json(true));
      ASSERT_TRUE(until_page(view, "__t.heading() === 'Проверка структуры' && __t.enabled('Запустить анализ')"))
          << page_text(view);
      screen("structure");
      // Analysis, then every review question answered.
      ASSERT_EQ(page(view, "return __t.press('Запустить анализ');"), json(true));
      ASSERT_TRUE(until_page(view, "__t.heading() === 'Проверка неопределённостей'")) << page_text(view);
      screen("review");
      ASSERT_EQ(page(view, "return __t.choose('Продолжить без этих расчётов');"), json(true)) << page_text(view);
      ASSERT_EQ(page(view, "return __t.choose('Оставить формулу');"), json(true)) << page_text(view);
      ASSERT_TRUE(until_page(view, "__t.text().includes('Решение выбрано')")) << page_text(view);
      ASSERT_EQ(page(view, "return __t.choose('Лидокаин 2% 2 мл №10');"), json(true)) << page_text(view);
      ASSERT_TRUE(until_page(view, "__t.text().includes('Ответ выбран')")) << page_text(view);
      ASSERT_EQ(page(view, "return __t.fill('Количество', '50');"), json(true)) << page_text(view);
      ASSERT_TRUE(until_page(view, "__t.text().includes('Совпадает с вашими текущими расчётами.')")) << page_text(view);
      ASSERT_TRUE(until_page(view, "__t.press('Подтвердить')")) << page_text(view);
      ASSERT_TRUE(until_page(view, "__t.text().includes('1 уп = 50 пара')")) << page_text(view);
      ASSERT_TRUE(until_page(view, "__t.press('Верно')")) << page_text(view);
      ASSERT_TRUE(until_page(view, "__t.press('Применить и продолжить')")) << page_text(view);
      // Preview: the calculations, one breakdown.
      ASSERT_TRUE(until_page(view, "__t.heading() === 'Предпросмотр изменений'")) << page_text(view);
      screen("preview");
      ASSERT_EQ(page(view, "[...document.querySelectorAll('#main [role=tab]')][1].click(); return true;"), json(true));
      ASSERT_TRUE(until_page(view, "(() => { const b = [...document.querySelectorAll('#main button[aria-expanded]')]"
                                   ".find(x => x.closest('tr') && x.closest('tr').textContent.includes('Профессиональная гигиена'));"
                                   " if (!b) return false; b.click(); return true; })()"))
          << page_text(view);
      ASSERT_TRUE(until_page(view, "__t.text().includes('2 пары на приём') && __t.text().includes('Себестоимость')"))
          << page_text(view);
      screen("breakdown");
      // Generation and the result.
      ASSERT_EQ(page(view, "return __t.press('Сформировать');"), json(true)) << page_text(view);
      ASSERT_TRUE(until_page(view, "__t.heading() === 'Готово.'")) << "round " << round << ": " << page_text(view);
      ASSERT_TRUE(fs::is_regular_file(run_dir / "Отчёт о пересчёте.xlsx"));
      screen("result");
      // The next round writes its run folder anew.
      fs::remove_all(run_dir);
      ASSERT_EQ(page(view, "return __t.press('Новый пересчёт');"), json(true)) << page_text(view);
      ASSERT_TRUE(until_page(view, "(() => { const b = document.querySelector('[data-dropzone=\"prices\"] button');"
                                   " return !!b && !b.disabled; })() || __t.enabled('Начать пересчёт')"))
          << page_text(view);
      page(view, "__t.press('Начать пересчёт'); return true;");
      ASSERT_TRUE(until_page(view, "(() => { const b = document.querySelector('[data-dropzone=\"prices\"] button');"
                                   " return !!b && !b.disabled; })()"))
          << page_text(view);

      const Memory m = collected(view, pid);
      ASSERT_GT(m.anon_kb, 0) << "the web process's memory could not be read";
      anon.push_back(m.anon_kb);
      std::printf("round %d: web process anonymous %ld kB (proportional set %ld kB)%s\n", round, m.anon_kb, m.pss_kb,
                  screens.c_str());
      std::fflush(stdout);
    }
  }, options);

  ASSERT_EQ(static_cast<int>(anon.size()), rounds);

  // The first rounds fill what WebKit builds once and keeps (its code, the
  // fonts, the composited layers' tiles and the painting threads' caches:
  // from some 200 MB after the first round to some 360 MB by round 30, the
  // page's own heap staying near 8-10 MB), so the windows compared lie
  // after them. Between their middles lie 20 rounds; the bound of 16 MB
  // allows 0.8 MB a round, under what a round's answers and screens would
  // add if the page or the core kept them (the long day measured through
  // WebDriver grew 0.66-1.1 MB a round); WebKit's own caches went on
  // growing by 0.3-0.6 MB a round there, slowing (0.1-0.3 MB from round 60).
  auto window = [&](int from, int to) {
    return median(std::vector<long>(anon.begin() + (from - 1), anon.begin() + to));
  };
  const long early = window(30, 40), late = window(50, 60);
  std::printf("median of rounds 30-40: %ld kB, of rounds 50-60: %ld kB\n", early, late);
  EXPECT_LE(late - early, 16 * 1024) << "the web process grows round on round";
  // Some 400 MB at round 60 (without the collection, 375 MB at round 60 and
  // 380 MB at round 100).
  EXPECT_LE(*std::max_element(anon.begin() + 49, anon.begin() + 60), 512 * 1024)
      << "the web process holds far more than WebKit's caches and the page need";
}

}  // namespace
}  // namespace talmira
