// Files on both roads into the program, in the real window: dropped onto it
// from outside and chosen in the file dialog, with a name in UTF-8 and one
// in CP1251 (an old archive unpacked here), whose bytes are no UTF-8. The
// page receives each path as text, U+FFFD in place of each byte that is no
// UTF-8, and that text is what was granted: the engine is asked to inspect
// it on either road.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "app/lib.h"
#include "e2e/window_program.h"
#include "e2e/xdnd_source.h"
#include "engine/sidecar.h"
#include "fixtures/test_service.h"
#include "support/fake_credential_store.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using e2e::page;
using e2e::pump_until;

void place_program(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to);
}

// Drops `path` onto the middle of the window from outside. The drag source
// waits for the window's answers, so it runs on a thread of its own while
// this thread keeps the window's main loop going.
void drop(WebKitWebView* view, e2e::XdndSource& dnd, const fs::path& path) {
  json size = page(view, "return {w: window.innerWidth, h: window.innerHeight};");
  auto [wx, wy] = dnd.target_origin();
  const int x = wx + size["w"].get<int>() / 2, y = wy + size["h"].get<int>() / 2;
  auto done = std::async(std::launch::async, [&] {
    return dnd.enter({path.string()}, x, y) && dnd.move(x + 1, y + 1) && dnd.drop();
  });
  ASSERT_TRUE(pump_until([&] { return done.wait_for(0s) == std::future_status::ready; }, 30s));
  ASSERT_TRUE(done.get()) << "the window did not take the drop";
}

// The page asks the engine to inspect the file it was given.
json inspect(WebKitWebView* view, const std::string& path) {
  return e2e::invoke(view, "engine_call",
                     {{"method", "files.inspect"},
                      {"params", {{"session_id", "s1"}, {"path", path}, {"role", "prices"}}},
                      {"request_id", "inspect-1"}});
}

TEST(FileNamesWindow, DroppedAndChosenNamesAreInspectedAlike) {
  testing::TempDir home;
  testing::TempDir bin;
  place_program(std::getenv("TALMIRA_FAKE_ENGINE"), bin / kEngineProgramName);
  // The engine answers an inspection with the params it was given.
  testing::write_file(home / "scenario.txt", "ready\non files.inspect params\n");
  setenv("FAKE_ENGINE_SCENARIO", (home / "scenario.txt").c_str(), 1);

  const std::string kReplacement = "\xEF\xBF\xBD";
  struct Case {
    const char* label;
    fs::path file;
    std::string text;  // the path as the page receives it
  };
  const Case cases[] = {
      {"UTF-8", home / "Цены ноябрь.xlsx", (home / "Цены ноябрь.xlsx").string()},
      // "Цены" in CP1251: four bytes, none of them starting valid UTF-8.
      {"CP1251", home / "\xD6\xE5\xED\xFB.xlsx",
       (home.path() / "").string() + kReplacement + kReplacement + kReplacement + kReplacement + ".xlsx"},
  };
  for (const Case& c : cases) testing::write_file(c.file, "prices");

  testing::TestService service;
  e2e::ProgramOptions options;
  options.engine_program_dir = bin.path();
  options.main_window_events = true;
  e2e::run_program(home.path(), service, std::make_shared<testing::FakeCredentialStore>(),
                   [&](WebKitWebView* view, GtkWindow*, StateRegistry&) {
    page(view,
         "window.__drops = [];"
         "const d = window.__TALMIRA_IPC__.transformCallback(r => {"
         "  if (r.payload.type === 'drop') window.__drops.push(r.payload.paths); });"
         "await window.__TALMIRA_IPC__.invoke('plugin:event|listen', {event: 'files://drag', target: {kind: 'Any'}, "
         "handler: d}); return null;");
    e2e::XdndSource dnd;
    ASSERT_TRUE(dnd.ok());
    auto found = std::async(std::launch::async, [&] { return dnd.find_target("Тальмира"); });
    pump_until([&] { return found.wait_for(0s) == std::future_status::ready; }, 10s);
    ASSERT_TRUE(found.get()) << "no window to drop onto";

    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.label);

      // Dropped onto the window.
      ASSERT_NO_FATAL_FAILURE(drop(view, dnd, c.file));
      const std::string count = std::to_string(i + 1);
      ASSERT_TRUE(pump_until([&] { return page(view, "return window.__drops.length >= " + count + ";") == json(true); }))
          << "no drop event";
      json dropped = page(view, "return window.__drops[" + std::to_string(i) + "];");
      ASSERT_EQ(dropped, json::array({c.text}));
      json from_drop = inspect(view, c.text);
      ASSERT_TRUE(from_drop.contains("ok")) << from_drop.dump();
      EXPECT_EQ(from_drop["ok"]["path"], c.text);

      // Chosen in the file dialog.
      page(view,
           "window.__picked = window.__TALMIRA_IPC__.invoke('pick_files', {role: 'prices'})"
           ".then(v => ({ok: v}), e => ({err: e})); return null;");
      ASSERT_NO_FATAL_FAILURE(e2e::choose_folder(c.file));  // the same steps choose a file
      json picked = page(view, "return await window.__picked;");
      ASSERT_TRUE(picked.contains("ok")) << picked.dump();
      ASSERT_EQ(picked["ok"].size(), 1u) << picked.dump();
      EXPECT_EQ(picked["ok"][0]["path"], c.text);
      json from_dialog = inspect(view, picked["ok"][0]["path"].get<std::string>());
      ASSERT_TRUE(from_dialog.contains("ok")) << from_dialog.dump();
      EXPECT_EQ(from_dialog["ok"]["path"], c.text);
    }
  }, options);
}

}  // namespace
}  // namespace talmira
