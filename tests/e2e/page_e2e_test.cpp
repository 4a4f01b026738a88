// End to end through the real front end: the automation build with the
// built page embedded, driven by WebKitWebDriver under a virtual display.
// One program start walks from the start-up screen to the shell, then
// checks the web fonts, a modal dialog and a picture of the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "e2e/page_session.h"
#include "e2e/webdriver.h"
#include "e2e/xdnd_source.h"
#include "support/temp_dir.h"

namespace talmira::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const char* const kEscape = "\xEE\x80\x8C";  // U+E00C, the WebDriver Escape key


TEST(PageEndToEnd, StartsIntoTheShellWithFontsAndDialogs) {
  testing::TempDir home;
  Session s(std::getenv("TALMIRA_AUTOMATION_BIN"), page_env(home));
  ASSERT_TRUE(s.wait_until("return !!window.__TALMIRA_IPC__ && document.readyState === 'complete';", 60s));

  // Start-up: once app_info, settings_get and auth_status have answered, the
  // start-up screen gives way. A fresh profile is signed out and has not
  // chosen to work without an account, so the sign-in screen comes first.
  const char* signed_out_shown =
      "const h = document.querySelector('#root h1'); return !!h && h.textContent.includes('Вход');";
  const char* start_failed_shown = "return document.body.innerText.includes('Программа не запустилась');";
  ASSERT_TRUE(s.wait_until(signed_out_shown, 30s)) << s.script("return document.body.innerText;").dump();
  EXPECT_EQ(s.script(start_failed_shown), json(false));
  save_screenshot(s, "sign-in.png");
  click_button(s, "Работать без входа");
  ASSERT_TRUE(s.wait_until("return document.body.innerText.includes('Программа будет работать только на этом компьютере.');", 20s));
  save_screenshot(s, "sign-in-local.png");
  click_button(s, "Продолжить без входа");
  ASSERT_TRUE(s.wait_until(kShellShown, 20s)) << s.script("return document.body.innerText;").dump();
  EXPECT_EQ(s.script("return document.body.innerText.includes('Запускаем');"), json(false));
  EXPECT_EQ(s.script("return document.querySelector('button[aria-current=\"page\"]').textContent;"),
            json("Новый пересчёт"));
  // The choice was stored by the core: settings_get now reports it.
  json stored = s.async_script(
      "const done = arguments[0];"
      "window.__TALMIRA_IPC__.invoke('settings_get', {}).then(v => done(v.skip_auth), e => done(String(e)));");
  EXPECT_EQ(stored, json(true));

  // Web fonts: every face of both families loads from the page's own
  // assets (a policy refusal would leave it in "error").
  json fonts = s.async_script(R"(
    const done = arguments[0];
    (async () => {
      const out = {};
      for (const family of ['Onest Variable', 'JetBrains Mono']) {
        const font = '16px "' + family + '"';
        try {
          const faces = await document.fonts.load(font, 'Тальмира 0123');
          out[family] = {faces: faces.length, statuses: faces.map(f => f.status),
                         check: document.fonts.check(font, 'Тальмира 0123')};
        } catch (e) {
          out[family] = {error: String(e)};
        }
      }
      await document.fonts.ready;
      out.body = getComputedStyle(document.body).fontFamily;
      out.failed = [...document.fonts].filter(f => f.status === 'error').map(f => f.family);
      return out;
    })().then(done, e => done({error: String(e)}));
  )");
  for (const char* family : {"Onest Variable", "JetBrains Mono"}) {
    const json& f = fonts[family];
    ASSERT_TRUE(f.contains("faces")) << fonts.dump();
    EXPECT_GE(f["faces"].get<int>(), 1) << family << " " << fonts.dump();
    for (const json& st : f["statuses"]) EXPECT_EQ(st, "loaded") << family << " " << fonts.dump();
    EXPECT_EQ(f["check"], json(true)) << family << " " << fonts.dump();
  }
  EXPECT_EQ(fonts["failed"], json::array()) << fonts.dump();
  EXPECT_EQ(fonts["body"].get<std::string>().rfind("\"Onest Variable\"", 0), 0u) << fonts.dump();

  // The modal dialog: the feedback button opens it; Escape asks the page to
  // close it, and the page's close action unmounts its content. Without the
  // close action the element would stay open, since the page cancels the
  // web view's own Escape handling.
  click_button(s, "Обратная связь");
  const char* dialog_open =
      "const d = [...document.querySelectorAll('dialog')].find(x => x.open);"
      "return !!d && !!d.querySelector('h2') && d.querySelector('h2').textContent === 'Обратная связь'"
      " && d.matches(':modal');";
  ASSERT_TRUE(s.wait_until(dialog_open, 20s)) << s.script("return document.body.innerText;").dump();
  // Its content shows whole: a short body is not squeezed into a scroller.
  json body = s.script(
      "const b = [...document.querySelectorAll('dialog')].find(x => x.open).querySelector('header + div');"
      "return {client: b.clientHeight, scroll: b.scrollHeight};");
  EXPECT_GE(body["client"].get<int>(), body["scroll"].get<int>()) << body.dump();
  EXPECT_GT(body["client"].get<int>(), 20) << body.dump();
  save_screenshot(s, "feedback-dialog.png");
  press_key(s, kEscape);
  const char* dialog_closed =
      "const ds = [...document.querySelectorAll('dialog')];"
      "return ds.length > 0 && ds.every(x => !x.open && !x.querySelector('h2'));";
  EXPECT_TRUE(s.wait_until(dialog_closed, 20s))
      << s.script("return [...document.querySelectorAll('dialog')].map(x => [x.open, x.innerText]);").dump();
  // The page still answers clicks: the dialog opens again.
  click_button(s, "Обратная связь");
  EXPECT_TRUE(s.wait_until(dialog_open, 20s));
  press_key(s, kEscape);
  EXPECT_TRUE(s.wait_until(dialog_closed, 20s));
  ASSERT_TRUE(s.wait_until(kShellShown, 5s));

  // A picture of the shell with its sidebar.
  save_screenshot(s, "shell.png");

  // The settings and history screens, drawn from what the core answers.
  click_button(s, "Настройки");
  ASSERT_TRUE(s.wait_until("const h = document.querySelector('#main h1'); return !!h && h.textContent === 'Настройки'"
                           " && document.activeElement === h;",
                           20s));
  EXPECT_EQ(s.script("return document.querySelector('#main input[inputmode=decimal]').value;"), json("5,0"));
  save_screenshot(s, "settings.png");
  click_button(s, "История");
  ASSERT_TRUE(s.wait_until("return document.body.innerText.includes('Пересчётов пока нет');", 20s));
  save_screenshot(s, "history.png");

  // The assistant panel, off for a user who works without an account.
  click_button(s, "Помощник");
  ASSERT_TRUE(s.wait_until("const p = document.getElementById('assistant-panel'); return !!p && !p.hidden"
                           " && p.querySelector('textarea').disabled;",
                           20s));
  save_screenshot(s, "assistant.png");
}

