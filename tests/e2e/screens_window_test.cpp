// The account and settings screens of the real front end in the real window,
// against the real core and the local HTTPS test service (see
// window_program.h). The page is driven the way a user does it: fields
// typed into, buttons pressed, and every step waits for what the page
// shows. Pictures go to E2E_OUT.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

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
using namespace std::chrono_literals;

using namespace e2e;

// Registration, then the 6-digit code from the e-mail typed with blanks and
// a hyphen: the service confirms the address and signs the user in, the
// page leaves the sign-in screen and the core holds the session.
TEST(ScreensWindow, RegistersAndSignsInWithTheCode) {
  testing::TempDir home;
  testing::TestService service;
  testing::AccountRoutes routes(service);
  routes.set_code("vera@clinic.ru", "482913");
  service.tokens().add_account({"vera@clinic.ru", "верный-пароль-1",
                                R"({"id":"v1","email":"vera@clinic.ru","full_name":"Вера","email_verified":true})",
                                R"({"id":"7","name":"Клиника «Улыбка»"})"});
  auto store = std::make_shared<testing::FakeCredentialStore>();

  run_program(home.path(), service, store, [&](WebKitWebView* view, GtkWindow*, StateRegistry&) {
    ASSERT_TRUE(until_page(view, "__t.button('Регистрация')")) << page(view, "return __t.text();");
    save_view(view, "signin-login.png");
    ASSERT_TRUE(until_page(view, "__t.press('Регистрация')"));
    ASSERT_TRUE(until_page(view, "__t.field('[id$=\"-org\"]')"));
    ASSERT_EQ(page(view, "return __t.type('[id$=\"-email\"]', ' vera@clinic.ru ') && "
                         "__t.type('[id$=\"-password\"]', 'верный-пароль-1') && "
                         "__t.type('[id$=\"-org\"]', 'Клиника «Улыбка»') && __t.type('[id$=\"-name\"]', 'Вера');"),
              json(true));
    save_view(view, "signin-register.png");
    ASSERT_TRUE(until_page(view, "__t.press('Создать аккаунт')"));

    // The code screen names the address the code went to.
    ASSERT_TRUE(until_page(view, "__t.field('input[autocomplete=\"one-time-code\"]')"))
        << page(view, "return __t.text();");
    EXPECT_EQ(page(view, "return __t.text().includes('vera@clinic.ru');"), json(true));
    auto reg = service.requests_to("/v1/auth/register");
    ASSERT_EQ(reg.size(), 1u);
    json sent = json::parse(reg[0].body, nullptr, false);
    EXPECT_EQ(sent["email"], "vera@clinic.ru") << reg[0].body;
    EXPECT_EQ(sent["organization_name"], "Клиника «Улыбка»") << reg[0].body;

    // A wrong code: the service's Russian message, still on the code screen.
    ASSERT_EQ(page(view, "return __t.type('input[autocomplete=\"one-time-code\"]', '111111');"), json(true));
    ASSERT_TRUE(until_page(view, "__t.press('Подтвердить')"));
    ASSERT_TRUE(until_page(view, "__t.text().includes('Неверный код подтверждения.')"))
        << page(view, "return __t.text();");
    save_view(view, "signin-code-wrong.png");

    // The right one, typed as "482 913" and "48-29-13" would be.
    ASSERT_EQ(page(view, "return __t.type('input[autocomplete=\"one-time-code\"]', '48 2-913');"), json(true));
    EXPECT_EQ(page(view, "return document.querySelector('input[autocomplete=\"one-time-code\"]').value;"),
              json("482913"));
    save_view(view, "signin-code.png");
    ASSERT_TRUE(until_page(view, "__t.press('Подтвердить')"));
    ASSERT_TRUE(until_page(view, "!__t.field('input[autocomplete=\"one-time-code\"]') && !__t.button('Войти')"))
        << page(view, "return __t.text();");
    auto verify = service.requests_to("/v1/auth/verify-email");
    ASSERT_EQ(verify.size(), 2u);
    EXPECT_EQ(json::parse(verify[1].body, nullptr, false)["code"], "482913") << verify[1].body;

    json status = invoke(view, "auth_status", json::object());
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    EXPECT_EQ(status["ok"]["logged_in"], true) << status.dump();
    EXPECT_EQ(status["ok"]["user"]["email"], "vera@clinic.ru") << status.dump();
    EXPECT_GE(store->size(), 1u);  // the session is kept in the credential store
    save_view(view, "signin-done.png");
  });
}

