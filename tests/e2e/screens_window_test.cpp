// The account and settings screens of the real front end in the real window,
// against the real core and the local HTTPS test service. The page is driven
// the way a user does it: fields typed into, buttons pressed, and every step
// waits for what the page shows. The core is set up in this process so that
// it can be pointed at the service's ephemeral port and trust its CA (the
// automation build only knows the address fixed at build time). One GTK
// application per process, so each test program walks one screen. Pictures
// go to E2E_OUT.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/dispatch.h"
#include "app/lib.h"
#include "core/assets.h"
#include "core/security.h"
#include "fixtures/account_routes.h"
#include "fixtures/test_service.h"
#include "fixtures/upload_routes.h"
#include "support/fake_credential_store.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

bool pump_until(const std::function<bool()>& pred, std::chrono::seconds limit = 30s) {
  return testing::pump_main_loop_until(pred, limit);
}

json page(WebKitWebView* view, const std::string& body) { return testing::run_in_page(view, body, 60s); }

// Helpers of the page: what a user sees and does, by visible text and labels.
const char* kPageHelpers = R"JS(
window.__t = {
  visible(el) { return !!el && el.getClientRects().length > 0; },
  text() { return document.body ? document.body.innerText : ""; },
  button(label) {
    return [...document.querySelectorAll("button")].find(
      (b) => this.visible(b) && (b.textContent.trim() === label || b.getAttribute("aria-label") === label)) || null;
  },
  press(label) {
    const b = this.button(label);
    if (!b || b.disabled) return false;
    b.click();
    return true;
  },
  field(selector) {
    const el = document.querySelector(selector);
    return this.visible(el) ? el : null;
  },
  type(selector, value) {
    const el = this.field(selector);
    if (!el) return false;
    el.focus();
    const proto = Object.getPrototypeOf(el);
    Object.getOwnPropertyDescriptor(proto, "value").set.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
    return true;
  },
};
return true;
)JS";

// Runs `script` (a page expression answering true once done) until it does.
bool until_page(WebKitWebView* view, const std::string& expr, std::chrono::seconds limit = 30s) {
  return pump_until(
      [&] {
        json v = page(view, "if (!window.__t) return false; return !!(" + expr + ");");
        return v == json(true);
      },
      limit);
}

json invoke(WebKitWebView* view, const std::string& cmd, const json& args) {
  return page(view, "return await window.__TALMIRA_IPC__.invoke(" + json(cmd).dump() + ", " + args.dump() +
                        ").then(v => ({ok: v === undefined ? null : v}), e => ({err: e}));");
}

WebKitWebView* find_view(GtkWindow** window_out) {
  GList* tops = gtk_window_list_toplevels();
  WebKitWebView* view = nullptr;
  for (GList* l = tops; l; l = l->next) {
    GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
    if (child && WEBKIT_IS_WEB_VIEW(child)) {
      view = WEBKIT_WEB_VIEW(child);
      *window_out = GTK_WINDOW(l->data);
    }
  }
  g_list_free(tops);
  return view;
}

