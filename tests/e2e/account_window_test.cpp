// The code entry, the offline banner beside the assistant and the feedback
// dialog closed while the microphone is asked for, in the real window
// against the real core and the local HTTPS test service (see
// window_program.h). Pastes go through the system clipboard and the web
// view's own paste command. Each scenario runs in a child process of this
// test program; pictures go to E2E_OUT.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "e2e/window_program.h"
#include "fixtures/account_routes.h"
#include "fixtures/test_service.h"
#include "fixtures/upload_routes.h"
#include "support/fake_credential_store.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace e2e;

const char* kCodeField = "input[autocomplete=\"one-time-code\"]";

// Puts `text` on the clipboard and pastes it into the focused field with the
// web view's paste command, as Ctrl+V does.
void paste(WebKitWebView* view, const std::string& text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
  webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
}

std::string code_value(WebKitWebView* view) {
  json v = page(view, std::string("const f = document.querySelector('") + kCodeField + "'); return f ? f.value : null;");
  return v.is_string() ? v.get<std::string>() : "<none>";
}

// Registration, then the code pasted with a space on the code screen; then,
// for a user whose address is unconfirmed, the code pasted with a hyphen in
// the confirmation dialog, which has the focus in its field when it opens.
void paste_phase(const fs::path& home) {
  testing::TestService service;
  testing::AccountRoutes routes(service);
  routes.set_code("vera@clinic.ru", "482913");
  service.tokens().add_account({"vera@clinic.ru", "верный-пароль-1",
                                R"({"id":"v1","email":"vera@clinic.ru","full_name":"Вера","email_verified":true})",
                                R"({"id":"7","name":"Клиника «Улыбка»"})"});
  routes.set_code("nina@clinic.ru", "305117");
  service.tokens().add_account({"nina@clinic.ru", "пароль-нины-2",
                                R"({"id":"n1","email":"nina@clinic.ru","full_name":"Нина","email_verified":false})",
                                R"({"id":"8","name":"Стоматология «Дента»"})"});
  auto store = std::make_shared<testing::FakeCredentialStore>();
  run_program(home, service, store, [&](WebKitWebView* view, GtkWindow*, StateRegistry&) {
    // The code screen after registration.
    ASSERT_TRUE(until_page(view, "__t.press('Регистрация')")) << page_text(view);
    ASSERT_TRUE(until_page(view, "__t.field('[id$=\"-org\"]')"));
    ASSERT_EQ(page(view, "return __t.type('[id$=\"-email\"]', 'vera@clinic.ru') && "
                         "__t.type('[id$=\"-password\"]', 'верный-пароль-1') && "
                         "__t.type('[id$=\"-org\"]', 'Клиника «Улыбка»');"),
              json(true));
    ASSERT_TRUE(until_page(view, "__t.press('Создать аккаунт')"));
    ASSERT_TRUE(until_page(view, std::string("__t.field('") + kCodeField + "')")) << page_text(view);
    ASSERT_TRUE(until_page(view, std::string("document.activeElement === document.querySelector('") + kCodeField + "')"))
        << page(view, "return document.activeElement.outerHTML;");
    paste(view, "482 913");
    ASSERT_TRUE(pump_until([&] { return code_value(view) == "482913"; })) << code_value(view);
    EXPECT_EQ(page(view, "return __t.button('Подтвердить').disabled;"), json(false));
    save_view(view, "account-code-pasted.png");
    ASSERT_TRUE(until_page(view, "__t.press('Подтвердить')"));
    ASSERT_TRUE(until_page(view, "__t.button('История')")) << page_text(view);
    auto verify = service.requests_to("/v1/auth/verify-email");
    ASSERT_EQ(verify.size(), 1u);
    EXPECT_EQ(json::parse(verify[0].body, nullptr, false)["code"], "482913") << verify[0].body;

    // Signed out, then in as the user who has not confirmed the address.
    ASSERT_TRUE(until_page(view, "__t.press('Настройки')"));
    ASSERT_TRUE(until_page(view, "__t.press('Выйти из аккаунта')")) << page_text(view);
    ASSERT_TRUE(until_page(view, "__t.field('[id$=\"-password\"]')")) << page_text(view);
    ASSERT_EQ(page(view, "return __t.type('[id$=\"-email\"]', 'nina@clinic.ru') && __t.type('[id$=\"-password\"]', 'пароль-нины-2');"),
              json(true));
    ASSERT_TRUE(until_page(view, "__t.press('Войти')"));
    const std::string dialog = "[...document.querySelectorAll('dialog[open]')].find((d) => d.textContent.includes('Подтвердить позже'))";
    ASSERT_TRUE(until_page(view, dialog)) << page_text(view);
    ASSERT_TRUE(until_page(view, "(" + dialog + ").contains(document.activeElement) && document.activeElement.matches('" +
                                     kCodeField + "')"))
        << page(view, "return document.activeElement.outerHTML;");
    paste(view, "305-117");
    ASSERT_TRUE(pump_until([&] { return code_value(view) == "305117"; })) << code_value(view);
    EXPECT_EQ(page(view, "return __t.button('Подтвердить').disabled;"), json(false));
    save_view(view, "account-verify-dialog-pasted.png");
    ASSERT_TRUE(until_page(view, "__t.press('Подтвердить')"));
    ASSERT_TRUE(until_page(view, "!(" + dialog + ") && __t.text().includes('E-mail подтверждён.')")) << page_text(view);
  });
}

