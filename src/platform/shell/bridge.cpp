/*
 * Turns the raw text a page sends into checked values, decides whether a command may run, and
 * writes replies and events back as JSON text. Commands go through a full JSON parse that refuses
 * deep nesting and repeated members, while the hello and piece acknowledgement messages are
 * matched character by character against one fixed spelling. The address at the end of a message
 * can be read without parsing the rest. Call names and keys on these paths pass through
 * valid_call_id, whose narrow alphabet lets the fixed-form readers split text at quotes. Only
 * ListenerTable keeps state between calls.
 */
#include "platform/shell/bridge.h"

#include <fmt/format.h>

#include "base/json_write.h"
#include "base/strict_json.h"

namespace talmira::platform {

using nlohmann::json;

namespace {

// Builds the message in one pass while it watches the nesting (the message
// object is one level above its arguments) and notes the command it names,
// so that a refusal for depth can still name the command when "cmd" came
// before the deep part.
class MessageReader : public strict_json::BoundedDom {
 public:
  explicit MessageReader(json& out) : BoundedDom(out, strict_json::kMaxDepth + 1, strict_json::Repeated::Refuse) {}

  // Filled during the parse, so it is there even when the parse stops early. Stays empty when the
  // member is missing or not a string.
  std::optional<std::string> cmd;

  bool null() { return value() && BoundedDom::null(); }
  bool boolean(bool b) { return value() && BoundedDom::boolean(b); }
  bool number_integer(std::int64_t n) { return value() && BoundedDom::number_integer(n); }
  bool number_unsigned(std::uint64_t n) { return value() && BoundedDom::number_unsigned(n); }
  bool number_float(double d, const std::string& s) { return value() && BoundedDom::number_float(d, s); }
  bool binary(json::binary_t& b) { return value() && BoundedDom::binary(b); }
  bool string(std::string& s) {
    // The flag has to be read here, before value() clears it on the next line.
    if (cmd_next_ && !cmd) cmd = s;
    return value() && BoundedDom::string(s);
  }
  bool key(std::string& k) {
    // Depth 1 means directly inside the message object, so a "cmd" among the arguments, as in
    // {"args":{"cmd":"x"}}, is not taken for the command's name.
    cmd_next_ = depth() == 1 && k == "cmd";
    return BoundedDom::key(k);
  }
  bool start_object(std::size_t n) { return value() && BoundedDom::start_object(n); }
  // Clearing the flag here matters for {"cmd":["x"]}: otherwise "x", the next string seen, would
  // be taken as the command.
  bool start_array(std::size_t n) { return value() && BoundedDom::start_array(n); }

