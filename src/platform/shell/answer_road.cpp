#include "platform/shell/answer_road.h"

#include <libsoup/soup.h>

#include <chrono>
#include <cstring>

#include "base/json_write.h"
#include "base/log.h"
#include "platform/shell/bridge.h"
#include "platform/shell/gtk_scheme.h"

namespace talmira::platform {

namespace {

constexpr const char* kTarget = "talmira_lib::shell";
constexpr const char* kOkHead = R"({"ok":true,"value":)";
constexpr const char* kErrorHead = R"({"ok":false,"error":)";
constexpr const char kTail[] = "}";

// One line for a long answer the page has read whole: when it passed each
// step, in ms from the engine's line (from its posting when it came from
// elsewhere), and the wall time of that start, so that the page's own
// marks can be set beside them. Any thread.
void log_road(const AnswerMarks& m, std::size_t bytes) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const AnswerMarks::Time start = m.line_read != AnswerMarks::Time{} ? m.line_read : m.posted;
  const auto wall = system_clock::now() - duration_cast<system_clock::duration>(now - start);
  auto ms = [&](AnswerMarks::Time t) {
    return t == AnswerMarks::Time{} ? -1.0 : duration<double, std::milli>(t - start).count();
  };
  log::get(kTarget).info(
      "long answer of {} bytes read by the page; ms from the engine's line at {:.1f} ms of the epoch: checked {:.1f}, "
      "answered {:.1f}, posted {:.1f}, on the main thread {:.1f}, stored {:.1f}, served {:.1f}, read {:.1f}",
      bytes, duration<double, std::milli>(wall.time_since_epoch()).count(), ms(m.checked), ms(m.answered),
      ms(m.posted), ms(m.on_main), ms(m.stored), ms(m.served), ms(now));
}

}  // namespace

Reply too_large_reply() {
  return Reply::app_error(AppError::make(
      ErrorKind::Internal, "INTERNAL", "Ответ программы слишком велик, чтобы показать его. Напишите нам через «Обратную связь»."));
}

// The bytes counted, and how many counted answers hold each shared text:
// a shared text is counted once, while any answer holds it.
class AnswerRoad::Ledger {
 public:
  explicit Ledger(std::size_t bound) : bound_(bound) {}

  bool reserve(std::size_t own, const std::string* shared) {
    std::lock_guard lock(mu_);
    std::size_t need = own;
    auto it = shared ? holders_.find(shared) : holders_.end();
    if (shared && it == holders_.end()) {
      if (shared->size() > bound_ - std::min(bound_, need)) return false;
      need += shared->size();
    }
    if (need > bound_ || bytes_ > bound_ - need) return false;
    bytes_ += need;
    if (shared) ++holders_[shared];
    return true;
  }

  void release(std::size_t own, const std::string* shared) {
    std::lock_guard lock(mu_);
    bytes_ -= own;
    if (!shared) return;
    auto it = holders_.find(shared);
    if (it == holders_.end()) return;
    if (--it->second == 0) {
      bytes_ -= shared->size();
      holders_.erase(it);
    }
  }

  std::size_t bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  const std::size_t bound_;
  mutable std::mutex mu_;
  std::size_t bytes_ = 0;                           // REQUIRES: mu_ held
  std::map<const std::string*, std::size_t> holders_;  // REQUIRES: mu_ held
};

AnswerRoad::Counted::~Counted() { ledger_->release(own_, shared_.get()); }

AnswerRoad::Written::Written(Written&& o) noexcept
    : long_road(o.long_road),
      whole(std::move(o.whole)),
      head(o.head),
      shared(std::move(o.shared)),
      direct(std::exchange(o.direct, nullptr)),
      counted(std::move(o.counted)),
      marks(o.marks) {}

AnswerRoad::Written::~Written() {
  if (direct) g_bytes_unref(direct);
}

std::size_t AnswerRoad::Written::size() const {
  return shared ? std::strlen(head) + shared->size() + 1 : whole.size();
}

GVariant* AnswerRoad::Written::direct_value() const {
  // Trusted: the text was checked where it was made, and a string value of
  // GLib is its bytes with a closing NUL.
  return g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, direct, TRUE);
}

std::optional<std::string_view> AnswerRoad::call_of(std::string_view path) {
  if (path.substr(0, kPath.size()) != kPath) return std::nullopt;
  return path.substr(kPath.size());
}

AnswerRoad::AnswerRoad(Limits limits)
    : limits_(limits), ledger_(std::make_shared<Ledger>(limits.max_waiting_bytes)) {}

