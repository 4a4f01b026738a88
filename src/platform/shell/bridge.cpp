#include "platform/shell/bridge.h"


namespace talmira::platform {

using nlohmann::json;

Result<BridgeCall, std::string> parse_bridge_message(std::string_view text) {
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
  json out = json::object();
  out["ok"] = r.ok;
  out[r.ok ? "value" : "error"] = r.value;
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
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

json event_record(std::string_view event, std::uint32_t id, const json& payload) {
  return json{{"event", event}, {"id", id}, {"payload", payload}};
}

}  // namespace talmira::platform