// The run area in the real window: the start button opens the files step
// under the five-step rail, whose drawing takes the width of its header.
// The program runs from a folder of its own with the fake engine beside it,
// where the engine bridge looks for the engine.
TEST(PageEndToEnd, RunAreaShowsTheRailAndTheStep) {
  testing::TempDir home;
  testing::TempDir bin;
  const std::filesystem::path program = bin / "talmira-automation";
  place_program(std::getenv("TALMIRA_AUTOMATION_BIN"), program);
  place_program(std::getenv("TALMIRA_FAKE_ENGINE"), bin / "ledra-engine");
  Session s(program, page_env(home));
  ASSERT_NO_FATAL_FAILURE(enter_without_sign_in(s));
  ASSERT_TRUE(s.wait_until("const h = document.querySelector('#main h1'); return !!h && h.textContent === 'Новый пересчёт';", 20s));
  save_screenshot(s, "run-home.png");

  click_button(s, "Начать пересчёт");
  const char* files_shown =
      "const h = document.querySelector('#main h1');"
      "return !!h && h.textContent === 'Файлы для пересчёта' && document.activeElement === h;";
  ASSERT_TRUE(s.wait_until(files_shown, 20s)) << s.script("return document.body.innerText;").dump();
  json rail = s.script(
      "const svg = document.querySelector('#main header svg');"
      "const box = svg.parentElement.getBoundingClientRect();"
      "return {width: Number(svg.getAttribute('width')), box: Math.round(box.width),"
      " steps: [...document.querySelectorAll('#main header ol li')].map(li => li.textContent),"
      " current: document.querySelector('#main header li[aria-current=\"step\"]').textContent,"
      " restart: !!document.querySelector('#main header button')};");
  EXPECT_EQ(rail["width"].get<int>(), std::min(640, std::max(300, rail["box"].get<int>()))) << rail.dump();
  EXPECT_EQ(rail["steps"].size(), 5u) << rail.dump();
  EXPECT_EQ(rail["current"], json("Шаг 1 из 5: Файлы")) << rail.dump();
  EXPECT_EQ(rail["restart"], json(true)) << rail.dump();
  save_screenshot(s, "run-files.png");
}


