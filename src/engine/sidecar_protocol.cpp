#include "engine/sidecar_protocol.h"

#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "base/json_check.h"
#include "base/log.h"
#include "base/strict_json.h"
#include "base/text.h"

namespace talmira {
namespace {

using nlohmann::json;

spdlog::logger& logger() { return log::get("talmira_lib::sidecar"); }

bool is_ascii_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

void append_bytes(LineBuffer& lb, std::string_view bytes) {
  if (bytes.empty()) return;
  if (lb.discarding) {
    lb.overflow += bytes.size();
  } else if (lb.buffer.size() + bytes.size() > lb.limit) {
    lb.discarding = true;
    lb.overflow = lb.buffer.size() + bytes.size();
    std::string().swap(lb.buffer);
  } else {
    lb.buffer.append(bytes);
  }
}

// Yields a finished line's bytes, or nothing for a blank one.
void push_line(std::string&& line, std::vector<LineItem>& out) {
  if (line.empty()) return;
  if (line.back() == '\r') line.pop_back();
  bool blank = true;
  for (unsigned char c : line) {
    if (!is_ascii_space(c)) {
      blank = false;
      break;
    }
  }
  if (blank) return;
  out.push_back(LineItem{false, std::move(line), 0});
}

bool is_integer_one(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 1;
  if (v.is_number_integer()) return v.get<std::int64_t>() == 1;
  return false;
}

std::int64_t protocol_of(const json& data) {
  auto it = data.find("protocol");
  if (it == data.end()) return -1;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? -1
                                                                                    : static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return -1;
}

json take_object(json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return json::object();
  return std::move(*it);
}

json number_or_null(const json& data, const char* key) {
  auto it = data.find(key);
  if (it != data.end() && it->is_number()) return *it;
  return nullptr;
}

void handle_progress(EngineShared& shared, const std::string& id, const json& data) {
  // A waiting request's progress goes to the page under the id the page
  // knows it by; any other (late, or for an id nobody sent) under the
  // line's own, which names no call of the page.
  std::string shown = shared.with_pending([&](PendingMap& pending) {
    auto it = pending.find(id);
    if (it == pending.end()) return id;
    it->second.activity->store(shared.now_ms());
    return it->second.shown_id.empty() ? id : it->second.shown_id;
  });
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  event["id"] = std::move(shown);
  event["stage"] = json_str_field(data, "stage").value_or("");
  event["message"] = json_str_field(data, "message").value_or("");
  event["current"] = number_or_null(data, "current");
  event["total"] = number_or_null(data, "total");
  shared.emitter("engine://progress", std::move(event));
}

// The waiting request of that id, taken out of the map; nothing (logged)
// when none waits: the answer of a request that has ended (it came late or
// twice) or of an id never sent is dropped.
std::optional<PendingRequest> take_pending(EngineShared& shared, const std::string& id) {
  std::optional<PendingRequest> entry = shared.with_pending([&](PendingMap& pending) {
    std::optional<PendingRequest> taken;
    auto it = pending.find(id);
    if (it != pending.end()) {
      taken.emplace(std::move(it->second));
      pending.erase(it);
    }
    return taken;
  });
  if (!entry) logger().debug("engine: response for unknown request id");
  return entry;
}

void complete(EngineShared& shared, const std::string& id, EngineReply outcome) {
  if (auto entry = take_pending(shared, id)) entry->reply.send(std::move(outcome));
}

// Reads one line as strict_json::parse_bounded does (of a member given
// twice the later one is kept) and lists the objects in which a member was
// given twice, by JSON pointer ("/result/stats"), for the readers of
// records that refuse them.
class LineReader : public strict_json::BoundedDom {
 public:
  explicit LineReader(json& out) : BoundedDom(out) {}

  std::vector<std::string> repeated;

  bool null() { return scalar() && BoundedDom::null(); }
  bool boolean(bool b) { return scalar() && BoundedDom::boolean(b); }
  bool number_integer(std::int64_t n) { return scalar() && BoundedDom::number_integer(n); }
  bool number_unsigned(std::uint64_t n) { return scalar() && BoundedDom::number_unsigned(n); }
  bool number_float(double d, const std::string& s) { return scalar() && BoundedDom::number_float(d, s); }
  bool binary(json::binary_t& b) { return scalar() && BoundedDom::binary(b); }
  bool string(std::string& s) { return scalar() && BoundedDom::string(s); }
  bool start_object(std::size_t n) { return open(true) && BoundedDom::start_object(n); }
  bool start_array(std::size_t n) { return open(false) && BoundedDom::start_array(n); }
  bool end_object() { return close() && BoundedDom::end_object(); }
  bool end_array() { return close() && BoundedDom::end_array(); }
  bool key(std::string& k) {
    Frame& f = frames_.back();
    f.key = k;
    if (!f.names.insert(k).second && !f.noted) {
      f.noted = true;
      repeated.push_back(f.pointer);
    }
    return BoundedDom::key(k);
  }

