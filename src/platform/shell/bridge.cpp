#include "platform/shell/bridge.h"

#include <fmt/format.h>

#include "base/json_write.h"
#include "base/strict_json.h"

namespace talmira::platform {

using nlohmann::json;

namespace {

// Reads a message without building it: whether its nesting stays within the
// bound, and the command it names when "cmd" comes before the deep part.
struct MessageScan {
  std::size_t depth = 0;
  bool too_deep = false;
  bool cmd_next = false;
  std::optional<std::string> cmd;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(std::int64_t) { return value(); }
  bool number_unsigned(std::uint64_t) { return value(); }
  bool number_float(double, const std::string&) { return value(); }
  bool binary(json::binary_t&) { return value(); }
  bool string(std::string& s) {
    if (cmd_next && !cmd) cmd = s;
    return value();
  }
  bool key(std::string& k) {
    cmd_next = depth == 1 && k == "cmd";
    return true;
  }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

  bool value() {
    cmd_next = false;
    return true;
  }
  bool open() {
    cmd_next = false;
    // The message object is one level above its arguments.
    if (++depth > strict_json::kMaxDepth + 1) {
      too_deep = true;
      return false;
    }
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
};

}  // namespace

Result<BridgeCall, std::string> parse_bridge_message(std::string_view text) {
  MessageScan scan;
  bool readable = json::sax_parse(text.begin(), text.end(), &scan);
  if (scan.too_deep) {
    std::string why = fmt::format("nesting deeper than {} levels", strict_json::kMaxDepth);
    if (scan.cmd) return Unexpected<std::string>{"invalid arguments for command " + *scan.cmd + ": " + why};
    return Unexpected<std::string>{"malformed bridge message: " + why};
  }
  if (!readable) return Unexpected<std::string>{"malformed bridge message"};
  json msg = json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return Unexpected<std::string>{"malformed bridge message"};
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return Unexpected<std::string>{"malformed bridge message: no command"};
  BridgeCall call;
  call.cmd = cmd->get<std::string>();
  auto args = msg.find("args");
  if (args == msg.end() || args->is_null()) {
    call.args = json::object();
  } else if (args->is_object()) {
    call.args = std::move(*args);
  } else {
    return Unexpected<std::string>{"command " + call.cmd + ": arguments must be a JSON object"};
  }
  return call;
}

bool is_page_origin(std::string_view uri) {
  std::string prefix = std::string(kAssetScheme) + "://" + std::string(kAssetHost);
  if (uri.substr(0, prefix.size()) != prefix) return false;
  if (uri.size() == prefix.size()) return true;
  char next = uri[prefix.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string unknown_command_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::optional<std::string> refusal(const CommandAdmission& admitted, std::string_view committed_uri,
                                   std::string_view window_label, std::string_view cmd) {
  if (!is_page_origin(committed_uri)) return "command " + std::string(cmd) + " is not allowed from this origin";
  if (window_label != "main" || !admitted || !admitted(cmd, window_label))
    return "command " + std::string(cmd) + " is not allowed for window " + std::string(window_label);
  return std::nullopt;
}

std::string reply_text(const Reply& r) {
  // Written around the value, never copied: the value keeps its members in
  // the order its command built them.
  std::string out = r.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  out += write_json(r.value);
  out += '}';
  return out;
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::uint32_t, std::string> ListenerTable::listen(const json& args) {
  auto ev = args.find("event");
  if (ev == args.end() || !ev->is_string() || !valid_event_name(ev->get_ref<const std::string&>()))
    return Unexpected<std::string>{"listen: invalid event name"};
  auto h = args.find("handler");
  if (h == args.end() || !(h->is_number_unsigned() || h->is_number_integer()))
    return Unexpected<std::string>{"listen: handler must be a callback id"};
  std::uint32_t id = next_id_++;
  listeners_[id] = Listener{id, ev->get<std::string>(), h->get<std::int64_t>()};
  return id;
}

Result<void, std::string> ListenerTable::unlisten(const json& args) {
  auto ev = args.find("event");
  if (ev == args.end() || !ev->is_string() || !valid_event_name(ev->get_ref<const std::string&>()))
    return Unexpected<std::string>{"unlisten: invalid event name"};
  auto id = args.find("eventId");
  if (id == args.end() || !id->is_number_unsigned()) return Unexpected<std::string>{"unlisten: eventId must be an event id"};
  auto it = listeners_.find(id->get<std::uint32_t>());
  if (it != listeners_.end() && it->second.event == ev->get<std::string>()) listeners_.erase(it);
  return {};
}

std::vector<ListenerTable::Listener> ListenerTable::for_event(std::string_view event) const {
  std::vector<Listener> out;
  for (const auto& [id, l] : listeners_)
    if (l.event == event) out.push_back(l);
  return out;
}

std::string event_record(std::string_view event, std::uint32_t id, const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json head = nlohmann::ordered_json::object();
  head["event"] = event;
  head["id"] = id;
  std::string out = write_json(head);
  out.pop_back();  // the closing brace
  out += R"(,"payload":)";
  out += write_json(payload);
  out += '}';
  return out;
}

}  // namespace talmira::platform
