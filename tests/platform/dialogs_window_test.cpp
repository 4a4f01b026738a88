// The native dialogs in the real window under a virtual display: the page
// asks for each dialog form, the test finds GTK's dialog among the
// application's toplevel windows, chooses files, a folder or types a name,
// answers it (or cancels) and checks what the command answered and
// granted. Pictures of each form go to E2E_OUT. One GTK application per
// process, so one test walks through every step in order.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/dispatch.h"
#include "app/lib.h"
#include "core/assets.h"
#include "core/security.h"
#include "support/gtk_window.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Dialog, page and scenario share this one main loop, so a wait has to keep it turning; a plain
// sleep would stall the very thing waited for. False means the limit passed first.
bool pump_until(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
  return testing::pump_main_loop_until(pred, limit);
}

// Lets the main loop draw what it has queued.
void settle() {
  // The condition here is the time itself: it turns true after 400 ms, far below pump_until's own
  // 20 s, so the result needs no check.
  auto until = runtime::deadline_after(400ms);
  pump_until([&] { return runtime::Clock::now() > until; });
}

// The body runs as a function's, so it must return its value for the caller to get any. The 60 s
// leave room for bodies that await a command.
json page(WebKitWebView* view, const std::string& body) { return testing::run_in_page(view, body, 60s); }

// Starts invoke(cmd, args) in the page without waiting; its outcome is
// kept as window.__calls[slot] = {ok: value} or {err: reason}.
void start(WebKitWebView* view, const std::string& slot, const std::string& cmd, const json& args) {
  // dump() turns each C++ string into a quoted and escaped script literal. Both ways out of the
  // promise are turned into values, so awaiting it later never throws, and undefined becomes null
  // because JSON would drop the "ok" key. The final "return null" lets this call end while the
  // dialog is still open.
  page(view, "window.__calls = window.__calls || {}; window.__calls[" + json(slot).dump() +
                 "] = window.__TALMIRA_IPC__.invoke(" + json(cmd).dump() + ", " + args.dump() +
                 ").then(v => ({ok: v === undefined ? null : v}), e => ({err: e})); return null;");
}
json outcome(WebKitWebView* view, const std::string& slot) {
  // The settled promise keeps its value, so it makes no difference whether the command finished
  // before this call or finishes during it.
  return page(view, "return await window.__calls[" + json(slot).dump() + "];");
}
// Only for commands that need nothing from the test: one that opened a dialog would wait here for
// an answer nobody gives. The slot "now" can be used again because each call awaits its outcome
// before returning.
json invoke(WebKitWebView* view, const std::string& cmd, const json& args) {
  start(view, "now", cmd, args);
  return outcome(view, "now");
}

// A timeout is recorded as a failure and gives null. ASSERT cannot be used in a function that
// returns a value, so the callers stop on the null themselves.
GtkFileChooser* wait_for_chooser() {
  GtkWidget* d = nullptr;
  EXPECT_TRUE(pump_until([&] { return (d = testing::shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }))
      << "no file dialog appeared";
  return d ? GTK_FILE_CHOOSER(d) : nullptr;
}

// Awaited at the end of each step before the next dialog is asked for; otherwise wait_for_chooser
// could pick up the one still closing.
bool chooser_gone() { return testing::shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG) == nullptr; }

void press(GtkFileChooser* chooser, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), response);
  // A missing button fails the test but returns only from this helper; the scenario goes on with
  // its next line.
  ASSERT_NE(button, nullptr) << response;
  gtk_button_clicked(GTK_BUTTON(button));
}

std::vector<std::string> filter_names(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  for (GSList* l = filters; l; l = l->next) out.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(l->data)));
  // Only the list's links are freed here. The filters belong to the chooser, and their names were
  // copied above.
  g_slist_free(filters);
  return out;
}