// The offline banner beside the floating assistant in the two smallest
// windows, with the engine's banner above the step too (the program runs
// without its engine here): «Проверить связь» clear of the panel, and the
// banner short enough that the step below still starts on the screen; in
// the smallest window zoomed to 150 %, where the panel starts under the
// banners, the same, with the panel's controls on the screen. Its height
// is printed beside the one at 1280 px, where the assistant sits beside the
// main area.
constexpr const char* kOfflineBanner =
    "const banner = [...document.querySelectorAll('#main [role=status]')].find((x) => x.textContent.includes('Нет связи с сервером.'));";

// Every banner above the step, each with its text and its actions clear of
// the open assistant and its text not cut: the banners whose whole text is
// left of the panel's edge or above its top and whose boxes do not
// overflow (by more than the pixel a zoomed page's rounding gives), and
// those that are not.
constexpr const char* kBannersClear = R"(
  const p = document.querySelector('#assistant-panel').getBoundingClientRect();
  const clear = (r) => r.right <= p.left || r.bottom <= p.top;
  const banners = [...document.querySelector('#main').children].filter((e) => e.matches('[role=status], [role=alert]'));
  const out = { clear: [], cut: [] };
  for (const b of banners) {
    const text = document.createRange();
    text.selectNodeContents(b);
    const boxes = [...text.getClientRects()].filter((r) => r.width > 0);
    const buttons = [...b.querySelectorAll('button')].map((x) => x.getBoundingClientRect());
    const over = [b, ...b.querySelectorAll('*')].filter((e) => e.scrollWidth > e.clientWidth + 1 && e.clientWidth !== 0);
    const inside = over.length === 0;
    const why = boxes.length === 0 ? 'no text' : !boxes.every(clear) ? 'text under the panel' :
                !buttons.every((r) => r.width > 0 && clear(r)) ? 'action under the panel' : !inside ? 'overflows: ' + over.map((e) => e.tagName + ' ' + e.scrollWidth + '>' + e.clientWidth).join(', ') : '';
    if (why) out.cut.push(b.textContent.slice(0, 40) + ': ' + why);
    else out.clear.push(b.textContent.slice(0, 40));
  }
  return out;
)";