 private:
  struct Frame {
    bool object = false;
    std::string pointer;        // of this container
    std::size_t next = 0;       // arrays: the index of the next element
    std::string key;            // objects: the member being read
    std::set<std::string> names;
    bool noted = false;
  };

  bool scalar() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().next;
    return true;
  }
  bool open(bool object) {
    Frame f;
    f.object = object;
    if (!frames_.empty()) {
      Frame& parent = frames_.back();
      f.pointer = parent.pointer + '/';
      if (parent.object) {
        for (char c : parent.key) {
          if (c == '~') f.pointer += "~0";
          else if (c == '/') f.pointer += "~1";
          else f.pointer += c;
        }
      } else {
        f.pointer += std::to_string(parent.next++);
      }
    }
    frames_.push_back(std::move(f));
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
};

// A value already checked as the line was (json_check::check) as
// a tree, or a discarded value, as strict_json::parse_bounded reads it;
// `repeated` lists its objects that gave a member twice.
json read_tree(std::string_view text, std::vector<std::string>& repeated) {
  json out;
  LineReader reader(out);
  bool ok = json::sax_parse(text.begin(), text.end(), &reader);
  if (!ok || reader.too_deep || reader.is_errored()) return json(json::value_t::discarded);
  repeated = std::move(reader.repeated);
  return out;
}

std::string_view span_of(std::string_view line, const strict_json::MemberSpan& m) {
  return line.substr(m.offset, m.length);
}

// Completes the request of a successful answer with its result: as the
// bytes it came as when the request asked for them so, else as a tree.
// Nothing of a result that nobody waits for is read.
void complete_with_result(EngineShared& shared, const std::string& id, std::string_view line,
                          strict_json::MemberSpan* result, std::chrono::steady_clock::time_point line_read,
                          std::chrono::steady_clock::time_point checked) {
  auto entry = take_pending(shared, id);
  if (!entry) return;
  if (entry->text) {
    ResultText text;
    if (result) {
      text.text = std::make_shared<const std::string>(span_of(line, *result));
      text.members = std::move(result->members);
      for (auto& m : text.members) m.offset -= result->offset;
    } else {
      text.text = std::make_shared<const std::string>("null");
    }
    text.line_read = line_read;
    text.checked = checked;
    *entry->text = std::move(text);
    entry->reply.send(EngineReply(json(nullptr)));
    return;
  }
  json value = nullptr;
  std::vector<std::string> repeated;
  if (result) {
    value = read_tree(span_of(line, *result), repeated);
    if (value.is_discarded()) {
      entry->reply.send(AppError::make(ErrorKind::Engine, "ENGINE_PROTOCOL", kMsgProtocol));
      return;
    }
  }
  if (entry->repeated) *entry->repeated = std::move(repeated);
  entry->reply.send(EngineReply(std::move(value)));
}

}  // namespace

void split_output_lines(LineBuffer& lb, std::string_view chunk, std::vector<LineItem>& out) {
  while (!chunk.empty()) {
    const void* hit = std::memchr(chunk.data(), '\n', chunk.size());
    if (!hit) {
      append_bytes(lb, chunk);
      return;
    }
    std::size_t n = static_cast<const char*>(hit) - chunk.data();
    std::string_view head = chunk.substr(0, n);
    chunk.remove_prefix(n + 1);
    if (!lb.discarding && lb.buffer.empty() && head.size() <= lb.limit) {
      // The whole line lies in this chunk: copy it once.
      push_line(std::string(head), out);
      continue;
    }
    append_bytes(lb, head);
    finish_partial_line(lb, out);
  }
}

void finish_partial_line(LineBuffer& lb, std::vector<LineItem>& out) {
  if (lb.discarding) {
    out.push_back(LineItem{true, {}, lb.overflow});
    lb.discarding = false;
    lb.overflow = 0;
    return;
  }
  std::string line = std::move(lb.buffer);
  lb.buffer = std::string();
  push_line(std::move(line), out);
}

std::optional<std::string> json_str_field(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string default_error_code() { return "INTERNAL"; }
std::string default_error_message() { return "Модуль обработки вернул ошибку."; }

std::optional<std::string> non_blank(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  if (trim_unicode(*text).empty()) return std::nullopt;
  return text;
}

AppError engine_error_to_app_error(std::optional<std::string> code, std::optional<std::string> message,
                                   const json* details) {
  std::string c = code && !code->empty() ? std::move(*code) : default_error_code();
  std::string m = non_blank(std::move(message)).value_or(default_error_message());
  AppError err = AppError::make_owned(ErrorKind::Engine, c, std::move(m));
  if (details && !details->is_null()) {
    if (details->is_object()) {
      std::map<std::string, json> d;
      for (auto it = details->begin(); it != details->end(); ++it) d.emplace(it.key(), it.value());
      err.details = std::move(d);
    } else {
      err.add_detail("value", *details);
    }
  }
  return err;
}

std::string build_request_line(std::string_view id, std::string_view method, const json& params) {
  // Written member by member, in the byte order of the keys, straight into
  // the line: the params are not copied into a request object first.
  std::string line;
  line.reserve(128);
  nlohmann::detail::serializer<json> out(nlohmann::detail::output_adapter<char>(line), ' ',
                                         json::error_handler_t::replace);
  line += "{\"id\":";
  out.dump(json(id), false, false, 0);
  line += ",\"method\":";
  out.dump(json(method), false, false, 0);
  line += ",\"params\":";
  out.dump(params, false, false, 0);
  line += ",\"v\":1}\n";
  return line;
}

void fail_oldest_pending(EngineShared& shared, std::string_view what) {
  std::optional<PendingRequest> oldest = shared.with_pending([](PendingMap& pending) {
    std::optional<PendingRequest> taken;
    auto best = pending.end();
    for (auto it = pending.begin(); it != pending.end(); ++it)
      if (best == pending.end() || it->second.seq < best->second.seq) best = it;
    if (best != pending.end()) {
      taken.emplace(std::move(best->second));
      pending.erase(best);
    }
    return taken;
  });
  if (!oldest) {
    logger().warn("engine: {}; no request was waiting", what);
    return;
  }
  logger().warn("engine: {}; failing the oldest pending request", what);
  oldest->reply.send(AppError::make(ErrorKind::Engine, "ENGINE_PROTOCOL", kMsgProtocol));
}

bool handle_engine_line(EngineShared& shared, std::string_view line, bool& ready) {
  const auto line_read = std::chrono::steady_clock::now();
  shared.last_output_ms.store(shared.now_ms());

  auto unreadable = [&] {
    fail_oldest_pending(shared, fmt::format("unreadable stdout line ({} bytes)", line.size()));
    return true;
  };

  // The whole line is checked once, building nothing (a line nested deeper
  // than the bound is unreadable); then only the members around the result
  // are built. The result is read, or handed on as it came, by whoever
  // waits for it.
  auto checked = json_check::check(line, 2);
  if (!checked || !checked->object) return unreadable();
  const auto checked_at = std::chrono::steady_clock::now();
  json obj = json::object();
  strict_json::MemberSpan* result = nullptr;
  std::vector<std::string> unused;
  for (auto& m : checked->members) {
    // Of a member given twice the later one counts.
    if (m.name == "result") {
      result = &m;
      continue;
    }
    obj[m.name] = read_tree(span_of(line, m), unused);
  }
  auto v = obj.find("v");
  if (v == obj.end() || !is_integer_one(*v)) return unreadable();

  auto event = obj.find("event");
  if (event != obj.end() && event->is_string()) {
    std::string name = event->get<std::string>();
    json data = take_object(obj, "data");
    if (name == "progress") {
      auto id = json_str_field(obj, "id");
      if (!id) return unreadable();
      handle_progress(shared, *id, data);
      return true;
    }
    if (name == "ready") {
      std::int64_t protocol = protocol_of(data);
      auto version = json_str_field(data, "engine_version");
      if (protocol != 1) {
        logger().error("engine protocol {} is not supported (expected {})", protocol, 1);
        return false;
      }
      ready = true;
      logger().info("engine ready (version {})", version.value_or("?"));
      VersionChange change = KeepVersion{};
      if (version) change = std::optional<std::string>(*version);
      set_engine_status(shared, EngineState::Ready, std::move(change), std::nullopt);
      return true;
    }
    logger().debug("engine: unknown event {}", name);
    return true;
  }

  auto id = json_str_field(obj, "id");
  auto ok = obj.find("ok");
  if (!id || ok == obj.end() || !ok->is_boolean()) return unreadable();
  if (ok->get<bool>()) {
    complete_with_result(shared, *id, line, result, line_read, checked_at);
  } else {
    json error = take_object(obj, "error");
    auto details = error.find("details");
    AppError err = engine_error_to_app_error(json_str_field(error, "code"), json_str_field(error, "message"),
                                             details == error.end() ? nullptr : &*details);
    complete(shared, *id, EngineReply(std::move(err)));
  }
  return true;
}

}  // namespace talmira