 private:
  // Runs before each value is stored, so the flag covers only the value right after its key.
  // Returns true just to chain with the base call.
  bool value() {
    cmd_next_ = false;
    return true;
  }
  bool cmd_next_ = false;
};

}  // namespace

// Gives the call, or the text of the refusal. The reader's specific findings are asked about
// before the general parse result, because a generic "malformed" would hide them.
Result<BridgeCall, std::string> parse_bridge_message(std::string_view text) {
  // JSON text has no raw NUL; one means the message is not what it seems.
  if (text.find('\0') != std::string_view::npos) return Unexpected<std::string>{"malformed bridge message"};
  json msg;
  MessageReader reader(msg);
  bool readable = json::sax_parse(text.begin(), text.end(), &reader);
  if (reader.too_deep) {
    std::string why = fmt::format("nesting deeper than {} levels", strict_json::kMaxDepth);
    if (reader.cmd) return Unexpected<std::string>{"invalid arguments for command " + *reader.cmd + ": " + why};
    return Unexpected<std::string>{"malformed bridge message: " + why};
  }
  if (reader.repeated_member) {
    std::string why = fmt::format("duplicate member `{}`", *reader.repeated_member);
    // A repeat at depth 1 is among the message's own members, perhaps "cmd" itself, so the command
    // is blamed only for deeper ones.
    if (reader.cmd && reader.repeated_depth > 1)
      return Unexpected<std::string>{"invalid arguments for command " + *reader.cmd + ": " + why};
    return Unexpected<std::string>{"malformed bridge message: " + why};
  }
  if (!readable || reader.is_errored() || !msg.is_object())
    return Unexpected<std::string>{"malformed bridge message"};
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return Unexpected<std::string>{"malformed bridge message: no command"};
  BridgeCall call;
  call.cmd = cmd->get<std::string>();
  auto args = msg.find("args");
  // Absent and null arguments both become an empty object, so call.args is an object in every call
  // returned.
  if (args == msg.end() || args->is_null()) {
    call.args = json::object();
  } else if (args->is_object()) {
    call.args = std::move(*args);
  } else {
    return Unexpected<std::string>{"command " + call.cmd + ": arguments must be a JSON object"};
  }
  // The call name and the key are both optional, but one that is present must be valid or the
  // whole message is refused.
  if (auto id = msg.find("call"); id != msg.end()) {
    if (!id->is_string() || !valid_call_id(id->get_ref<const std::string&>()))
      return Unexpected<std::string>{"malformed bridge message: bad call id"};
    call.call = id->get<std::string>();
  }
  if (auto key = msg.find("key"); key != msg.end()) {
    if (!key->is_string() || !valid_call_id(key->get_ref<const std::string&>()))
      return Unexpected<std::string>{"malformed bridge message: bad key"};
    call.key = key->get<std::string>();
  }
  return call;
}

// Looks only at the tail, so it can find where to answer even for a message that
// parse_bridge_message refuses. For {"cmd":"x","call":"c1","key":"k1"} the part between kCall and
// kEnd is c1","key":"k1, which kKey splits into c1 and k1.
std::optional<AnswerAddress> answer_address(std::string_view text) {
  constexpr std::string_view kCall = R"(,"call":")", kKey = R"(","key":")", kEnd = R"("})";
  if (text.size() < kEnd.size() || text.substr(text.size() - kEnd.size()) != kEnd) return std::nullopt;
  const auto at = text.rfind(kCall);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kCall.size(), text.size() - kEnd.size() - at - kCall.size());
  const auto mid = rest.find(kKey);
  if (mid == std::string_view::npos) return std::nullopt;
  std::string_view call = rest.substr(0, mid), key = rest.substr(mid + kKey.size());
  if (!valid_call_id(call) || !valid_call_id(key)) return std::nullopt;
  return AnswerAddress{std::string(call), std::string(key)};
}

std::optional<std::string> parse_hello(std::string_view text) {
  constexpr std::string_view kHead = R"({"hello":")", kEnd = R"("})";
  // Using <= refuses an empty key and keeps the length subtraction below from wrapping.
  // {"hello":"k1"} has 14 characters; less 10 and 2, the key has 2.
  if (text.size() <= kHead.size() + kEnd.size() || text.substr(0, kHead.size()) != kHead ||
      text.substr(text.size() - kEnd.size()) != kEnd)
    return std::nullopt;
  std::string_view key = text.substr(kHead.size(), text.size() - kHead.size() - kEnd.size());
  if (!valid_call_id(key)) return std::nullopt;
  return std::string(key);
}