// A picture of the window's page under E2E_OUT, once the page has drawn it.
void save_view(WebKitWebView* view, const std::string& name) {
  const char* out = std::getenv("E2E_OUT");
  if (out == nullptr) return;
  fs::create_directories(out);
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        s->done = true;
      },
      &shot);
  ASSERT_TRUE(pump_until([&] { return shot.done; }));
  ASSERT_NE(shot.surface, nullptr);
  EXPECT_EQ(cairo_surface_write_to_png(shot.surface, (fs::path(out) / name).c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(shot.surface);
}

// The shown folder dialog among the toplevel windows, if any.
GtkFileChooser* shown_chooser() {
  GList* tops = gtk_window_list_toplevels();
  GtkFileChooser* found = nullptr;
  for (GList* l = tops; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
      found = GTK_FILE_CHOOSER(l->data);
  g_list_free(tops);
  return found;
}

std::string current_folder(GtkFileChooser* chooser) {
  gchar* f = gtk_file_chooser_get_current_folder(chooser);
  std::string out = f ? f : "";
  g_free(f);
  return out;
}

// Chooses `folder` in the shown folder dialog and accepts it.
void choose_folder(const fs::path& folder) {
  GtkFileChooser* chooser = nullptr;
  ASSERT_TRUE(pump_until([&] { return (chooser = shown_chooser()) != nullptr; })) << "no folder dialog appeared";
  gtk_file_chooser_set_current_folder(chooser, folder.parent_path().c_str());
  ASSERT_TRUE(pump_until([&] { return current_folder(chooser) == folder.parent_path().string(); }));
  gtk_file_chooser_select_filename(chooser, folder.c_str());
  ASSERT_TRUE(pump_until([&] {
    gchar* f = gtk_file_chooser_get_filename(chooser);
    bool ok = f && folder.string() == f;
    g_free(f);
    return ok;
  }));
  GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_NE(accept, nullptr);
  gtk_button_clicked(GTK_BUTTON(accept));
  ASSERT_TRUE(pump_until([] { return shown_chooser() == nullptr; }));
}

// The program with its own HOME, set up against `service`; `scenario` runs
// once the page is loaded and ends by closing the window.
void run_program(const fs::path& home, testing::TestService& service,
                 std::shared_ptr<testing::FakeCredentialStore> store,
                 const std::function<void(WebKitWebView*, GtkWindow*, StateRegistry&)>& scenario) {
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  for (const char* sub : {"data", "cache", "config", "state"}) fs::create_directories(home / sub);
  fs::path default_out = home / "Documents" / "Тальмира";
  fs::create_directories(default_out);

  static const AppContext ctx = build_context(embedded_assets());
  StateRegistry registry;
  std::weak_ptr<platform::Shell> weak;
  bool ready = false;

  platform::ShellHooks hooks;
  hooks.navigation_allowed = [](std::string_view url) { return navigation_allowed(url); };
  hooks.permission_refused = [](std::string_view label, PermissionKind k) { return on_permission_request(label, k); };
  hooks.invoke = [&](Invocation& inv) { return invoke_handler(inv, [&] { return registry.get(); }); };
  hooks.setup = [&]() -> Result<void, std::string> {
    auto shell = weak.lock();
    SetupInputs in;
    in.data_dir = home / "data" / TALMIRA_APP_ID;
    in.backend_address = service.base_url();
    in.api_options.extra_ca_file = service.ca_file().string();
    in.default_output_dir = default_out;
    in.windows_version = "Linux";
    in.credential_store = store;
    in.dialogs = platform::make_gtk_dialogs(shell);
    auto r = setup_app(ctx, shell, registry, in);
    g_idle_add(+[](gpointer flag) -> gboolean {
      *static_cast<bool*>(flag) = true;
      return G_SOURCE_REMOVE;
    }, &ready);
    return r;
  };
  auto shell = platform::Shell::create(shell_config(ctx), std::move(hooks), platform::ShellOptions{false, false});
  ASSERT_TRUE(shell);
  weak = shell;

  bool finished = false;
  std::function<void()> body = [&] {
    GtkWindow* window = nullptr;
    WebKitWebView* view = find_view(&window);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(pump_until([&] {
      return page(view, "return document.readyState === 'complete' && !!document.querySelector('#root > *');") ==
             json(true);
    })) << "the page did not load";
    ASSERT_EQ(page(view, kPageHelpers), json(true));
    scenario(view, window, registry);
    finished = true;
    gtk_window_close(window);
  };
  struct Starter {
    bool* ready;
    std::function<void()>* run;
  } starter{&ready, &body};
  g_timeout_add(20, +[](gpointer p) -> gboolean {
    auto* s = static_cast<Starter*>(p);
    if (!*s->ready) return G_SOURCE_CONTINUE;
    (*s->run)();
    if (::testing::Test::HasFatalFailure()) {
      GtkWindow* w = nullptr;
      find_view(&w);
      if (w) gtk_window_close(w);
    }
    return G_SOURCE_REMOVE;
  }, &starter);

  int status = shell->run();
  on_exit(registry);  // the engine's supervisor stops before the test ends
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(finished);
}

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
  std::string cmd = "SCREENS_HOME='" + home.string() + "' SCREENS_PHASE=" + phase +
                    " /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=ScreensWindowPhase.* --gtest_brief=1";
  return std::system(cmd.c_str());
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