// The settings screen in two runs of the program over one HOME: the first
// chooses local work, types the threshold with a decimal comma (after a
// refused one), turns the AI off and chooses the output folder; the second, started afresh, opens
// straight into the program and shows what was saved.
void settings_phase(const fs::path& home, const std::string& phase) {
  testing::TestService service;
  testing::AccountRoutes routes(service);
  auto store = std::make_shared<testing::FakeCredentialStore>();
  const fs::path out_dir = home / "Результаты пересчётов";
  fs::create_directories(out_dir);
  run_program(home, service, store, [&](WebKitWebView* view, GtkWindow*, StateRegistry&) {
    const std::string threshold = "__t.field('input[inputmode=\"decimal\"]')";
    auto enter = [&](const std::string& text) {
      ASSERT_EQ(page(view, "const ok = __t.type('input[inputmode=\"decimal\"]', " + json(text).dump() +
                               "); if (ok) " + threshold +
                               ".dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); "
                               "return ok;"),
                json(true));
    };
    if (phase == "first") {
      ASSERT_TRUE(until_page(view, "__t.press('Работать без входа')")) << page(view, "return __t.text();");
      ASSERT_TRUE(until_page(view, "__t.press('Продолжить без входа')")) << page(view, "return __t.text();");
      ASSERT_TRUE(until_page(view, "__t.press('Настройки')")) << page(view, "return __t.text();");
      ASSERT_TRUE(until_page(view, threshold)) << page(view, "return __t.text();");
      EXPECT_EQ(page(view, "return " + threshold + ".value;"), json("5,0"));

      enter("0");
      ASSERT_TRUE(until_page(view, "__t.text().includes('Введите число больше 0 и не больше 100.')"));
      save_view(view, "settings-refused.png");
      enter("7,5");
      ASSERT_TRUE(until_page(view, "__t.text().includes('Порог сохранён.')")) << page(view, "return __t.text();");
      ASSERT_TRUE(until_page(view, "document.querySelector('[role=switch]')"));
      EXPECT_EQ(page(view, "return document.querySelector('[role=switch]').getAttribute('aria-checked');"),
                json("true"));
      ASSERT_EQ(page(view, "document.querySelector('[role=switch]').click(); return true;"), json(true));
      ASSERT_TRUE(
          until_page(view, "document.querySelector('[role=switch]').getAttribute('aria-checked') === 'false'"));
      // The output folder through the folder dialog, shown on the screen.
      ASSERT_TRUE(until_page(view, "__t.press('Изменить')"));
      choose_folder(out_dir);
      ASSERT_TRUE(until_page(view, "__t.text().includes(" + json(out_dir.string()).dump() + ") && __t.button('По умолчанию')"))
          << page(view, "return __t.text();");
      json saved = invoke(view, "settings_get", json::object());
      ASSERT_TRUE(saved.contains("ok")) << saved.dump();
      EXPECT_EQ(saved["ok"]["output_dir"], out_dir.string()) << saved.dump();
      EXPECT_EQ(page(view, "return document.querySelector('[role=switch]').getAttribute('aria-checked');"),
                json("false"));
      EXPECT_EQ(saved["ok"]["threshold_pct"], 7.5) << saved.dump();
      EXPECT_EQ(saved["ok"]["use_ai"], false) << saved.dump();
      EXPECT_EQ(saved["ok"]["skip_auth"], true) << saved.dump();
      save_view(view, "settings-saved.png");
    } else {
      // No sign-in screen: the choice of local work was kept too.
      ASSERT_TRUE(until_page(view, "__t.press('Настройки')")) << page(view, "return __t.text();");
      ASSERT_TRUE(until_page(view, threshold));
      EXPECT_EQ(page(view, "return " + threshold + ".value;"), json("7,5"));
      EXPECT_EQ(page(view, "return document.querySelector('[role=switch]').getAttribute('aria-checked');"),
                json("false"));
      json saved = invoke(view, "settings_get", json::object());
      EXPECT_EQ(saved["ok"]["threshold_pct"], 7.5) << saved.dump();
      EXPECT_EQ(saved["ok"]["use_ai"], false) << saved.dump();
      EXPECT_EQ(saved["ok"]["output_dir"], out_dir.string()) << saved.dump();
      EXPECT_EQ(page(view, "return __t.text().includes(" + json(out_dir.string()).dump() + ");"), json(true));
      save_view(view, "settings-after-restart.png");
    }
  });
}

