// A strict JSON reader for the program's own data files and for records
// taken from the page.
//
// Unlike a plain parse into nlohmann::json, the reader
//   - refuses an object that gives one member twice (anywhere in the text),
//   - keeps how a number was written: a negative whole number, a
//     non-negative whole number, or a number with a fraction or exponent
//     (so a count can refuse -1, 1.5 and 1.0 alike),
//   - keeps the members of an object in the order of the text,
//   - records for every value the line and column just past it, for fault
//     descriptions such as "invalid type: string, expected a boolean at
//     line 3 column 13".
// Text after the top-level value (a NUL byte included), invalid UTF-8 inside
// a text, an empty text and nesting deeper than kMaxDepth containers are
// refused.
//
// On top of the tree sit small helpers that read typed values and whole
// records (an object of named members, or an array of the values in field
// order). All functions are pure and thread-safe; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace talmira::strict_json {

// The deepest nesting of arrays and objects accepted from any JSON that
// comes in from outside (data files, the page, the engine, the service).
// Only containers count: 128 nested arrays around a number are accepted, a
// 129th array is refused, however the value arrived.
inline constexpr std::size_t kMaxDepth = 128;

// Whether nlohmann::json can read the text to its end: its lexer takes a NUL
// byte for the end of the input, so `{"a":1}\0<html>` would read as
// `{"a":1}` with the rest ignored. JSON has no place for a raw NUL byte (not
// in white space, not inside a text), so a text that holds one is refused by
// every reader here; a reader that parses outside text with nlohmann::json
// directly checks this first.
bool read_whole(std::string_view text);

// Whether the text is one JSON value nested at most kMaxDepth containers
// deep; nothing is built. Malformed text is false.
bool within_depth(std::string_view text);

// Where the value of one object member lies in a text: its name, and the
// offset and length of its value's bytes (white space around it left out).
// `members` lists the value's own members when it is an object at a level
// that check_bounded was asked to record.
struct MemberSpan {
  std::string name;
  std::size_t offset = 0;
  std::size_t length = 0;
  std::vector<MemberSpan> members;
};

// What check_bounded found.
struct Checked {
  bool object = false;             // the text is one object
  std::vector<MemberSpan> members;  // its members in the order of the text (a name given twice, twice)
};

// Reads the text exactly as parse_bounded does (one JSON value, no NUL
// byte, valid UTF-8 in its texts, at most kMaxDepth containers deep) and
// builds nothing: the check that lets text from outside be handed on as the
// bytes it came as. When the text is an object, the spans of its members
// are recorded, and of their members down to `levels` levels of objects
// (1: the text's own members only). Nothing for text that parse_bounded
// refuses.
std::optional<Checked> check_bounded(std::string_view text, std::size_t levels = 1);

// A plain nlohmann::json of outside text, built only when the text is within
// kMaxDepth; else (and for malformed text) a discarded value. Later
// duplicate members win, as in nlohmann::json::parse. Copying or
// destroying the result cannot run out of stack.
nlohmann::json parse_bounded(std::string_view text);

// Whether a member given twice in one object stops a BoundedDom parse.
enum class Repeated : std::uint8_t {
  LaterWins,  // as nlohmann::json::parse
  Refuse,
};

// The tree builder behind parse_bounded, for readers that watch the parse
// as well (nlohmann::json::sax_parse with a pointer to it): it stops the
// parse at the first array or object nested deeper than `max_depth`, with
// `too_deep` set, and, with Repeated::Refuse, at the second occurrence of a
// member in one object, with `repeated_member` set to its name and
// `repeated_depth` to the object's nesting (1: the top-level object). On any
// failure the tree is incomplete: discard it.
class BoundedDom : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
  explicit BoundedDom(nlohmann::json& result, std::size_t max_depth = kMaxDepth,
                      Repeated repeated = Repeated::LaterWins);

  bool start_object(std::size_t n) { return open() && open_members() && Base::start_object(n); }
  bool start_array(std::size_t n) { return open() && Base::start_array(n); }
  bool end_object() { return close_members() && close() && Base::end_object(); }
  bool end_array() { return close() && Base::end_array(); }
  bool key(std::string& k) { return note_member(k) && Base::key(k); }

  bool too_deep = false;
  std::optional<std::string> repeated_member;
  std::size_t repeated_depth = 0;

 protected:
  std::size_t depth() const { return depth_; }

 private:
  bool open();
  bool close() {
    --depth_;
    return true;
  }
  bool open_members();
  bool close_members();
  bool note_member(const std::string& name);
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool refuse_repeated_;
  std::vector<std::set<std::string>> members_;  // names of each open object (Repeated::Refuse only)
};