std::optional<PieceAck> parse_piece_ack(std::string_view text) {
  constexpr std::string_view kHead = R"({"took":)", kTaken = R"(,"taken":)";
  if (text.substr(0, kHead.size()) != kHead) return std::nullopt;
  std::string_view rest = text.substr(kHead.size());
  std::uint64_t n = 0;
  std::size_t digits = 0;
  // Ten digits hold the largest 32-bit number and cannot overflow n. An eleventh stays in `rest`
  // and fails the match with kTaken.
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 10) {
    n = n * 10 + static_cast<std::uint64_t>(rest[digits] - '0');
    ++digits;
  }
  // Leading zeros are refused, so each number has one spelling: 0 passes, 07 does not.
  if (digits == 0 || n > 0xFFFFFFFFu || (digits > 1 && rest[0] == '0')) return std::nullopt;
  rest = rest.substr(digits);
  if (rest.substr(0, kTaken.size()) != kTaken) return std::nullopt;
  rest = rest.substr(kTaken.size());
  PieceAck ack;
  ack.number = static_cast<std::uint32_t>(n);
  if (rest.substr(0, 4) == "true") {
    ack.taken = true;
    rest = rest.substr(4);
  } else if (rest.substr(0, 5) == "false") {
    rest = rest.substr(5);
  } else {
    return std::nullopt;
  }
  // The rest is the address every message of the bridge's ends with.
  if (rest.substr(0, 1) != ",") return std::nullopt;
  auto to = answer_address(rest);
  // answer_address accepts anything before the address, so the length must prove that nothing else
  // is there. The empty form has 20 characters; with c1 and k1 `rest` must have exactly 24.
  if (!to || rest.size() != std::string_view(R"(,"call":"","key":""})").size() + to->call.size() + to->key.size())
    return std::nullopt;
  ack.call = std::move(to->call);
  ack.key = std::move(to->key);
  return ack;
}

// One to 64 ASCII letters, digits, hyphens or underscores. Such a name needs no JSON escaping and
// cannot contain the quotes that the fixed-form readers split at.
bool valid_call_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_page_origin(std::string_view uri) {
  std::string prefix = std::string(kAssetScheme) + "://" + std::string(kAssetHost);
  if (uri.substr(0, prefix.size()) != prefix) return false;
  // The host must end where the prefix ends. Without the check of the next character, a longer
  // host name that merely starts with kAssetHost would pass.
  if (uri.size() == prefix.size()) return true;
  char next = uri[prefix.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string unknown_command_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

// Nothing returned means the command may run. The origin is asked first, and an empty admission
// function refuses every command.
std::optional<std::string> refusal(const CommandAdmission& admitted, std::string_view committed_uri,
                                   std::string_view window_label, std::string_view cmd) {
  if (!is_page_origin(committed_uri)) return "command " + std::string(cmd) + " is not allowed from this origin";
  if (!admitted || !admitted(cmd, window_label))
    return "command " + std::string(cmd) + " is not allowed for window " + std::string(window_label);
  return std::nullopt;
}

std::string reply_text(const Reply& r) {
  // Written around the value, never copied: the value keeps its members in
  // the order its command built them.
  std::string out = r.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  if (r.value_text) {
    // The one extra byte is for the closing brace, so a large shared text is appended without
    // growing the string again.
    out.reserve(out.size() + r.value_text->size() + 1);
    out += *r.value_text;
  } else {
    out += write_json(r.value);
  }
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
  if (listeners_.size() >= kMaxListeners)
    return Unexpected<std::string>{fmt::format("listen: more than {} listeners", kMaxListeners)};
  // An id is used up only after every check has passed, so a refused listen leaves the table and
  // the numbering unchanged.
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
  // The id must belong to the named event. An unknown id or another event's id removes nothing and
  // still counts as success, so a repeated unlisten does no harm.
  if (it != listeners_.end() && it->second.event == ev->get<std::string>()) listeners_.erase(it);
  return {};
}

// Returns copies, so the caller can go through them while listeners are added or removed.
std::vector<ListenerTable::Listener> ListenerTable::for_event(std::string_view event) const {
  std::vector<Listener> out;
  for (const auto& [id, l] : listeners_)
    if (l.event == event) out.push_back(l);
  return out;
}

// The payload is spliced in as text instead of being copied into `head`. For event "e" and id 3,
// {"event":"e","id":3} loses its brace, then gains ,"payload": with the payload's text and a new
// brace.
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
