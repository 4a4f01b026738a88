// GIO implementation of the opener.
#include <gio/gio.h>

#include "base/log.h"
#include "platform/opener.h"

namespace talmira::platform {

namespace {

constexpr const char* kTarget = "talmira_lib::opener";
constexpr int kShowItemsTimeoutMs = 5000;

std::string take_error(GError* err) {
  std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  g_clear_error(&err);
  return text;
}

std::string file_uri(const std::string& path) {
  GFile* f = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(f);
  std::string out = uri != nullptr ? uri : "";
  g_free(uri);
  g_object_unref(f);
  return out;
}

Result<void, std::string> launch_uri(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return take_error(err);
  return {};
}

Result<void, std::string> show_items(const std::string& uri) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) return take_error(err);
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr,
      &err);
  g_object_unref(bus);
  if (reply == nullptr) return take_error(err);
  g_variant_unref(reply);
  return {};
}

class DesktopOpener final : public Opener {
 public:
  Result<void, std::string> open_path(const std::string& path) override { return launch_uri(file_uri(path)); }

  Result<void, std::string> open_url(const std::string& url) override { return launch_uri(url); }

  Result<void, std::string> reveal(const std::string& path) override {
    auto shown = show_items(file_uri(path));
    if (shown.ok()) return {};
    log::get(kTarget).info("file manager did not show the item ({}); opening its folder", shown.error());
    GFile* f = g_file_new_for_path(path.c_str());
    GFile* parent = g_file_get_parent(f);
    g_object_unref(f);
    if (parent == nullptr) return "the item has no containing folder; " + shown.error();
    gchar* uri = g_file_get_uri(parent);
    g_object_unref(parent);
    std::string parent_uri = uri != nullptr ? uri : "";
    g_free(uri);
    auto opened = launch_uri(parent_uri);
    if (!opened.ok()) return shown.error() + "; " + opened.error();
    return {};
  }
};

}  // namespace

std::shared_ptr<Opener> make_desktop_opener() { return std::make_shared<DesktopOpener>(); }

}  // namespace talmira::platform