// The engine's record of one read file. $ID is the request's id, so each file
// gets its own file id; the file's own name and role come from the page.
std::string inspection_record(const std::string& sheet) {
  json r = {{"file_id", "f-$ID"},
            {"format", "xlsx"},
            {"sheet", sheet},
            {"sheets", {{{"name", "Стоматология"}, {"used", true}, {"hidden", false}, {"rows", 640}},
                        {{"name", "Косметология"}, {"used", true}, {"hidden", false}, {"rows", 655}}}},
            {"header_row", 2},
            {"columns", {{{"index", 0}, {"letter", "A"}, {"header", "Номенклатура"}, {"role", "name"}, {"confidence", 0.95},
                          {"samples", {"Лидокаин 2% 2 мл"}}},
                         {{"index", 1}, {"letter", "B"}, {"header", "Цена"}, {"role", "price"}, {"confidence", 0.9},
                          {"samples", {"31.24"}}}}},
            {"required_missing", json::array()},
            {"warnings", {{{"code", "MERGED_HEADER"}, {"message", "В шапке есть объединённые ячейки."}}}},
            {"mapping_confidence", 0.9},
            {"summary", {{"rows", 12}, {"examples", {"Лидокаин 2% 2 мл"}}, {"materials", 12}, {"changed", 3},
                         {"calculations", 4}, {"components", 12}}},
            {"schema_memory", {{"matched", false}, {"name", ""}}}};
  return json{{"v", 1}, {"id", "$ID"}, {"ok", true}, {"result", r}}.dump();
}

// Asks the core for the engine's state until it is ready again.
bool engine_ready(Session& s, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    json state = s.async_script(
        "const done = arguments[0];"
        "window.__TALMIRA_IPC__.invoke('engine_status', {}).then(v => done(v.state), () => done(null));");
    if (state == json("ready")) return true;
  }
  return false;
}

// The requests the engine received in its start number `start` (1-based):
// the record file is appended to by every start, each beginning with its
// session.create.
std::vector<json> requests_of(const std::filesystem::path& record, int start) {
  std::vector<json> out;
  std::ifstream in(record);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    json r = json::parse(line, nullptr, false);
    if (!r.is_object()) continue;
    if (r.value("method", "") == "session.create") ++n;
    if (n == start) out.push_back(r);
  }
  return out;
}