bool filter_takes(GtkFileChooser* chooser, std::size_t index, const char* name) {
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  GtkFileFilter* f = GTK_FILE_FILTER(g_slist_nth_data(filters, static_cast<guint>(index)));
  // The filter outlives the list it was read from, because the chooser holds it.
  g_slist_free(filters);
  GtkFileFilterInfo info{};
  // GTK reads only the fields named in `contains`, so the filter is judged by the display name
  // alone and no such file has to exist.
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(f, &info);
}

std::vector<std::string> chosen_names(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* l = names; l; l = l->next) {
    out.emplace_back(static_cast<char*>(l->data));
    // Unlike the filters, these strings belong to the caller: each one is freed, then the list.
    g_free(l->data);
  }
  g_slist_free(names);
  // Sorted, so that comparisons do not depend on the order in which GTK reports the selection.
  std::sort(out.begin(), out.end());
  return out;
}

std::string current_folder(GtkFileChooser* chooser) {
  gchar* f = gtk_file_chooser_get_current_folder(chooser);
  // GTK gives null when it has no local folder to name. The empty string then simply fails the
  // callers' comparison and they keep polling.
  std::string out = f ? f : "";
  g_free(f);
  return out;
}

// The dialog's list of files: the tree view whose selection takes several
// rows in a multiple-choice dialog (the side bar's never does).
void collect_views(GtkWidget* w, std::vector<GtkTreeView*>& out) {
  if (GTK_IS_TREE_VIEW(w)) out.push_back(GTK_TREE_VIEW(w));
  if (GTK_IS_CONTAINER(w)) {
    // The returned list is the caller's to free, the widgets in it are not. Each view goes in
    // before those found below it.
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = kids; l; l = l->next) collect_views(GTK_WIDGET(l->data), out);
    g_list_free(kids);
  }
}

GtkTreeView* file_list(GtkFileChooser* chooser) {
  std::vector<GtkTreeView*> views;
  collect_views(GTK_WIDGET(chooser), views);
  // The list is recognised by being on the screen and having more than one column. Null means it
  // is not there yet, which choose_all takes as a reason to look again.
  for (GtkTreeView* v : views)
    if (gtk_widget_get_mapped(GTK_WIDGET(v)) && gtk_tree_view_get_n_columns(v) > 1) return v;
  return nullptr;
}

// Opens the folder in the dialog and selects the named item in it.
void choose(GtkFileChooser* chooser, const fs::path& folder, const std::string& name) {
  // A failed ASSERT in here leaves only this function, so the caller still presses its button
  // afterwards.
  ASSERT_TRUE(testing::wait_for_settled_chooser(GTK_WIDGET(chooser))) << "the dialog's path bar did not settle";
  gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  ASSERT_TRUE(pump_until([&] { return current_folder(chooser) == folder.string(); })) << current_folder(chooser);
  // Settled a second time, since the change of folder can set the path bar moving again.
  ASSERT_TRUE(testing::wait_for_settled_chooser(GTK_WIDGET(chooser))) << "the dialog's path bar did not settle";
  gtk_file_chooser_select_filename(chooser, (folder / name).c_str());
  // The selection may take effect only after some turns of the loop. The whole list is compared,
  // so a leftover second item does not pass.
  ASSERT_TRUE(pump_until([&] { return chosen_names(chooser) == std::vector<std::string>{(folder / name).string()}; }))
      << name << ": " << chosen_names(chooser).size();
}

