#include "base/json_check.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <simdjson.h>

namespace talmira::json_check {
namespace {

namespace od = simdjson::ondemand;

thread_local Decided decided = Decided::Simdjson;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The errors by which simdjson refuses only what the strict reader refuses
// too. Any other (a number the strict reader reads as a double or as an
// infinity, the nesting, which simdjson counts one short when the deepest
// container is empty, a failed allocation) leaves the answer to the strict
// reader.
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
  std::size_t capacity() const { return capacity_; }
  simdjson::padded_string_view view() const { return simdjson::padded_string_view(data(), size_, capacity_); }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

struct Parsers {
  Padded text;
  simdjson::dom::parser dom;
  od::parser spans;
};

// Where the value that starts at `start` ends: before the white space that
// simdjson's token (or raw text) takes up to the next one.
std::size_t trimmed_end(const char* base, const char* start, std::size_t length) {
  std::size_t end = static_cast<std::size_t>(start - base) + length;
  std::size_t first = static_cast<std::size_t>(start - base);
  while (end > first && blank(base[end - 1])) --end;
  return end;
}

class SpanWalk {
 public:
  SpanWalk(const char* base, od::document& doc, std::size_t levels) : base_(base), doc_(doc), levels_(levels) {}

  // The members of an object at nesting `level` (1: the text's own).
  simdjson::error_code members(od::object object, std::size_t level, std::vector<strict_json::MemberSpan>& out) {
    for (auto field_result : object) {
      od::field field;
      if (auto e = std::move(field_result).get(field)) return e;
      std::string_view name;
      if (auto e = field.unescaped_key().get(name)) return e;
      strict_json::MemberSpan span;
      span.name = std::string(name);
      if (auto e = value(field.value(), level, span)) return e;
      out.push_back(std::move(span));
    }
    return simdjson::SUCCESS;
  }

 private:
  simdjson::error_code value(od::value v, std::size_t level, strict_json::MemberSpan& span) {
    od::json_type type;
    if (auto e = v.type().get(type)) return e;
    const char* start = v.raw_json_token().data();
    span.offset = static_cast<std::size_t>(start - base_);
    std::string_view raw;
    if (type == od::json_type::object && level < levels_) {
      od::object inner;
      if (auto e = v.get_object().get(inner)) return e;
      if (auto e = members(inner, level + 1, span.members)) return e;
      // The walk now stands on the token after the object, which is
      // always there: the object is a member of an enclosing one.
      const char* after = nullptr;
      if (auto e = doc_.current_location().get(after)) return e;
      span.length = trimmed_end(base_, start, static_cast<std::size_t>(after - start)) - span.offset;
      return simdjson::SUCCESS;
    }
    if (type == od::json_type::object) {
      od::object inner;
      if (auto e = v.get_object().get(inner)) return e;
      if (auto e = inner.raw_json().get(raw)) return e;
    } else if (type == od::json_type::array) {
      od::array inner;
      if (auto e = v.get_array().get(inner)) return e;
      if (auto e = inner.raw_json().get(raw)) return e;
    } else {
      raw = v.raw_json_token();
    }
    span.length = trimmed_end(base_, raw.data(), raw.size()) - span.offset;
    return simdjson::SUCCESS;
  }

  const char* base_;
  od::document& doc_;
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
  od::document doc;
  if (auto e = p.spans.iterate(p.text.view()).get(doc)) return e;
  od::object object;
  if (auto e = doc.get_object().get(object)) return e;
  SpanWalk walk(p.text.data(), doc, levels);
  return walk.members(object, 1, out.members);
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
