#include "platform/shell/answer_road.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/json_write.h"
#include "base/log.h"
#include "base/mutex.h"

namespace talmira::platform {

namespace {

constexpr const char* kTarget = "talmira_lib::shell";
constexpr const char* kOkHead = R"({"ok":true,"value":)";
constexpr const char* kErrorHead = R"({"ok":false,"error":)";
constexpr const char kTail[] = "}";
// The least piece holds a character past U+FFFF: two escapes.
constexpr std::size_t kMinPiece = 12;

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

// The character that begins at `p`, of at most `left` bytes, and its
// length; a byte that begins no character of UTF-8 is U+FFFD of one byte.
std::pair<char32_t, std::size_t> decode_utf8(const unsigned char* p, std::size_t left) {
  constexpr std::pair<char32_t, std::size_t> kStray{0xFFFD, 1};
  const unsigned c = p[0];
  std::size_t len = 0;
  char32_t cp = 0, least = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, least = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, least = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, least = 0x10000;
  } else {
    return kStray;
  }
  if (left < len) return kStray;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return kStray;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kStray;
  return {cp, len};
}

// The characters of `text` from its start written to out[n...] in ASCII,
// each whole while it fits within `room` bytes of `out`: ASCII as it
// stands, any other as its JSON escape. The bytes of `text` taken.
std::size_t escape_ascii(std::string_view text, char* out, std::size_t& n, std::size_t room) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape = [&](char32_t unit) {
    char* o = out + n;
    o[0] = '\\';
    o[1] = 'u';
    o[2] = kHex[(unit >> 12) & 15];
    o[3] = kHex[(unit >> 8) & 15];
    o[4] = kHex[(unit >> 4) & 15];
    o[5] = kHex[unit & 15];
    n += 6;
  };
  const auto* u = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size && n < room) {
    // A run of ASCII as it stands, eight bytes at a time while it lasts.
    const std::size_t stop = i + std::min(size - i, room - n);
    std::size_t j = i;
    for (std::uint64_t w; j + 8 <= stop; j += 8) {
      std::memcpy(&w, u + j, 8);
      if (w & 0x8080808080808080u) break;
    }
    while (j < stop && u[j] < 0x80) ++j;
    std::memcpy(out + n, u + i, j - i);
    n += j - i;
    i = j;
    if (i == size || u[i] < 0x80) break;
    // A two-byte character (Cyrillic among them) read in place.
    if (u[i] >= 0xC2 && u[i] <= 0xDF && i + 1 < size && (u[i + 1] & 0xC0) == 0x80) {
      if (room - n < 6) break;
      escape(static_cast<char32_t>(((u[i] & 0x1F) << 6) | (u[i + 1] & 0x3F)));
      i += 2;
      continue;
    }
    auto [cp, len] = decode_utf8(u + i, size - i);
    if (room - n < (cp > 0xFFFF ? 12u : 6u)) break;
    if (cp > 0xFFFF) {
      escape(0xD800 + ((cp - 0x10000) >> 10));
      escape(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      escape(cp);
    }
    i += len;
  }
  return i;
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
    MutexLock lock(mu_);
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
    MutexLock lock(mu_);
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
    MutexLock lock(mu_);
    return bytes_;
  }

 private:
  const std::size_t bound_;
  mutable Mutex mu_;
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
  std::map<const std::string*, std::size_t> holders_ GUARDED_BY(mu_);
};

AnswerRoad::Counted::~Counted() { ledger_->release(own_, shared_.get()); }

AnswerRoad::Written::Written(Written&& o) noexcept
    : long_road(o.long_road),
      whole(std::move(o.whole)),
      head(o.head),
      shared(std::move(o.shared)),
      direct(std::move(o.direct)),
      counted(std::move(o.counted)),
      marks(o.marks) {}

AnswerRoad::Written::~Written() = default;

std::size_t AnswerRoad::Written::size() const {
  return shared ? std::strlen(head) + shared->size() + 1 : whole.size();
}

GVariant* AnswerRoad::Written::direct_value() const {
  // Trusted: the text was checked where it was made, and a string value of
  // GLib is its bytes with a closing NUL.
  return g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, direct.get(), TRUE);
}