// Opens the folder and selects all `count` items in its list, as Ctrl+A in
// the list would.
void choose_all(GtkFileChooser* chooser, const fs::path& folder, std::size_t count) {
  ASSERT_TRUE(testing::wait_for_settled_chooser(GTK_WIDGET(chooser))) << "the dialog's path bar did not settle";
  gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  ASSERT_TRUE(pump_until([&] { return current_folder(chooser) == folder.string(); })) << current_folder(chooser);
  ASSERT_TRUE(testing::wait_for_settled_chooser(GTK_WIDGET(chooser))) << "the dialog's path bar did not settle";
  GtkTreeView* list = nullptr;
  // The folder's rows arrive while the loop turns, and selecting too early would take only those
  // already there. The count must match exactly, so the folder may show nothing besides the
  // expected items; with a null parent, GTK counts the top-level rows.
  ASSERT_TRUE(pump_until([&] {
    list = file_list(chooser);
    return list && gtk_tree_view_get_model(list) &&
           static_cast<std::size_t>(gtk_tree_model_iter_n_children(gtk_tree_view_get_model(list), nullptr)) == count;
  }));
  gtk_widget_grab_focus(GTK_WIDGET(list));
  // GTK allows this only on a selection in multiple mode, so the dialog must be one that takes
  // several files.
  gtk_tree_selection_select_all(gtk_tree_view_get_selection(list));
  ASSERT_TRUE(pump_until([&] { return chosen_names(chooser).size() == count; })) << chosen_names(chooser).size();
}

// A picture of the whole screen under E2E_OUT.
void save_screen(const std::string& name) {
  const char* out = std::getenv("E2E_OUT");
  // Without E2E_OUT even the settling is skipped, so no step may rely on the pause a picture
  // brings.
  if (out == nullptr) return;
  settle();
  fs::create_directories(out);
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  ASSERT_NE(shot, nullptr);
  GError* err = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save(shot, (fs::path(out) / name).c_str(), "png", &err, nullptr)) << (err ? err->message : "");
  // Does nothing when the save succeeded and err is still null.
  g_clear_error(&err);
  g_object_unref(shot);
}

