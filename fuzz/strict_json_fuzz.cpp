// The strict JSON reader and the bounded reader of outside JSON.
// Properties: what is read, written back and read again is the same tree;
// the strict reader, the bounded reader, the depth check and the tree
// conversion agree on one depth rule; each reads its input to the end or
// refuses it.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json_write.h"
#include "base/strict_json.h"
#include "fuzz_util.h"

using namespace talmira;
using strict_json::Type;
using strict_json::Value;

namespace {

nlohmann::ordered_json to_json(const Value& v) {
  switch (v.type) {
    case Type::Null: return nullptr;
    case Type::Bool: return v.boolean;
    case Type::Negative: return v.negative;
    case Type::Unsigned: return v.whole;
    case Type::Float: return v.number;
    case Type::String: return v.text;
    case Type::Array: {
      auto a = nlohmann::ordered_json::array();
      for (const auto& item : v.items) a.push_back(to_json(item));
      return a;
    }
    case Type::Object: {
      auto o = nlohmann::ordered_json::object();
      for (const auto& m : v.members) o[m.name] = to_json(m.value);
      return o;
    }
  }
  return nullptr;
}

bool same_number(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Equal trees; a number written with a fraction may come back as a whole
// number only when it is whole ("5.0" stays Float: the writer keeps ".0").
bool same(const Value& a, const Value& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case Type::Null: return true;
    case Type::Bool: return a.boolean == b.boolean;
    case Type::Negative: return a.negative == b.negative;
    case Type::Unsigned: return a.whole == b.whole;
    case Type::Float: return same_number(a.number, b.number);
    case Type::String: return a.text == b.text;
    case Type::Array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!same(a.items[i], b.items[i])) return false;
      return true;
    case Type::Object:
      if (a.members.size() != b.members.size()) return false;
      for (std::size_t i = 0; i < a.members.size(); ++i)
        if (a.members[i].name != b.members[i].name || !same(a.members[i].value, b.members[i].value)) return false;
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = strict_json::parse(text);
  bool within = strict_json::within_depth(text);
  nlohmann::json bounded = strict_json::parse_bounded(text);
  // The bounded reader builds a tree exactly when the text is JSON within
  // the bound (it lets duplicate members through, the strict reader not).
  FUZZ_CHECK(bounded.is_discarded() == !within);
  // The check that builds nothing accepts exactly what the bounded reader
  // reads, and each span it records is that member's value on its own.
  auto checked = strict_json::check_bounded(text, 2);
  FUZZ_CHECK(checked.has_value() == !bounded.is_discarded());
  if (checked) {
    FUZZ_CHECK(checked->object == bounded.is_object());
    for (const auto& m : checked->members) {
      nlohmann::json alone = strict_json::parse_bounded(text.substr(m.offset, m.length));
      FUZZ_CHECK(!alone.is_discarded());
      for (const auto& inner : m.members)
        FUZZ_CHECK(!strict_json::parse_bounded(text.substr(inner.offset, inner.length)).is_discarded());
    }
    // Of a name given twice the later one is the tree's.
    if (!checked->members.empty()) {
      const auto& last = checked->members.back();
      FUZZ_CHECK(strict_json::parse_bounded(text.substr(last.offset, last.length)) == bounded[last.name]);
    }
  }
  // Every reader reads the whole text or refuses it. JSON has no place for
  // a raw NUL byte, where the underlying parser stops reading.
  if (text.find('\0') != std::string_view::npos) {
    FUZZ_CHECK(!tree.ok());
    FUZZ_CHECK(!within);
    FUZZ_CHECK(bounded.is_discarded());
  }
  if (!tree.ok()) return 0;
  // What follows an accepted text after a NUL byte is not dropped unread.
  std::string followed = std::string(text) + '\0' + std::string(text);
  FUZZ_CHECK(!strict_json::parse(followed).ok());
  FUZZ_CHECK(!strict_json::within_depth(followed));
  FUZZ_CHECK(strict_json::parse_bounded(followed).is_discarded());
  FUZZ_CHECK(within);
  FUZZ_CHECK(strict_json::from_json(bounded).ok());

  // Written back (compact and laid out) and read again: the same tree.
  nlohmann::ordered_json j = to_json(tree.value());
  for (int indent : {-1, 2}) {
    std::string written = write_json(j, indent, BadUtf8::Fail);
    auto again = strict_json::parse(written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(same(tree.value(), again.value()));
  }
  return 0;
}
