// The install: `cmake --install` of this tree into a temporary DESTDIR lays
// the program out as a desktop program is (its own folder under libexec, a
// link in bin, the desktop entry, the icons and the metainfo under the
// application id), the entry and the metainfo pass the desktop's own
// validators, and the installed program, started through its link with the
// scriptable engine put beside it as the maker's engine would be, opens its
// window on the sign-in screen and gets its engine ready.
#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/webdriver.h"
#include "support/temp_dir.h"

// Xlib last: its macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/x_windows.h"

namespace talmira::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAppId = TALMIRA_APP_ID;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Runs a tool to its end; its exit status (-1 when it did not end in time).
int run_tool(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {}) {
  Child tool(program, args, env);
  auto status = tool.wait_for(120s);
  return status.value_or(-1);
}

// The window's pixels, read from the display.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;  // three bytes a pixel, row after row
};

std::optional<Picture> take_picture(Display* d, Window w) {
  testing::XErrorTrap trap(d);
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(d, w, &attrs) || attrs.width <= 0 || attrs.height <= 0) return std::nullopt;
  XImage* image = XGetImage(d, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  Picture p{attrs.width, attrs.height, {}};
  p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
  unsigned char* out = p.rgb.data();
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      unsigned long px = XGetPixel(image, x, y);
      *out++ = static_cast<unsigned char>((px & image->red_mask) >> 16);
      *out++ = static_cast<unsigned char>((px & image->green_mask) >> 8);
      *out++ = static_cast<unsigned char>(px & image->blue_mask);
    }
  }
  XDestroyImage(image);
  return p;
}

