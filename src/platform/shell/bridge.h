// The native side of the page bridge, without GTK: reading a message,
// admitting it, and the table of the page's event listeners. Main thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/shell/shell_types.h"

namespace talmira::platform {

inline constexpr std::string_view kListenCommand = "plugin:event|listen";
inline constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";

struct BridgeCall {
  std::string cmd;
  nlohmann::json args;           // always an object
  std::optional<std::string> call;  // the page's own name for this call, when it gave one
  std::optional<std::string> key;   // the page's key for its answers, when it gave one
};

// The page's name for a call, and the page's key: 1 to 64 of A-Z a-z 0-9
// "-" "_".
bool valid_call_id(std::string_view id);

// Where an answer goes: the page's name for the call and the page's key.
struct AnswerAddress {
  std::string call;
  std::string key;
};

// {"cmd": text, "args": object, "call": id (optional), "key": id
// (optional)}; anything else (a NUL byte anywhere included) is refused with
// a text.
// Arguments nested deeper than strict_json::kMaxDepth are refused as an
// argument error before any tree is built.
Result<BridgeCall, std::string> parse_bridge_message(std::string_view text);

// The address the bridge script writes last in every message
// (`,"call":"…","key":"…"}` at the very end), read without the rest: for a
// message that cannot be read whole, whose call still waits for its refusal.
std::optional<AnswerAddress> answer_address(std::string_view text);

// The bridge script's own notes to the shell, in the exact form it writes
// them (anything else is no note):
//   {"hello":"<key>"}: the document's key, its first message;
//   {"took":n,"taken":true|false,"call":"<call>","key":"<key>"}: what became
//   of piece n of the long answer under that call.
std::optional<std::string> parse_hello(std::string_view text);
struct PieceAck {
  std::uint32_t number = 0;
  bool taken = false;
  std::string call;
  std::string key;
};
std::optional<PieceAck> parse_piece_ack(std::string_view text);

// The page origin of a committed URI: app://localhost (exact) only.
bool is_page_origin(std::string_view committed_uri);

// Why a call is refused before dispatch, or nothing when it is admitted:
// the caller's committed URI must be the page origin, and the grant list
// must hold the name for the calling window.
std::optional<std::string> refusal(const CommandAdmission& admitted, std::string_view committed_uri,
                                   std::string_view window_label, std::string_view cmd);

// The reply text sent back to the page for one answer.
std::string reply_text(const Reply& r);

// Event names the page may subscribe to: letters, digits, "-", "/", ":", "_".
bool valid_event_name(std::string_view name);

// The page's subscriptions, cleared whenever a new page load commits.
class ListenerTable {
 public:
  // Far above what a page subscribes; more are refused.
  static constexpr std::size_t kMaxListeners = 10000;

  struct Listener {
    std::uint32_t id;
    std::string event;
    std::int64_t handler;
  };

  // plugin:event|listen {event, target, handler}: the event id, or a refusal.
  Result<std::uint32_t, std::string> listen(const nlohmann::json& args);
  // plugin:event|unlisten {event, eventId}.
  Result<void, std::string> unlisten(const nlohmann::json& args);
  void clear() { listeners_.clear(); }

  // Handlers subscribed to an event, with their event ids, in subscription order.
  std::vector<Listener> for_event(std::string_view event) const;
  std::size_t size() const { return listeners_.size(); }

 private:
  std::map<std::uint32_t, Listener> listeners_;
  std::uint32_t next_id_ = 1;
};

// The JSON text of the record handed to the page's handler: {event, id,
// payload}, the payload's members in their order.
std::string event_record(std::string_view event, std::uint32_t id, const nlohmann::ordered_json& payload);

}  // namespace talmira::platform