AnswerRoad::Written AnswerRoad::write(const Reply& r) const {
  Written w;
  w.marks = r.marks;
  const char* head = r.ok ? kOkHead : kErrorHead;
  std::size_t size = 0;
  if (r.value_text) {
    // Its size is known: nothing is built before the bound is asked.
    size = std::strlen(head) + r.value_text->size() + 1;
  } else {
    w.whole = head;
    w.whole += write_json(r.value);
    w.whole += kTail;
    size = w.whole.size();
  }
  const bool long_road = size > limits_.direct_limit;
  // A long answer around a shared text counts the text once for all who
  // hold it; a direct one counts its own copy.
  const bool shares = r.value_text && long_road;
  bool refused = size > limits_.max_text;
  if (refused) {
    log::get(kTarget).warn("reply of {} bytes is too large for the page; answering an error", size);
  } else if (!ledger_->reserve(shares ? size - r.value_text->size() : size, shares ? r.value_text.get() : nullptr)) {
    refused = true;
    log::get(kTarget).warn("reply of {} bytes would take the answers waiting for the page past {} bytes; "
                           "answering an error",
                           size, limits_.max_waiting_bytes);
  }
  if (refused) {
    // Small and not counted: it goes whatever waits.
    Written e;
    auto* text = new std::string(kErrorHead);
    *text += write_json(too_large_reply().value);
    *text += kTail;
    e.direct = g_bytes_new_with_free_func(text->data(), text->size() + 1,
                                          +[](gpointer p) { delete static_cast<std::string*>(p); }, text);
    return e;
  }
  w.counted = std::make_unique<Counted>(ledger_, shares ? size - r.value_text->size() : size,
                                        shares ? r.value_text : nullptr);
  w.long_road = long_road;
  if (long_road) {
    if (r.value_text) {
      w.head = head;
      w.shared = r.value_text;
    }
    return w;
  }
  if (r.value_text) {
    // The one copy of the direct road, at most its limit.
    auto* buf = static_cast<char*>(g_malloc(size + 1));
    const std::size_t h = std::strlen(head);
    std::memcpy(buf, head, h);
    std::memcpy(buf + h, r.value_text->data(), r.value_text->size());
    buf[size - 1] = '}';
    buf[size] = '\0';
    w.direct = g_bytes_new_take(buf, size + 1);
  } else {
    // The string's own bytes, its closing NUL with them.
    auto* text = new std::string(std::move(w.whole));
    w.direct = g_bytes_new_with_free_func(text->data(), text->size() + 1,
                                          +[](gpointer p) { delete static_cast<std::string*>(p); }, text);
    w.whole.clear();
  }
  return w;
}

bool AnswerRoad::begin(const std::string& call) { return in_flight_.insert(call).second; }

void AnswerRoad::end(const std::string& call) {
  if (auto it = in_flight_.find(call); it != in_flight_.end()) in_flight_.erase(it);
}

void AnswerRoad::hold(const std::string& call, const std::string& key, Written answer) {
  answer.marks.stored = std::chrono::steady_clock::now();
  waiting_.erase({call, key});
  waiting_.emplace(std::pair{call, key}, std::move(answer));
}

void AnswerRoad::drop(const std::string& call, const std::string& key) { waiting_.erase({call, key}); }

void AnswerRoad::clear() {
  waiting_.clear();
  in_flight_.clear();
}

std::size_t AnswerRoad::waiting_bytes() const { return ledger_->bytes(); }

void AnswerRoad::serve(WebKitURISchemeRequest* req, std::string_view call) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req);
  const char* key = headers ? soup_message_headers_get_one(headers, kKeyHeader) : nullptr;
  if (key == nullptr || !valid_call_id(call)) return finish_not_found(req);
  auto it = waiting_.find(std::pair{std::string(call), std::string(key)});
  if (it == waiting_.end()) return finish_not_found(req);
  // Logged with its steps once the web view has let the last piece go.
  std::shared_ptr<Written> held(new Written(std::move(it->second)), [](Written* w) {
    log_road(w->marks, w->size());
    delete w;
  });
  waiting_.erase(it);
  held->marks.served = std::chrono::steady_clock::now();
  const std::size_t size = held->size();
  // Each piece holds the answer (and what it counts) until the web view
  // lets it go, on whatever thread that is; the shared text itself is read
  // where its holders keep it.
  auto piece = [&held](const void* data, std::size_t n) {
    return g_bytes_new_with_free_func(data, n, +[](gpointer p) { delete static_cast<std::shared_ptr<Written>*>(p); },
                                      new std::shared_ptr<Written>(held));
  };
  GInputStream* stream = g_memory_input_stream_new();
  auto add = [stream](GBytes* bytes) {
    g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream), bytes);
    g_bytes_unref(bytes);
  };
  if (held->shared) {
    add(piece(held->head, std::strlen(held->head)));
    add(piece(held->shared->data(), held->shared->size()));
    add(piece(kTail, 1));
  } else {
    add(piece(held->whole.data(), held->whole.size()));
  }
  held.reset();
  finish_with_stream(req, stream, size, "application/json; charset=utf-8", true);
  g_object_unref(stream);
}

}  // namespace talmira::platform