enum class Type : std::uint8_t {
  Null,
  Bool,
  Negative,  // a whole number below zero, written without fraction or exponent
  Unsigned,  // a whole number from zero up, written without fraction or exponent
  Float,     // a number written with a fraction or an exponent (or beyond 64 bits)
  String,
  Array,
  Object,
};

struct Position {
  std::size_t line = 1;    // 1-based
  std::size_t column = 0;  // bytes since the start of the line
};

struct Member;

struct Value {
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t negative = 0;    // Type::Negative
  std::uint64_t whole = 0;      // Type::Unsigned
  double number = 0.0;          // Type::Float
  std::string text;             // Type::String
  std::vector<Value> items;     // Type::Array
  std::vector<Member> members;  // Type::Object, in the order of the text
  Position end;                 // just past the value

  // The member of that name, or nullptr (objects only).
  const Value* find(std::string_view name) const;
  bool is_number() const {
    return type == Type::Negative || type == Type::Unsigned || type == Type::Float;
  }
};

struct Member {
  std::string name;
  Value value;
};

// A fault description: what is wrong and where.
struct Fault {
  std::string text;
};

// Parses a whole text. The fault names the problem with its line and column.
Result<Value, Fault> parse(std::string_view text);

// The same tree for a value already parsed by nlohmann::json (as the
// arguments of a command are). Duplicates cannot be seen there any more;
// number kinds are kept. Positions are all zero. Nesting deeper than
// kMaxDepth containers is a fault, counted as parse() counts it.
Result<Value, Fault> from_json(const nlohmann::json& j);

// ---------------------------------------------------------------------------
// Typed reading. Each returns the fault "invalid type: <what the value is>,
// expected <expected> at line L column C" when the value has the wrong type.

Fault type_fault(const Value& v, std::string_view expected);
Fault fault_at(const Value& v, std::string_view what);

// Any JSON number, a whole number converted to floating point.
Result<double, Fault> read_f64(const Value& v);
// A whole number from 0 to 2^64-1, written without fraction or exponent.
Result<std::uint64_t, Fault> read_u64(const Value& v);
Result<bool, Fault> read_bool(const Value& v);
Result<std::string, Fault> read_string(const Value& v);
// A text or null (none).
Result<std::optional<std::string>, Fault> read_optional_string(const Value& v);

// One member of a record: its JSON name, whether it must be present, and how
// its value is read (nullopt on success, else the fault). An absent optional
// member keeps whatever default the caller's record already holds.
struct Field {
  std::string_view name;
  bool required;
  std::function<std::optional<Fault>(const Value&)> read;
};

// Reads a record given either as an object (members found by name, members
// of other names skipped) or as an array of the members' values in field
// order (values missing at the end keep their defaults unless required; a
// surplus value is a fault). `record` names it in faults, e.g.
// "struct Settings".
std::optional<Fault> read_record(const Value& v, std::string_view record,
                                 std::initializer_list<Field> fields);

// An array whose every element is read by `element`.
std::optional<Fault> read_array(const Value& v, std::string_view expected,
                                const std::function<std::optional<Fault>(const Value&)>& element);

// Field readers for the common member types; each stores into `out`.
std::function<std::optional<Fault>(const Value&)> into(double& out);
std::function<std::optional<Fault>(const Value&)> into(std::uint64_t& out);
std::function<std::optional<Fault>(const Value&)> into(bool& out);
std::function<std::optional<Fault>(const Value&)> into(std::string& out);
std::function<std::optional<Fault>(const Value&)> into(std::optional<std::string>& out);

}  // namespace talmira::strict_json