std::string_view AnswerRoad::Written::part_at(std::size_t from) const {
  if (!shared) return std::string_view(whole).substr(from);
  const std::string_view parts[] = {head, *shared, std::string_view(kTail, 1)};
  for (std::string_view part : parts) {
    if (from < part.size()) return part.substr(from);
    from -= part.size();
  }
  return {};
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
    e.direct.reset(g_bytes_new_with_free_func(text->data(), text->size() + 1,
                                              +[](gpointer p) { delete static_cast<std::string*>(p); }, text));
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
    w.direct.reset(g_bytes_new_take(buf, size + 1));
  } else {
    // The string's own bytes, its closing NUL with them.
    auto* text = new std::string(std::move(w.whole));
    w.direct.reset(g_bytes_new_with_free_func(text->data(), text->size() + 1,
                                              +[](gpointer p) { delete static_cast<std::string*>(p); }, text));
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
  drop(call, key);
  waiting_.emplace(Address{call, key}, Long{std::move(answer), next_turn_++});
}

void AnswerRoad::let_go(std::map<Address, Long>::iterator it) {
  if (it->second.moving) --moving_;
  waiting_.erase(it);
}

void AnswerRoad::drop(const std::string& call, const std::string& key) {
  if (auto it = waiting_.find(Address{call, key}); it != waiting_.end()) let_go(it);
}

void AnswerRoad::clear() {
  waiting_.clear();
  moving_ = 0;
  in_flight_.clear();
}

std::size_t AnswerRoad::waiting_bytes() const { return ledger_->bytes(); }

std::optional<AnswerRoad::Piece> AnswerRoad::next_piece() {
  const std::size_t depth = std::max<std::size_t>(limits_.pieces_in_flight, 1);
  auto next = waiting_.end();
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    const Long& l = it->second;
    if (l.in_flight >= depth || l.sent == l.answer.size()) continue;
    if (l.moving) {
      next = it;
      break;
    }
    if (moving_ < std::max<std::size_t>(limits_.moving_at_once, 1) &&
        (next == waiting_.end() || l.turn < next->second.turn))
      next = it;
  }
  if (next == waiting_.end()) return std::nullopt;
  Long& l = next->second;
  if (!l.moving) {
    l.moving = true;
    ++moving_;
    l.answer.marks.served = std::chrono::steady_clock::now();
  }
  const std::size_t size = l.answer.size();
  const std::size_t budget = std::max<std::size_t>(limits_.piece_size, kMinPiece);
  // No character grows past six times its bytes (a stray byte's escape is
  // six), so this holds the piece however its text turns out.
  const std::size_t room = std::min(budget, 6 * (size - l.sent));
  auto* buf = static_cast<char*>(g_malloc(room + 1));
  std::size_t end = l.sent, n = 0;
  while (end < size) {
    const std::string_view part = l.answer.part_at(end);
    const std::size_t taken = escape_ascii(part, buf, n, room);
    end += taken;
    // Short of the part's end only when the piece is full.
    if (taken < part.size()) break;
  }
  buf[n] = '\0';
  if (n < room) buf = static_cast<char*>(g_realloc(buf, n + 1));
  // Trusted: ASCII, and a string value of GLib is its bytes with a closing
  // NUL.
  BytesPtr bytes(g_bytes_new_take(buf, n + 1));
  Piece p{next->first.first, next->first.second, g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes.get(), TRUE),
          l.pieces++, end == size};
  l.sent = end;
  ++l.in_flight;
  return p;
}

void AnswerRoad::piece_done(const std::string& call, const std::string& key, std::uint32_t number, bool taken) {
  auto it = waiting_.find(Address{call, key});
  if (it == waiting_.end() || it->second.in_flight == 0) return;
  Long& l = it->second;
  const std::uint32_t oldest = l.pieces - static_cast<std::uint32_t>(l.in_flight);
  if (number < oldest || number >= l.pieces) return;
  l.in_flight = l.pieces - number - 1;
  // Taken, the answer waits for the rest of its pieces to go and be taken.
  if (taken && (l.sent < l.answer.size() || l.in_flight > 0)) return;
  if (taken) log_road(l.answer.marks, l.answer.size());
  let_go(it);
}

}  // namespace talmira::platform
