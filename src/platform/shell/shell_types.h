// What the shell and the core exchange: the window's configuration, the
// answer of the page origin, one page invocation with its reply, and the
// web-view permission kinds. The shell defines them; the core fills and
// reads them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace talmira::platform {

// The page origin the shell serves the embedded front end from.
inline constexpr std::string_view kAssetScheme = "app";
inline constexpr std::string_view kAssetHost = "localhost";

struct Rgba {
  unsigned char r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  double width = 1280, height = 800;
  double min_width = 960, min_height = 560;
  bool center = true;
  bool zoom_hotkeys = true;
  bool drag_drop = true;
  Rgba background{246, 247, 249, 255};
};

// One served response of the page origin.
struct ServedAsset {
  std::string path;          // the table entry that answered
  std::string content_type;  // by file kind
  std::string body;          // decompressed bytes
  std::optional<std::string> csp;  // set for HTML pages
};

// When the steps of an answer's road were passed, on the steady clock; a
// step left at the clock's epoch was not passed or is not known. Whoever
// makes a reply from the engine's line sets the first three, the shell the
// rest; a long answer's are logged once the web view has read it.
struct AnswerMarks {
  using Time = std::chrono::steady_clock::time_point;
  Time line_read;  // the engine's line read whole
  Time checked;    // the line through the strict check
  Time answered;   // the reply made by the command
  Time posted;     // the answer's text made and handed to the main thread
  Time on_main;    // taken up on the main thread
  Time stored;     // waiting for the page's read (a long answer)
  Time served;     // the page's read answered with it
};

// The answer to one invocation. ok: `value` is the result. !ok: `value` is
// the error: an AppError's JSON object, or a text for the shell's own
// refusals (unknown command, not permitted, argument errors, no state).
// Values keep the order of their members (records with a fixed field order).
struct Reply {
  bool ok = false;
  nlohmann::ordered_json value;
  // Set in place of `value` when the result is JSON text already (checked
  // by whoever made it): it goes into the answer as it stands, never parsed
  // or written again, and many answers may share one text.
  std::shared_ptr<const std::string> value_text;
  AnswerMarks marks;

  static Reply success(nlohmann::ordered_json v) { return {true, std::move(v), nullptr, {}}; }
  static Reply success_text(std::shared_ptr<const std::string> text) { return {true, nullptr, std::move(text), {}}; }
  static Reply app_error(const AppError& e) { return {false, nlohmann::ordered_json(e.serialize()), nullptr, {}}; }
  static Reply shell_error(std::string text) { return {false, nlohmann::ordered_json(std::move(text)), nullptr, {}}; }
};

// Answers an invocation; any thread, exactly once.
using Responder = std::function<void(Reply)>;

struct Invocation {
  std::string command;
  nlohmann::json payload = nlohmann::json::object();  // the named arguments
  std::string window_label;
  Responder respond;
};

// The shell's answer for a name nobody serves.
std::string unknown_command_text(std::string_view command);

enum class PermissionKind {
  Microphone,
  Camera,
  Geolocation,
  Notifications,
  ClipboardRead,
  DisplayCapture,
  Midi,
  Sensors,
  MediaKeySystemAccess,
  LocalFonts,
  WindowManagement,
  PointerLock,
  AutomaticDownloads,
  FileSystemAccess,
  Autoplay,
  Other,
};

// Whether a command name may be called from the window with this label by
// the shell's own page (the grant check).
using CommandAdmission = std::function<bool(std::string_view command, std::string_view window_label)>;

// The core's names that the page bridge must know: the shell knows no
// event or command of the core's by itself.
struct BridgeNames {
  // Delivered each, in the order emitted, never merged or dropped, and
  // held for a listener of the page being loaded.
  std::vector<std::string> state_events;
  // Shown newest only, one waiting per request: the event, and the member
  // of its payload that names the request.
  std::string progress_event;
  std::string progress_key;
  // The command whose answer ends its request's progress, and its argument
  // that names the request.
  std::string progress_command;
  std::string progress_command_key;
};

// What the shell is built from.
struct ShellConfig {
  std::string identifier;  // application identifier (single instance, icon name)
  std::string short_name;  // the name shown to automation sessions
  WindowConfig window;
  std::function<std::optional<ServedAsset>(std::string_view path)> serve;  // the page origin
  CommandAdmission admitted;
  BridgeNames names;
};

}  // namespace talmira::platform