void pictures_phase(const fs::path& home) {
  testing::TestService service;
  testing::AccountRoutes routes(service);
  auto store = std::make_shared<testing::FakeCredentialStore>();
  run_program(home, service, store, [&](WebKitWebView* view, GtkWindow* window, StateRegistry&) {
    ASSERT_TRUE(until_page(view, "__t.press('Работать без входа')")) << page_text(view);
    ASSERT_TRUE(until_page(view, "__t.press('Продолжить без входа')")) << page_text(view);
    ASSERT_TRUE(until_page(view, "__t.button('История')")) << page_text(view);

    service.stop();
    invoke(view, "net_check", json::object());
    ASSERT_TRUE(until_page(view, "__t.button('Проверить связь')")) << page_text(view);
    ASSERT_TRUE(until_page(view, "__t.press('Помощник')"));
    ASSERT_TRUE(until_page(view, "__t.visible(document.querySelector('#assistant-panel'))"));

    struct Size {
      int width, height;
      double zoom;
      const char* picture;
    };
    std::string heights;
    for (const Size size : {Size{960, 560, 1.0, "account-offline-assistant-960.png"}, Size{1024, 640, 1.0, "account-offline-assistant-1024.png"},
                            Size{960, 560, 1.5, "account-offline-assistant-960-zoomed.png"}, Size{1280, 800, 1.0, nullptr}}) {
      gtk_window_resize(window, size.width, size.height);
      webkit_web_view_set_zoom_level(view, size.zoom);
      const std::string w = std::to_string(static_cast<int>(size.width / size.zoom)), h = std::to_string(static_cast<int>(size.height / size.zoom));
      ASSERT_TRUE(until_page(view, "Math.abs(window.innerWidth - " + w + ") <= 1 && Math.abs(window.innerHeight - " + h + ") <= 1"))
          << page(view, "return [window.innerWidth, window.innerHeight];");
      const std::string at = size.zoom > 1.0 ? w + " (zoomed)" : w;
      // Laid out at the new size: the banner's box no longer changes.
      ASSERT_TRUE(pump_until([&] {
        return page(view, std::string(kOfflineBanner) + " const r = banner.getBoundingClientRect();"
                          " const was = window.__bannerHeight; window.__bannerHeight = r.height; return was === r.height;") == json(true);
      }));
      json laid = page(view, std::string(kOfflineBanner) + R"(
        const b = __t.button('Проверить связь').getBoundingClientRect();
        const p = document.querySelector('#assistant-panel').getBoundingClientRect();
        const heading = document.querySelector('#main h1').getBoundingClientRect();
        const controls = [__t.button('Закрыть помощника'), __t.button('Передать разработчику'), document.querySelector('#assistant-panel textarea')]
          .map((x) => x.getBoundingClientRect());
        return { banner: Math.round(banner.getBoundingClientRect().height), clear: b.width > 0 && (b.right <= p.left || b.bottom <= p.top),
                 heading: heading.top >= 0 && heading.bottom <= window.innerHeight,
                 panel: controls.every((r) => r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight) };)");
      // «Проверить связь» stays clear of the panel, the step's heading and
      // the panel's controls on the screen.
      EXPECT_EQ(laid["clear"], json(true)) << at;
      EXPECT_EQ(laid["heading"], json(true)) << at;
      EXPECT_EQ(laid["panel"], json(true)) << at;
      if (size.width < 1100) {
        // Both banners, each readable whole and with its action clear of the panel.
        ASSERT_TRUE(until_page(view, "__t.text().includes('Модуль обработки файлов не работает.')")) << page_text(view);
        const json banners = page(view, kBannersClear);
        EXPECT_EQ(banners["cut"], json::array()) << at << " " << banners.dump();
        EXPECT_EQ(banners["clear"].size(), 2u) << at << " " << banners.dump();
      }
      heights += " " + at + " px: " + laid["banner"].dump() + " px;";
      if (size.picture != nullptr) save_view(view, size.picture);
    }
    std::cout << "\nFigures: the offline banner's height with the assistant open:" << heights << std::endl;
  });
}

// Stamps what the page's microphone request gave: window.__granted once it
// resolved, with its tracks in window.__tracks.
constexpr const char* kWatchMicrophone = R"JS(
const ask = MediaDevices.prototype.getUserMedia;
window.__granted = false;
window.__tracks = [];
MediaDevices.prototype.getUserMedia = async function (...args) {
  const stream = await ask.apply(this, args);
  window.__tracks = stream.getTracks();
  window.__granted = true;
  return stream;
};
return true;
)JS";