// The steps share one window and one set of grants, and grants add up, so their order matters:
// "Цены 1С.xls" is checked as not granted in the first step and is granted as input in the second.
TEST(DialogsWindow, EachFormChoosesGrantsAndCancels) {
  testing::TempDir home;
  testing::use_home(home.path());

  fs::path files = home / "Таблицы";
  fs::path default_out = home / "Documents" / "Тальмира";
  fs::create_directories(files);
  fs::create_directories(default_out);
  fs::path sets_dir = files / "Наборы";
  fs::create_directories(sets_dir);
  // The contents matter by their length: the 5, 4 and 3 bytes written here come back as the sizes
  // the commands answer.
  testing::write_file(sets_dir / "Наборы.xlsx", "12345");
  testing::write_file(sets_dir / "Калькуляции.CSV", "1;2\n");
  testing::write_file(files / "Цены 1С.xls", "abc");
  testing::write_file(default_out / "Копия.xlsx", "old copy");

  static const AppContext ctx = build_context(embedded_assets());
  StateRegistry registry;
  // The hooks are built before there is a shell, so this is empty until create() has returned, and
  // is filled before run() starts the loop.
  std::weak_ptr<platform::Shell> weak;
  bool ready = false;

  platform::ShellHooks hooks = shell_hooks(
      ctx, registry, weak,
      [&](const std::shared_ptr<platform::Shell>& shell) {
        SetupInputs in;
        in.data_dir = home / "data" / TALMIRA_APP_ID;
        in.backend_address = "https://127.0.0.1:8443";
        in.default_output_dir = default_out;
        in.windows_version = "Linux";
        in.dialogs = platform::make_gtk_dialogs(shell);
        return in;
      },
      [&](bool) { testing::set_when_idle(ready); });
  auto shell = platform::Shell::create(shell_config(ctx), std::move(hooks), platform::ShellOptions{false, false});
  ASSERT_TRUE(shell);
  weak = shell;

  // An ASSERT inside the scenario returns only from the lambda. This flag is set in its last lines
  // and so tells a full walk from one cut short.
  bool finished = false;
  std::function<void()> scenario = [&] {
    GtkWindow* window = nullptr;
    WebKitWebView* view = testing::find_web_view(&window);
    ASSERT_NE(view, nullptr);
    // No command is invoked before the page has set its own flag.
    ASSERT_TRUE(pump_until([&] { return page(view, "return window.__fixtureLoaded === true;") == json(true); }));
    auto state = registry.get();
    ASSERT_TRUE(state);
    // Asks about a path together with a kind: the same file can be allowed as input and refused as
    // an attachment.
    auto granted = [&](const fs::path& p, PathKind k) { return is_path_allowed(state->grants, k, p.string()); };

    // --- several files ("sets") ---------------------------------------------
    start(view, "sets", "pick_files", {{"role", "sets"}});
    GtkFileChooser* chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Выберите файлы наборов и калькуляций");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), window);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(chooser)));
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
    EXPECT_EQ(filter_names(chooser), (std::vector<std::string>{"Таблицы и выгрузки", "Все файлы"}));
    // The capitals show that the extension is matched whatever its case.
    EXPECT_TRUE(filter_takes(chooser, 0, "ЦЕНЫ.XLSX"));
    EXPECT_TRUE(filter_takes(chooser, 0, "выгрузка.mxl"));
    EXPECT_FALSE(filter_takes(chooser, 0, "заметки.txt"));
    EXPECT_TRUE(filter_takes(chooser, 1, "заметки.txt"));

    // While the dialog waits for the user, other commands are answered.
    json settings = invoke(view, "settings_get", json::object());
    // A missing key reads as null here, so a failed command fails the comparison and prints its
    // whole answer.
    EXPECT_EQ(settings["ok"]["threshold_pct"], 5.0) << settings.dump();
    EXPECT_FALSE(chooser_gone());

    choose_all(chooser, sets_dir, 2);
    save_screen("dialog-open-files.png");
    press(chooser, GTK_RESPONSE_ACCEPT);
    json sets = outcome(view, "sets");
    ASSERT_TRUE(sets.contains("ok")) << sets.dump();
    ASSERT_EQ(sets["ok"].size(), 2u) << sets.dump();
    // Looked up by name, because the order of the answered files is not part of what is checked.
    std::map<std::string, json> by_name;
    for (const json& f : sets["ok"]) by_name[f["name"]] = f;
    // Object keys are kept sorted, so equal values give equal text; the text would also tell 5
    // from 5.0.
    EXPECT_EQ(by_name["Наборы.xlsx"].dump(),
              json({{"path", (sets_dir / "Наборы.xlsx").string()}, {"name", "Наборы.xlsx"}, {"size", 5}}).dump());
    EXPECT_EQ(by_name["Калькуляции.CSV"]["size"], 4);
    EXPECT_TRUE(granted(sets_dir / "Наборы.xlsx", PathKind::Input));
    EXPECT_TRUE(granted(sets_dir / "Калькуляции.CSV", PathKind::Input));
    EXPECT_FALSE(granted(sets_dir / "Наборы.xlsx", PathKind::Attachment));
    EXPECT_FALSE(granted(files / "Цены 1С.xls", PathKind::Input));
    EXPECT_TRUE(pump_until(chooser_gone));

    // --- one file ("prices") ------------------------------------------------
    start(view, "prices", "pick_files", {{"role", "prices"}});
    chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Выберите выгрузку из 1С");
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
    choose(chooser, files, "Цены 1С.xls");
    save_screen("dialog-open-file.png");
    press(chooser, GTK_RESPONSE_ACCEPT);
    json prices = outcome(view, "prices");
    ASSERT_TRUE(prices.contains("ok")) << prices.dump();
    // One file still comes as a list, with a single item.
    EXPECT_EQ(prices["ok"].dump(),
              json::array({{{"path", (files / "Цены 1С.xls").string()}, {"name", "Цены 1С.xls"}, {"size", 3}}}).dump());
    EXPECT_TRUE(granted(files / "Цены 1С.xls", PathKind::Input));
    EXPECT_TRUE(pump_until(chooser_gone));

    // --- cancelled ("attachment") -------------------------------------------
    start(view, "attachment", "pick_files", {{"role", "attachment"}});
    chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Выберите файлы для отправки");
    EXPECT_EQ(filter_names(chooser), std::vector<std::string>{"Все файлы"});
    // A file is selected before cancelling, to show that the selection is neither answered nor
    // granted.
    choose(chooser, files, "Цены 1С.xls");
    press(chooser, GTK_RESPONSE_CANCEL);
    EXPECT_EQ(outcome(view, "attachment"), json({{"ok", json::array()}}));
    // The earlier step granted this file as input, so only the attachment kind can show that
    // nothing was added.
    EXPECT_FALSE(granted(files / "Цены 1С.xls", PathKind::Attachment));
    EXPECT_TRUE(pump_until(chooser_gone));

    // --- a folder -------------------------------------------------------------
    start(view, "folder", "pick_folder", {{"default_path", files.string()}});
    chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Выберите папку для обновлённых файлов");
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_TRUE(pump_until([&] { return current_folder(chooser) == files.string(); })) << current_folder(chooser);
    // The wanted folder is selected as an item of its parent, not opened.
    choose(chooser, home / "Documents", "Тальмира");
    save_screen("dialog-folder.png");
    press(chooser, GTK_RESPONSE_ACCEPT);
    EXPECT_EQ(outcome(view, "folder"), json({{"ok", default_out.string()}}));
    EXPECT_TRUE(granted(default_out, PathKind::OutputFolder));
    EXPECT_TRUE(pump_until(chooser_gone));

    // A cancelled folder dialog answers null.
    start(view, "folder2", "pick_folder", json::object());
    chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    press(chooser, GTK_RESPONSE_CANCEL);
    EXPECT_EQ(outcome(view, "folder2"), json({{"ok", nullptr}}));
    EXPECT_TRUE(pump_until(chooser_gone));

    // --- save: a new name gets ".xlsx" ----------------------------------------
    start(view, "save", "pick_save_path", {{"default_name", "  ../Отчёт: итог?.csv  "}});
    chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Сохранить нормализованную копию");
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
    EXPECT_EQ(filter_names(chooser), std::vector<std::string>{"Книга Excel"});
    gchar* suggested = gtk_file_chooser_get_current_name(chooser);
    // Traced from "  ../Отчёт: итог?.csv  ": the outer spaces and the "../" go, ":" and "?" each
    // become "_", and ".xlsx" is added after ".csv" instead of replacing it.
    EXPECT_STREQ(suggested, "Отчёт_ итог_.csv.xlsx");
    g_free(suggested);
    EXPECT_TRUE(pump_until([&] { return current_folder(chooser) == default_out.string(); })) << current_folder(chooser);
    save_screen("dialog-save.png");
    gtk_file_chooser_set_current_name(chooser, "Новая");
    press(chooser, GTK_RESPONSE_ACCEPT);
    EXPECT_EQ(outcome(view, "save"), json({{"ok", (default_out / "Новая.xlsx").string()}}));
    EXPECT_TRUE(granted(default_out / "Новая.xlsx", PathKind::SaveCopy));
    // The grant covers the completed name only, not the one typed.
    EXPECT_FALSE(granted(default_out / "Новая", PathKind::SaveCopy));
    // The command answers and grants a path; it creates no file.
    EXPECT_FALSE(fs::exists(default_out / "Новая.xlsx"));
    EXPECT_TRUE(pump_until(chooser_gone));

    // --- save over an existing file: the dialog itself asks -------------------
    // "Копия" typed where "Копия.xlsx" exists: the dialog comes again under
    // the real name; accepting it there brings GTK's own question, which is
    // answered from inside its nested loop.
    start(view, "over", "pick_save_path", {{"default_name", "Цены.csv"}});
    chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_TRUE(pump_until([&] { return current_folder(chooser) == default_out.string(); }));
    gtk_file_chooser_set_current_name(chooser, "Копия");
    // Kept only to compare addresses, so that the wait below does not take the first dialog for
    // the second.
    GtkFileChooser* first = chooser;
    press(chooser, GTK_RESPONSE_ACCEPT);
    GtkWidget* again = nullptr;
    ASSERT_TRUE(pump_until([&] {
      again = testing::shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
      return again != nullptr && GTK_FILE_CHOOSER(again) != first;
    }));
    chooser = GTK_FILE_CHOOSER(again);
    suggested = gtk_file_chooser_get_current_name(chooser);
    EXPECT_STREQ(suggested, "Копия.xlsx");
    g_free(suggested);
    EXPECT_TRUE(pump_until([&] { return current_folder(chooser) == default_out.string(); }));

    struct Question {
      std::string text;
      bool seen = false;
    } question;
    // Set up before the press, because the scenario's next lines may not be reached while GTK's
    // question runs its own loop, whereas a timer still fires there. `question` is passed by
    // address and has to outlive the timer.
    guint poll = g_timeout_add(50, +[](gpointer data) -> gboolean {
      auto* q = static_cast<Question*>(data);
      GtkWidget* msg = testing::shown_toplevel(GTK_TYPE_MESSAGE_DIALOG);
      if (msg == nullptr) return G_SOURCE_CONTINUE;
      gchar* text = nullptr;
      g_object_get(msg, "text", &text, nullptr);
      q->text = text ? text : "";
      g_free(text);
      q->seen = true;
      save_screen("dialog-save-replace.png");
      gtk_dialog_response(GTK_DIALOG(msg), GTK_RESPONSE_ACCEPT);
      return G_SOURCE_REMOVE;
    }, &question);
    press(chooser, GTK_RESPONSE_ACCEPT);
    json over = outcome(view, "over");
    // A timer that saw the question has already removed itself, and removing it again would make
    // GLib complain. One that did not must go before `question` does.
    if (!question.seen) g_source_remove(poll);
    EXPECT_TRUE(question.seen) << "no question before replacing the file";
    EXPECT_NE(question.text.find("Копия.xlsx"), std::string::npos) << question.text;
    EXPECT_EQ(over, json({{"ok", (default_out / "Копия.xlsx").string()}}));
    EXPECT_TRUE(granted(default_out / "Копия.xlsx", PathKind::SaveCopy));
    // Agreeing to replace only grants the path; the old contents are still there.
    EXPECT_EQ(testing::read_file(default_out / "Копия.xlsx"), "old copy");
    EXPECT_TRUE(pump_until(chooser_gone));

    // The same, cancelled on the second dialog: null, the file intact.
    start(view, "over2", "pick_save_path", {{"default_name", "Цены.csv"}});
    chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_TRUE(pump_until([&] { return current_folder(chooser) == default_out.string(); }));
    gtk_file_chooser_set_current_name(chooser, "Копия");
    first = chooser;
    press(chooser, GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(pump_until([&] {
      again = testing::shown_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
      return again != nullptr && GTK_FILE_CHOOSER(again) != first;
    }));
    // Cancelled under the completed name, before GTK has anything to ask about, so no timer is
    // needed.
    press(GTK_FILE_CHOOSER(again), GTK_RESPONSE_CANCEL);
    EXPECT_EQ(outcome(view, "over2"), json({{"ok", nullptr}}));
    EXPECT_EQ(testing::read_file(default_out / "Копия.xlsx"), "old copy");
    EXPECT_TRUE(pump_until(chooser_gone));

    // An unknown role shows no dialog.
    json bad = invoke(view, "pick_files", {{"role", "Sets"}});
    // Roles are matched by exact case: "sets" opened a dialog above, "Sets" is refused.
    EXPECT_EQ(bad["err"]["code"], "INVALID_INPUT") << bad.dump();
    EXPECT_TRUE(chooser_gone());
    finished = true;
    gtk_window_close(window);
  };

  // Arranged before run(), which holds this thread until the application ends; the scenario plays
  // inside it once `ready` is set.
  testing::run_when_ready(ready, scenario);

  int status = shell->run();
  on_exit(registry);  // the engine's supervisor stops before the test ends
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace talmira
