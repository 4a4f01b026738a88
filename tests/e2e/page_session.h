// What the WebDriver window tests of the page share: the test's own home
// for the program, clicks and keys, pictures of the window, and placing a
// program into the test's folder.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/webdriver.h"
#include "e2e/xdnd_source.h"
#include "support/temp_dir.h"

namespace talmira::e2e {

// The WebDriver member that names an element in a reply.
inline constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// HOME and the XDG folders of a program started by the test, all inside `home`.
std::map<std::string, std::string> page_env(const testing::TempDir& home);

// Clicks the button whose text contains `text`, through WebDriver (a real
// pointer click on the element's centre, not a script click).
void click_button(Session& s, const std::string& text);

// Presses and releases one key through WebDriver's key actions.
void press_key(Session& s, const std::string& key);

// The bytes of a Base64 text as WebDriver sends pictures; empty when it is
// not a text.
std::string decode_base64(const nlohmann::json& text);

// Saves a picture of the window, through WebDriver, under E2E_OUT, after two
// animation frames so it shows what the page has just rendered.
void save_screenshot(Session& s, const std::string& name);

// The shell is up: its side panel and its sections.
inline constexpr const char* kShellShown =
    "return !!document.querySelector('aside[aria-label=\"Боковая панель\"]')"
    " && !!document.querySelector('nav[aria-label=\"Разделы\"]');";

// From the page's first screen into the shell without signing in ("Работать
// без входа", then "Продолжить без входа"). Use under ASSERT_NO_FATAL_FAILURE.
void enter_without_sign_in(Session& s);

// "Начать пересчёт", then waits until the drop zone `role` can be chosen
// from: the run's session is open. Use under ASSERT_NO_FATAL_FAILURE.
void start_run(Session& s, const std::string& role);

// Drags `paths` from outside onto the middle of the drop zone `role` and
// drops them there; `dnd` has found the program's window.
void drop_on_zone(Session& s, XdndSource& dnd, const std::vector<std::string>& paths, const std::string& role);

// The fake engine's answer to files.inspect of a price list ("$ID" stands
// for the request's id): `rows` materials on one sheet, `changed` of them
// changed, touching `calculations` calculations of `components` components.
std::string price_inspection_record(int rows, int changed, int calculations, int components);

// Script text: the table shown (`table`) and the box that scrolls it
// (`box`: the step's area, or the whole run area in a short window), found
// as the page finds it.
inline constexpr const char* kTableBox = R"(
  const table = document.querySelector('#main table[aria-rowcount]');
  let box = table.parentElement;
  while (box && !/auto|scroll/.test(getComputedStyle(box).overflowY)) box = box.parentElement;
)";

// Script text: true once «Запустить анализ» can be pressed.
inline constexpr const char* kAnalysisCanStart =
    "const b = [...document.querySelectorAll('#main button')].find(x => x.textContent.includes('Запустить анализ'));"
    "return !!b && !b.disabled;";

// Writes a prices file and a techcards file into `home`, drags them onto
// their drop zones, and goes on to the structure check once it can be
// chosen; `dnd` is opened and finds the program's window here. Use under
// ASSERT_NO_FATAL_FAILURE.
void drop_prices_and_cards(Session& s, XdndSource& dnd, const std::filesystem::path& home);

// Puts a program into a folder of the test's own: a hard link where the
// file system allows one (the sanitized program is large), else a copy.
void place_program(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace talmira::e2e
