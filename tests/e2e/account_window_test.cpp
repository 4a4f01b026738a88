// The code entry and the offline banner beside the assistant, in the real
// window against the real core and the local HTTPS test service (see
// window_program.h). Pastes go through the system clipboard and the web
// view's own paste command. Each scenario runs in a child process of this
// test program; pictures go to E2E_OUT.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/window_program.h"
#include "fixtures/account_routes.h"
#include "fixtures/test_service.h"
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

// The offline banner beside the floating assistant in the smallest window.
void pictures_phase(const fs::path& home) {
  testing::TestService service;
  testing::AccountRoutes routes(service);
  auto store = std::make_shared<testing::FakeCredentialStore>();
  run_program(home, service, store, [&](WebKitWebView* view, GtkWindow* window, StateRegistry&) {
    ASSERT_TRUE(until_page(view, "__t.press('Работать без входа')")) << page_text(view);
    ASSERT_TRUE(until_page(view, "__t.press('Продолжить без входа')")) << page_text(view);
    ASSERT_TRUE(until_page(view, "__t.button('История')")) << page_text(view);

    gtk_window_resize(window, 960, 560);
    ASSERT_TRUE(until_page(view, "window.innerWidth <= 960")) << page(view, "return window.innerWidth;");
    service.stop();
    invoke(view, "net_check", json::object());
    ASSERT_TRUE(until_page(view, "__t.button('Проверить связь')")) << page_text(view);
    ASSERT_TRUE(until_page(view, "__t.press('Помощник')"));
    ASSERT_TRUE(until_page(view, "__t.visible(document.querySelector('#assistant-panel'))"));
    // «Проверить связь» stays clear of the panel that floats over the right edge.
    json clear = page(view, "const b = __t.button('Проверить связь').getBoundingClientRect();"
                            " const p = document.querySelector('#assistant-panel').getBoundingClientRect();"
                            " return b.right <= p.left && b.width > 0;");
    EXPECT_EQ(clear, json(true));
    save_view(view, "account-offline-assistant-960.png");
  });
}

TEST(AccountWindowPhase, Run) {
  const char* home = std::getenv("SCREENS_HOME");
  const char* phase = std::getenv("SCREENS_PHASE");
  if (home == nullptr || phase == nullptr) GTEST_SKIP() << "run by the AccountWindow tests";
  const std::string p = phase;
  if (p == "paste") paste_phase(home);
  else if (p == "pictures") pictures_phase(home);
  else FAIL() << "unknown phase " << p;
}

int run_child(const fs::path& home, const std::string& phase) {
  return e2e::run_child(home, phase, "AccountWindowPhase.*");
}

TEST(AccountWindow, PastedCodesKeepTheirSixDigits) {
  testing::TempDir home;
  EXPECT_EQ(run_child(home.path(), "paste"), 0);
}

TEST(AccountWindow, ChangedScreensPictured) {
  testing::TempDir home;
  EXPECT_EQ(run_child(home.path(), "pictures"), 0);
}

}  // namespace
}  // namespace talmira
