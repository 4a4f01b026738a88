/*
 * Decides whether an ended web process gets its page loaded again, and shows a message bar when it
 * does not. PageRecovery::ended keeps the times of recent ends and returns the next step for the
 * caller to carry out; show_page_stopped builds the bar once and shows it again on later calls.
 */
#include "platform/shell/page_recovery.h"

#include "base/log.h"
#include "platform/glib_owned.h"

namespace talmira::platform {

namespace {
constexpr const char* kTarget = "talmira_lib::shell";
constexpr const char* kPageStoppedText = "Страница программы перестала работать и больше не загружается сама.";
constexpr const char* kReloadButton = "Загрузить снова";
}  // namespace

PageRecovery::Next PageRecovery::ended(WebKitWebProcessTerminationReason reason, Clock::time_point now) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    log::get(kTarget).info("web process ended by the program");
    return Next::Stay;
  }
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "past its memory limit" : "crashed";
  while (!ends_.empty() && now - ends_.front() > kWindow) ends_.pop_front();
  // With ends at 0, 30 and 60 s the first is exactly 60 s old and still counts, so the third gives
  // Stop; at 61 s it is dropped and the answer is Reload. Stop leaves the times in place until
  // restart().
  ends_.push_back(now);
  if (ends_.size() >= kMaxEnds) {
    log::get(kTarget).error("web process ended ({}) {} times within {} s; the page is not loaded again", why,
                            ends_.size(), std::chrono::duration_cast<std::chrono::seconds>(kWindow).count());
    return Next::Stop;
  }
  log::get(kTarget).warn("web process ended ({}); loading the page again", why);
  return Next::Reload;
}

// `reload` is stored only when the bar is made; later calls keep the first one.
void show_page_stopped(GtkWindow* window, WebKitWebView* view, GtkWidget*& bar, std::function<void()> reload) {
  if (window == nullptr || view == nullptr) return;
  if (bar == nullptr) {
    bar = gtk_info_bar_new_with_buttons(kReloadButton, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_ERROR);
    GtkWidget* label = gtk_label_new(kPageStoppedText);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), label);
    // The handler goes with the bar, and `reload` with it.
    g_signal_connect_data(
        bar, "response", G_CALLBACK(+[](GtkInfoBar* b, gint, gpointer data) {
          // Hidden before the reload runs, so a bar shown again during it stays visible.
          gtk_widget_hide(GTK_WIDGET(b));
          (*static_cast<std::function<void()>*>(data))();
        }),
        new std::function<void()>(std::move(reload)),
        +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
    // The web view goes below the message, in the window's one box.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    {
      // Held while it moves from the window to the box.
      auto moving = ObjectPtr<WebKitWebView>::ref(view);
      // The view must be the window's direct child here. A GTK window holds one child, so it has
      // to leave before the box goes in.
      gtk_container_remove(GTK_CONTAINER(window), GTK_WIDGET(view));
      gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    }
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(box);
  }
  // Undoes the hide from an earlier button press.
  gtk_widget_show_all(bar);
}

}  // namespace talmira::platform