// The feedback dialog closed with Escape while the microphone is being asked
// for: the focus goes back to the sidebar's button, and the microphone the
// system grants afterwards is given back at once; nothing is recorded or
// transcribed.
void microphone_phase(const fs::path& home) {
  testing::TestService service;
  testing::AccountRoutes routes(service);
  testing::add_upload_routes(service);
  auto store = std::make_shared<testing::FakeCredentialStore>();
  std::vector<WebKitPermissionRequest*> held;
  ProgramOptions options;
  options.mock_capture_devices = true;
  options.held_microphone = &held;
  run_program(home, service, store, [&](WebKitWebView* view, GtkWindow* window, StateRegistry&) {
    auto capture = [&] { return webkit_web_view_get_microphone_capture_state(view); };
    ASSERT_TRUE(until_page(view, "__t.press('Работать без входа')")) << page_text(view);
    ASSERT_TRUE(until_page(view, "__t.press('Продолжить без входа')")) << page_text(view);
    ASSERT_TRUE(until_page(view, "__t.button('История')")) << page_text(view);
    ASSERT_EQ(page(view, kWatchMicrophone), json(true));

    const std::string opener = "__t.button('Обратная связь')";
    ASSERT_EQ(page(view, "const b = " + opener + "; if (!b) return false; b.focus(); b.click(); return true;"), json(true));
    ASSERT_TRUE(until_page(view, "__t.field('#feedback-message')")) << page_text(view);
    ASSERT_TRUE(until_page(view, "__t.press('Записать голосовое сообщение')")) << page_text(view);
    ASSERT_TRUE(pump_until([&] { return !held.empty(); })) << "no microphone request came";
    EXPECT_FALSE(page(view, "return window.__granted;") == json(true));
    EXPECT_EQ(capture(), WEBKIT_MEDIA_CAPTURE_STATE_NONE);

    // Escape while the request waits: the dialog closes, the focus is back
    // on the button that opened it.
    key(window, GDK_KEY_Escape);
    ASSERT_TRUE(until_page(view, "![...document.querySelectorAll('dialog')].some((d) => d.open)"))
        << page(view, "return [...document.querySelectorAll('dialog')].map((d) => [d.open, d.innerText]);");
    EXPECT_TRUE(until_page(view, "document.activeElement === " + opener, 10s))
        << page(view, "return document.activeElement ? document.activeElement.outerHTML : null;");

    // Now the system grants it: the page gives the microphone back at once.
    ASSERT_EQ(held.size(), 1u);
    const auto granted = std::chrono::steady_clock::now();
    webkit_permission_request_allow(held[0]);
    g_object_unref(held[0]);
    held.clear();
    ASSERT_TRUE(until_page(view, "window.__granted")) << "the microphone request did not resolve";
    auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - granted).count(); };
    EXPECT_TRUE(until_page(view, "window.__tracks.length > 0 && window.__tracks.every((t) => t.readyState === 'ended')", 10s))
        << page(view, "return window.__tracks.map((t) => t.readyState);");
    const double ended = since();
    // The web view reports the end of a capture a few seconds late (3 s
    // seen); a microphone left on stays on until the recorder's own limit.
    if (pump_until([&] { return capture() == WEBKIT_MEDIA_CAPTURE_STATE_NONE; }, 15s))
      std::printf("microphone tracks ended %.3f s and the capture %.3f s after the grant\n", ended, since());
    else
      ADD_FAILURE() << "the microphone is still " << (capture() == WEBKIT_MEDIA_CAPTURE_STATE_ACTIVE ? "recording" : "held");

    // Opened again, the form is a fresh one with nothing recording.
    ASSERT_TRUE(until_page(view, "__t.press('Обратная связь')"));
    ASSERT_TRUE(until_page(view, "__t.button('Записать голосовое сообщение')")) << page_text(view);
    EXPECT_FALSE(page(view, "return __t.text().includes('Идёт запись');") == json(true)) << page_text(view);
    EXPECT_EQ(capture(), WEBKIT_MEDIA_CAPTURE_STATE_NONE);
    EXPECT_EQ(service.count("/v1/speech/transcribe"), 0u);
  }, options);
  for (auto* req : held) g_object_unref(req);
}

TEST(AccountWindowPhase, Run) {
  const char* home = std::getenv("SCREENS_HOME");
  const char* phase = std::getenv("SCREENS_PHASE");
  if (home == nullptr || phase == nullptr) GTEST_SKIP() << "run by the AccountWindow tests";
  const std::string p = phase;
  if (p == "paste") paste_phase(home);
  else if (p == "pictures") pictures_phase(home);
  else if (p == "microphone") microphone_phase(home);
  else FAIL() << "unknown phase " << p;
}

int run_child(const fs::path& home, const std::string& phase) {
  return e2e::run_child(home, phase, "AccountWindowPhase.*");
}

TEST(AccountWindow, PastedCodesKeepTheirSixDigits) {
  testing::TempDir home;
  EXPECT_EQ(run_child(home.path(), "paste"), 0);
}

TEST(AccountWindow, MicrophoneGrantedAfterTheFeedbackClosedIsGivenBack) {
  testing::TempDir home;
  EXPECT_EQ(run_child(home.path(), "microphone"), 0);
}

TEST(AccountWindow, ChangedScreensPictured) {
  testing::TempDir home;
  EXPECT_EQ(run_child(home.path(), "pictures"), 0);
}

}  // namespace
}  // namespace talmira