void save_picture(const Picture& p, const std::string& name) {
  std::string out = env_or_empty("E2E_OUT");
  if (out.empty()) return;
  fs::create_directories(out);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(p.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, p.width, p.height,
                                               p.width * 3, nullptr, nullptr);
  gdk_pixbuf_save(pixbuf, (fs::path(out) / (name + ".png")).c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
}

// Whether the picture shows the sign-in screen: its one full-width button,
// «Войти», is drawn in the page's accent colour (#315ef5) across the card,
// which no screen before it (the empty web view, the page still loading)
// has: at least 30 rows with 300 or more such pixels (the button's white
// label breaks the middle rows up).
bool shows_sign_in(const Picture& p) {
  auto accent = [](const unsigned char* px) {
    return std::abs(px[0] - 0x31) <= 3 && std::abs(px[1] - 0x5e) <= 3 && std::abs(px[2] - 0xf5) <= 3;
  };
  int rows = 0;
  for (int y = 0; y < p.height; ++y) {
    const unsigned char* row = p.rgb.data() + static_cast<std::size_t>(y) * p.width * 3;
    int count = 0;
    for (int x = 0; x < p.width; ++x) count += accent(row + x * 3) ? 1 : 0;
    if (count >= 300) ++rows;
  }
  return rows >= 30;
}

TEST(Install, LaysTheProgramOutAndItStartsFromThere) {
  const std::string cmake = env_or_empty("TALMIRA_CMAKE");
  const std::string tree = env_or_empty("TALMIRA_BUILD_TREE");
  const std::string fake_engine = env_or_empty("TALMIRA_FAKE_ENGINE");
  ASSERT_FALSE(cmake.empty() || tree.empty() || fake_engine.empty());

  testing::TempDir root;
  const fs::path dest = root / "dest";
  ASSERT_EQ(run_tool(cmake, {"--install", tree, "--prefix", "/usr"}, {{"DESTDIR", dest.string()}}), 0);
  const fs::path prefix = dest / "usr";
  const std::string id = kAppId;

  // The layout.
  const fs::path program_dir = prefix / "libexec" / "talmira";
  const fs::path program = program_dir / "talmira";
  const fs::path link = prefix / "bin" / "talmira";
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0) << program;
  EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR)) << program;
  ASSERT_TRUE(fs::is_symlink(link)) << link;
  EXPECT_TRUE(fs::read_symlink(link).is_relative()) << fs::read_symlink(link);
  EXPECT_TRUE(fs::equivalent(link, program));
  const fs::path entry = prefix / "share" / "applications" / (id + ".desktop");
  const fs::path metainfo = prefix / "share" / "metainfo" / (id + ".metainfo.xml");
  EXPECT_TRUE(fs::is_regular_file(entry)) << entry;
  EXPECT_TRUE(fs::is_regular_file(metainfo)) << metainfo;
  for (const char* size : {"32x32", "128x128", "256x256", "512x512"}) {
    const fs::path icon = prefix / "share" / "icons" / "hicolor" / size / "apps" / (id + ".png");
    ASSERT_TRUE(fs::is_regular_file(icon)) << icon;
    int width = 0, height = 0;
    ASSERT_NE(gdk_pixbuf_get_file_info(icon.c_str(), &width, &height), nullptr) << icon;
    EXPECT_EQ(std::to_string(width) + "x" + std::to_string(height), size) << icon;
  }
  // The entry names the program by its link and the icon by the id.
  const std::string entry_text = testing::read_file(entry);
  EXPECT_NE(entry_text.find("\nExec=talmira\n"), std::string::npos) << entry_text;
  EXPECT_NE(entry_text.find("\nIcon=" + id + "\n"), std::string::npos) << entry_text;
  EXPECT_NE(testing::read_file(metainfo).find("<launchable type=\"desktop-id\">" + id + ".desktop</launchable>"),
            std::string::npos);

  // The desktop's validators.
  EXPECT_EQ(run_tool("desktop-file-validate", {entry.string()}), 0);
  EXPECT_EQ(run_tool("appstreamcli", {"validate", "--no-net", metainfo.string()}), 0);

  // The maker's engine goes beside the program.
  fs::copy_file(fake_engine, program_dir / "ledra-engine");
  fs::permissions(program_dir / "ledra-engine", fs::perms::owner_all, fs::perm_options::add);
  testing::write_file(root / "engine.scenario", "ready installed-1\n");

  testing::TempDir home;
  const std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                               {"XDG_DATA_HOME", (home / "data").string()},
                                               {"XDG_STATE_HOME", (home / "state").string()},
                                               {"XDG_CONFIG_HOME", (home / "config").string()},
                                               {"XDG_CACHE_HOME", (home / "cache").string()},
                                               {"FAKE_ENGINE_SCENARIO", (root / "engine.scenario").string()}};
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  ASSERT_NE(display, nullptr);
  Display* d = display.get();
  Child started(link.string(), {}, env);

  // Each wait is bounded only so that a fault fails rather than hangs.
  Window w = 0;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!((w = testing::find_top_level(d, "Тальмира")) != 0 && testing::window_viewable(d, w))) {
    ASSERT_TRUE(started.running()) << "the installed program ended before its window showed";
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no window";
    std::this_thread::sleep_for(50ms);
  }

  // The desktop matches the window to the entry: by the GTK application
  // id, which names the entry's file, and by the window's class, which the
  // entry gives as StartupWMClass.
  {
    testing::XErrorTrap trap(d);
    XClassHint hint{};
    ASSERT_NE(XGetClassHint(d, w, &hint), 0);
    std::string wm_class = hint.res_name ? hint.res_name : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    EXPECT_NE(entry_text.find("\nStartupWMClass=" + wm_class + "\n"), std::string::npos)
        << "the window's class is " << wm_class << "; the entry:\n" << entry_text;
    Atom property = XInternAtom(d, "_GTK_APPLICATION_ID", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* value = nullptr;
    ASSERT_EQ(XGetWindowProperty(d, w, property, 0, 1024, False, utf8, &type, &format, &count, &after, &value),
              Success);
    std::string application_id = value ? std::string(reinterpret_cast<char*>(value), count) : "";
    if (value) XFree(value);
    EXPECT_EQ(application_id, id);
  }

  // The engine beside the installed program answered that it is ready.
  const fs::path log = home / "state" / id / "logs" / "talmira.log";
  auto logged = [&](const std::string& what) {
    std::error_code ec;
    return fs::exists(log, ec) && testing::read_file(log).find(what) != std::string::npos;
  };
  deadline = std::chrono::steady_clock::now() + 120s;
  while (!logged("engine ready (version installed-1)")) {
    ASSERT_TRUE(started.running()) << "the installed program ended before its engine was ready";
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the engine did not get ready; the log:\n" << (fs::exists(log) ? testing::read_file(log) : "");
    std::this_thread::sleep_for(50ms);
  }

  // The page drew the sign-in screen in the installed program's window.
  std::optional<Picture> picture;
  deadline = std::chrono::steady_clock::now() + 120s;
  while (!((picture = take_picture(d, w)) && shows_sign_in(*picture))) {
    ASSERT_TRUE(started.running()) << "the installed program ended before it showed the sign-in screen";
    if (std::chrono::steady_clock::now() >= deadline) {
      if (picture) save_picture(*picture, "install_no_sign_in");
      FAIL() << "no sign-in screen (the window as it was: install_no_sign_in.png under E2E_OUT)";
    }
    std::this_thread::sleep_for(200ms);
  }
  save_picture(*picture, "install_sign_in");
  // The window's icon came from the installed theme.
  EXPECT_FALSE(logged("window icon not found")) << testing::read_file(log);

  kill(started.pid(), SIGTERM);
  auto code = started.wait_for(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace talmira::e2e
