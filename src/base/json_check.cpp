#include "base/json_check.h"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <memory>

#include <simdjson.h>

namespace talmira::json_check {
namespace {

thread_local Decided decided = Decided::Simdjson;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The errors by which simdjson refuses only what the strict reader refuses
// too. Any other (a number: a whole number beyond 64 bits the strict reader
// reads as a double; the nesting, which simdjson counts one short when the
// deepest container is empty; a failed allocation) leaves the answer to the
// strict reader.
bool refused_by_both(simdjson::error_code e) {
  switch (e) {
    case simdjson::TAPE_ERROR:
    case simdjson::STRING_ERROR:
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
    case simdjson::UTF8_ERROR:
    case simdjson::UNESCAPED_CHARS:
    case simdjson::UNCLOSED_STRING:
    case simdjson::EMPTY:
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
      return true;
    default:
      return false;
  }
}

// The text copied with the zero bytes simdjson may read past its end.
class Padded {
 public:
  void assign(std::string_view text) {
    std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    if (need > capacity_) {
      bytes_.reset(new char[need]);
      capacity_ = need;
    }
    std::memcpy(bytes_.get(), text.data(), text.size());
    std::memset(bytes_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    size_ = text.size();
  }
  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

struct Parsers {
  Padded text;
  simdjson::dom::parser dom;
};

// The spans of the outer members, from where the DOM parser's first stage
// found the text's tokens: the offset of every brace, bracket, colon and
// comma, of every text's opening quote and of every other value's first
// byte (the parser keeps them for its benchmarks; they are read here only
// after a parse that succeeded, so the text is well formed). Runs over the
// tokens only, never over the bytes inside texts.
class SpanWalk {
 public:
  SpanWalk(const char* text, const std::uint32_t* tokens, std::size_t count, std::size_t levels)
      : text_(text), tokens_(tokens), count_(count), levels_(levels) {}

  // The object whose brace is token i, at nesting `level` (1: the text's
  // own): its members into `out`; the token after its closing brace.
  std::size_t members(std::size_t i, std::size_t level, std::vector<strict_json::MemberSpan>& out) {
    ++i;
    if (at(i) == '}') return i + 1;
    for (;;) {
      strict_json::MemberSpan span;
      span.name = name(tokens_[i], end_before(i + 1));
      i += 2;  // the name and its colon
      span.offset = tokens_[i];
      std::size_t end = 0;
      if (at(i) == '{' && level < levels_) {
        i = members(i, level + 1, span.members);
        end = tokens_[i - 1] + 1;
      } else {
        i = skip(i, end);
      }
      span.length = end - span.offset;
      out.push_back(std::move(span));
      if (at(i) == '}') return i + 1;
      ++i;  // the comma
    }
  }

 private:
  char at(std::size_t i) const { return i < count_ ? text_[tokens_[i]] : '\0'; }

  // Where the token before token i ends: before the white space ahead of i.
  std::size_t end_before(std::size_t i) const {
    std::size_t end = tokens_[i];
    while (end > tokens_[i - 1] && blank(text_[end - 1])) --end;
    return end;
  }

  // The value that starts at token i: the byte just past it in `end`; the
  // token after it.
  std::size_t skip(std::size_t i, std::size_t& end) const {
    char c = at(i);
    if (c != '{' && c != '[') {
      // A member's value is followed by a comma or the closing brace.
      end = end_before(i + 1);
      return i + 1;
    }
    std::size_t open = 0;
    for (;; ++i) {
      char t = at(i);
      if (t == '{' || t == '[') {
        ++open;
      } else if ((t == '}' || t == ']') && --open == 0) {
        end = tokens_[i] + 1;
        return i + 1;
      }
    }
  }

  // A member's name from its quoted text: the bytes between the quotes, or
  // their escapes read.
  std::string name(std::size_t from, std::size_t to) const {
    std::string_view quoted(text_ + from, to - from);
    std::string_view inner = quoted.substr(1, quoted.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return std::string(inner);
    nlohmann::json decoded = nlohmann::json::parse(quoted, nullptr, false);
    return decoded.is_string() ? decoded.get<std::string>() : std::string(inner);
  }

  const char* text_;
  const std::uint32_t* tokens_;
  std::size_t count_;
  std::size_t levels_;
};

// simdjson's answer: the Checked, or the error that stopped it.
simdjson::error_code check_with(Parsers& p, std::string_view text, std::size_t levels, strict_json::Checked& out) {
  p.text.assign(text);
  // The DOM parser refuses, with DEPTH_ERROR, a text that nests kMaxDepth
  // containers inside its own bound (one short when the deepest is empty):
  // every text it takes is within the bound.
  if (p.dom.capacity() < text.size() || p.dom.max_depth() != strict_json::kMaxDepth) {
    if (auto e = p.dom.allocate(std::max(text.size(), p.dom.capacity()), strict_json::kMaxDepth)) return e;
  }
  simdjson::dom::element root;
  if (auto e = p.dom.parse(p.text.data(), p.text.size(), false).get(root)) return e;
  // As the strict reader's check, no level asked for records nothing.
  if (!root.is_object() || levels == 0) return simdjson::SUCCESS;
  out.object = true;
  const auto& found = *p.dom.implementation;
  SpanWalk walk(p.text.data(), found.structural_indexes.get(), found.n_structural_indexes, levels);
  walk.members(0, 1, out.members);
  return simdjson::SUCCESS;
}

}  // namespace

std::optional<strict_json::Checked> check(std::string_view text, std::size_t levels) {
  decided = Decided::Simdjson;
  // A NUL byte has no place in JSON; refused before any parse, as the strict
  // reader refuses it.
  if (!strict_json::read_whole(text)) return std::nullopt;

  thread_local std::unique_ptr<Parsers> kept;
  std::unique_ptr<Parsers> own;
  Parsers* p = nullptr;
  if (text.size() <= kKeptCapacity) {
    if (!kept) kept = std::make_unique<Parsers>();
    p = kept.get();
  } else {
    own = std::make_unique<Parsers>();
    p = own.get();
  }

  strict_json::Checked out;
  simdjson::error_code e = simdjson::SUCCESS;
  try {
    e = check_with(*p, text, levels, out);
  } catch (const std::bad_alloc&) {
    e = simdjson::MEMALLOC;
  }
  if (e == simdjson::SUCCESS) return out;
  if (refused_by_both(e)) return std::nullopt;
  decided = Decided::StrictReader;
  return strict_json::check_bounded(text, levels);
}

Decided last_decided() { return decided; }

}  // namespace talmira::json_check