// A whole run against the fake engine process in the real window: two files
// dropped onto their zones and read, the user's choice of another sheet, an
// engine that dies and is started again by its supervisor, the banner, and
// the rebuild that reads both files again in the new engine and re-applies
// the user's sheet.
TEST(PageEndToEnd, RunAreaRebuildsTheSessionAfterAnEngineRestart) {
  testing::TempDir home;
  testing::TempDir bin;
  const std::filesystem::path program = bin / "talmira-automation";
  place_program(std::getenv("TALMIRA_AUTOMATION_BIN"), program);
  place_program(std::getenv("TALMIRA_FAKE_ENGINE"), bin / "ledra-engine");
  const std::filesystem::path record = home / "requests.log", starts = home / "starts.log";
  const std::filesystem::path scenario = home / "scenario.txt";
  testing::write_file(scenario,
                      "startlog " + starts.string() + "\n" +  //
                          "record " + record.string() + "\n" +
                          "ready\n"
                          "on session.create reply {\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\":{\"session_id\":\"s-$ID\"}}\n"
                          "on files.inspect reply " + inspection_record("Стоматология") + "\n" +
                          "on files.set_mapping reply " + inspection_record("Косметология") + "\n" +
                          "on files.remove reply {\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\":{}}\n"
                          "on session.close reply {\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\":{}}\n"
                          "on preview.calculation crash 3\n");
  auto env = page_env(home);
  env["FAKE_ENGINE_SCENARIO"] = scenario.string();
  Session s(program, env);
  ASSERT_NO_FATAL_FAILURE(enter_without_sign_in(s));
  ASSERT_NO_FATAL_FAILURE(start_run(s, "prices"));

  XdndSource dnd;
  ASSERT_NO_FATAL_FAILURE(drop_prices_and_cards(s, dnd, home.path()));
  const std::string prices = (home / "Изменение цен.xlsx").string(), cards = (home / "Техкарты.xlsx").string();

  // The user picks the other sheet of the techcards file.
  const char* cards_sheet = "const sec = document.querySelector('section[aria-label=\"Техкарты.xlsx\"]');"
                            "const sel = sec && sec.querySelector('select');";
  ASSERT_TRUE(s.wait_until(std::string(cards_sheet) + "return !!sel && !sel.disabled && sel.value === 'Стоматология';", 20s))
      << s.script("return document.body.innerText;").dump();
  json option = s.command("POST", "/element",
                          json{{"using", "css selector"},
                               {"value", "section[aria-label=\"Техкарты.xlsx\"] select option[value=\"Косметология\"]"}});
  ASSERT_TRUE(option.contains(kElementKey)) << option.dump();
  s.command("POST", "/element/" + option[kElementKey].get<std::string>() + "/click", json::object());
  ASSERT_TRUE(s.wait_until(std::string(cards_sheet) + "return !!sel && !sel.disabled && sel.value === 'Косметология';", 20s))
      << s.script("return document.body.innerText;").dump();

  // The engine dies on a request; its supervisor starts it again and the
  // page learns that the session is gone.
  s.script("window.__TALMIRA_IPC__.invoke('engine_call', {method: 'preview.calculation', params: {}, request_id: null})"
           ".catch(() => undefined);");
  const char* banner_shown =
      "return [...document.querySelectorAll('[role=alert]')].some(n => n.textContent.includes('Обработка была прервана'));";
  ASSERT_TRUE(s.wait_until(banner_shown, 30s)) << s.script("return document.body.innerText;").dump();
  save_screenshot(s, "run-session-lost.png");
  // Rebuild once the new engine is up.
  ASSERT_TRUE(engine_ready(s, 30s));
  click_button(s, "Прочитать файлы заново");
  const char* rebuilt =
      "const b = [...document.querySelectorAll('#main button')].find(x => x.textContent.includes('Прочитать файлы заново'));"
      "const sec = document.querySelector('section[aria-label=\"Техкарты.xlsx\"]');"
      "const sel = sec && sec.querySelector('select');"
      "return !b && !!sel && !sel.disabled && sel.value === 'Косметология'"
      " && !!document.querySelector('section[aria-label=\"Изменение цен.xlsx\"]');";
  ASSERT_TRUE(s.wait_until(rebuilt, 30s)) << s.script("return document.body.innerText;").dump();
  EXPECT_EQ(s.script(banner_shown), json(false));
  save_screenshot(s, "run-rebuilt.png");

  // The second engine got a new session, both files read again one after the
  // other, and the user's sheet set on the techcards file only.
  std::vector<json> second = requests_of(record, 2);
  std::vector<std::string> methods;
  for (const json& r : second) methods.push_back(r.value("method", ""));
  ASSERT_EQ(methods, (std::vector<std::string>{"session.create", "files.inspect", "files.inspect", "files.set_mapping"}))
      << json(methods).dump();
  EXPECT_EQ(second[1]["params"]["path"], json(prices));
  EXPECT_EQ(second[2]["params"]["path"], json(cards));
  EXPECT_EQ(second[3]["params"]["sheet"], json("Косметология"));
  EXPECT_EQ(second[3]["params"]["file_id"].get<std::string>(), "f-" + second[2]["id"].get<std::string>());
  EXPECT_EQ(second[3]["params"]["session_id"].get<std::string>(), "s-" + second[0]["id"].get<std::string>());
}