// Feedback from a user who works without signing in: a category, the text
// and the picture of the window, sent; the service gets the parts and the
// page shows the report's number.
void feedback_phase(const fs::path& home) {
  testing::TestService service;
  testing::AccountRoutes routes(service);
  testing::add_upload_routes(service);
  auto store = std::make_shared<testing::FakeCredentialStore>();
  run_program(home, service, store, [&](WebKitWebView* view, GtkWindow*, StateRegistry&) {
    ASSERT_TRUE(until_page(view, "__t.press('Работать без входа')")) << page(view, "return __t.text();");
    ASSERT_TRUE(until_page(view, "__t.press('Продолжить без входа')")) << page(view, "return __t.text();");
    ASSERT_TRUE(until_page(view, "__t.press('Обратная связь')")) << page(view, "return __t.text();");
    ASSERT_TRUE(until_page(view, "__t.field('#feedback-message')")) << page(view, "return __t.text();");
    ASSERT_EQ(page(view, "document.querySelector('input[name=feedback-category][value=bug]').click(); "
                         "return __t.type('#feedback-message', 'Не считается цена набора «Осмотр»');"),
              json(true));
    ASSERT_TRUE(until_page(view, "__t.press('Приложить снимок окна программы')"));
    ASSERT_TRUE(until_page(view, "__t.button('Убрать снимок')", 60s)) << page(view, "return __t.text();");
    save_view(view, "feedback-filled.png");
    ASSERT_TRUE(until_page(view, "__t.press('Отправить')"));
    ASSERT_TRUE(until_page(view, "__t.text().includes('Номер обращения')", 60s)) << page(view, "return __t.text();");
    EXPECT_EQ(page(view, "return __t.text().includes('fb-1');"), json(true)) << page(view, "return __t.text();");
    save_view(view, "feedback-sent.png");

    auto sent = service.requests_to("/v1/feedback");
    ASSERT_EQ(sent.size(), 1u);
    std::map<std::string, testing::LoggedPart> parts;
    for (const auto& p : sent[0].parts) parts[p.name] = p;
    EXPECT_EQ(parts["category"].content, "bug");
    EXPECT_EQ(parts["message"].content, "Не считается цена набора «Осмотр»");
    EXPECT_FALSE(parts["client_feedback_id"].content.empty());
    ASSERT_TRUE(parts.count("screenshot"));
    const testing::LoggedPart& shot = parts["screenshot"];
    EXPECT_EQ(shot.file_name, "screenshot.png");
    EXPECT_EQ(shot.content_type, "image/png");
    // A PNG of the page's size (its header holds width and height).
    ASSERT_GT(shot.content.size(), 24u);
    if (const char* out = std::getenv("E2E_OUT")) testing::write_file(fs::path(out) / "feedback-window-picture.png", shot.content);
    EXPECT_EQ(shot.content.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto be32 = [&](std::size_t at) {
      auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(shot.content[at + i])); };
      return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    };
    json size = page(view, "return [window.innerWidth, window.innerHeight, window.devicePixelRatio];");
    EXPECT_EQ(be32(16), static_cast<std::uint32_t>(size[0].get<double>() * size[2].get<double>())) << size.dump();
    EXPECT_EQ(be32(20), static_cast<std::uint32_t>(size[1].get<double>() * size[2].get<double>())) << size.dump();
  });
}

// One run of the program in a child process of this test program.
int run_child(const fs::path& home, const std::string& phase) {
  return e2e::run_child(home, phase, "ScreensWindowPhase.*");
}

TEST(ScreensWindowPhase, Settings) {
  const char* home = std::getenv("SCREENS_HOME");
  const char* phase = std::getenv("SCREENS_PHASE");
  if (home == nullptr || phase == nullptr) GTEST_SKIP() << "run by SettingsKeptAcrossARestart";
  if (std::string(phase) == "feedback")
    feedback_phase(home);
  else
    settings_phase(home, phase);
}

TEST(ScreensWindow, SettingsKeptAcrossARestart) {
  testing::TempDir home;
  ASSERT_EQ(run_child(home.path(), "first"), 0);
  EXPECT_EQ(run_child(home.path(), "second"), 0);
}

TEST(ScreensWindow, FeedbackReachesTheServiceWithItsParts) {
  testing::TempDir home;
  EXPECT_EQ(run_child(home.path(), "feedback"), 0);
}

}  // namespace
}  // namespace talmira