// Three card files dropped at once; the engine dies while the first is read
// and the other two wait their turn. Nothing more goes to the lost session,
// no file is shown as failed, and the rebuild reads all three in the new
// engine, staying on the files step.
TEST(PageEndToEnd, FilesWaitingToBeReadSurviveAnEngineRestart) {
  testing::TempDir home;
  testing::TempDir bin;
  const std::filesystem::path program = bin / "talmira-automation";
  place_program(std::getenv("TALMIRA_AUTOMATION_BIN"), program);
  place_program(std::getenv("TALMIRA_FAKE_ENGINE"), bin / "ledra-engine");
  const std::filesystem::path record = home / "requests.log", starts = home / "starts.log";
  const std::filesystem::path scenario = home / "scenario.txt";
  testing::write_file(scenario,
                      "startlog " + starts.string() + "\n" +  //
                          "record " + record.string() + "\n" +
                          "ready\n"
                          "on session.create reply {\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\":{\"session_id\":\"s-$ID\"}}\n"
                          "on files.inspect reply " + inspection_record("Стоматология") + "\n" +
                          "on files.remove reply {\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\":{}}\n"
                          "on session.close reply {\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\":{}}\n"
                          "on preview.calculation crash 3\n"
                          // The first engine keeps the first read waiting until it dies.
                          "on_start 1 files.inspect hold\n");
  auto env = page_env(home);
  env["FAKE_ENGINE_SCENARIO"] = scenario.string();
  Session s(program, env);
  ASSERT_NO_FATAL_FAILURE(enter_without_sign_in(s));
  ASSERT_NO_FATAL_FAILURE(start_run(s, "techcards"));

  std::vector<std::string> cards;
  for (const char* name : {"Стоматология.xlsx", "Косметология.xlsx", "Хирургия.xlsx"}) {
    cards.push_back((home / name).string());
    testing::write_file(cards.back(), "t");
  }
  XdndSource dnd;
  ASSERT_TRUE(dnd.ok());
  ASSERT_TRUE(dnd.find_target("Тальмира"));
  ASSERT_NO_FATAL_FAILURE(drop_on_zone(s, dnd, cards, "techcards"));
  const char* lines = "const ls = [...document.querySelectorAll('[data-dropzone=\"techcards\"] li')];";
  ASSERT_TRUE(s.wait_until(std::string(lines) + "return ls.length === 3;", 20s))
      << s.script("return document.body.innerText;").dump();

  // The first read has reached the engine before it is made to die.
  auto first_read_held = [&] {
    for (const json& r : requests_of(record, 1))
      if (r.value("method", "") == "files.inspect") return true;
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!first_read_held() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(first_read_held());
  s.script("window.__TALMIRA_IPC__.invoke('engine_call', {method: 'preview.calculation', params: {}, request_id: null})"
           ".catch(() => undefined);");
  const char* banner_shown =
      "return [...document.querySelectorAll('[role=alert]')].some(n => n.textContent.includes('Обработка была прервана'));";
  ASSERT_TRUE(s.wait_until(banner_shown, 30s)) << s.script("return document.body.innerText;").dump();
  ASSERT_TRUE(engine_ready(s, 30s));
  // All three lines are still there, none of them failed.
  EXPECT_EQ(s.script(std::string(lines) + "return [ls.length, document.querySelectorAll('[data-dropzone=\"techcards\"] [role=alert]').length];"),
            json::array({3, 0}));
  save_screenshot(s, "run-files-session-lost.png");

  click_button(s, "Прочитать файлы заново");
  const char* all_ready = "const ls = [...document.querySelectorAll('[data-dropzone=\"techcards\"] li')];"
                          "return ls.length === 3 && ls.every(l => l.textContent.includes('XLSX'))"
                          " && !document.querySelector('[data-dropzone=\"techcards\"] [role=alert]');";
  ASSERT_TRUE(s.wait_until(all_ready, 30s)) << s.script("return document.body.innerText;").dump();
  EXPECT_EQ(s.script(banner_shown), json(false));
  EXPECT_EQ(s.script("return document.querySelector('#main h1').textContent;"), json("Файлы для пересчёта"));
  save_screenshot(s, "run-files-read-again.png");

  // The lost engine got only the first read; the second a new session and
  // every file, in the order they were dropped.
  std::vector<std::string> first_methods;
  for (const json& r : requests_of(record, 1)) first_methods.push_back(r.value("method", ""));
  EXPECT_EQ(std::count(first_methods.begin(), first_methods.end(), "files.inspect"), 1) << json(first_methods).dump();
  std::vector<json> second = requests_of(record, 2);
  std::vector<std::string> methods;
  for (const json& r : second) methods.push_back(r.value("method", ""));
  ASSERT_EQ(methods, (std::vector<std::string>{"session.create", "files.inspect", "files.inspect", "files.inspect"}))
      << json(methods).dump();
  for (std::size_t i = 0; i < cards.size(); ++i) {
    EXPECT_EQ(second[i + 1]["params"]["path"], json(cards[i]));
    EXPECT_EQ(second[i + 1]["params"]["session_id"].get<std::string>(), "s-" + second[0]["id"].get<std::string>());
  }
}

}  // namespace
}  // namespace talmira::e2e
