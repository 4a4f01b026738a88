/*
 * Reads JSON text through nlohmann's event parser, with a receiver for each purpose: Builder makes
 * a tree that knows its places in the text, DepthCheck only counts nesting, SpanCheck notes where
 * outer members lie, and BoundedDom fills a library value. A receiver stops the parse by returning
 * false and leaves the reason in its own fields. Each entry point that takes text looks for NUL
 * bytes before it parses. A finished tree is then read by read_record and read_array, whose
 * readers store into the caller's variables and hand back the first Fault they meet.
 */
#include "base/strict_json.h"

#include <iterator>
#include <set>

#include <fmt/format.h>

namespace talmira::strict_json {
namespace {

// An input iterator over the text that counts the bytes the parser takes,
// so that the events below know where in the text they stand.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The count lies behind a pointer because the parser walks its own copy of the iterator, while
  // the receiver needs the total during each event.
  CountingIterator(const char* p, std::size_t* taken) : p_(p), taken_(taken) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*taken_;
    return *this;
  }
  // The step goes through the prefix form, so the byte is counted once and the returned copy still
  // stands on it.
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Only the places are compared: the end iterator shares the counter but is not advanced.
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  std::size_t* taken_;
};

std::string_view type_name(const Value& v) {
  switch (v.type) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "boolean";
    case Type::Negative:
    case Type::Unsigned:
      return "integer";
    case Type::Float:
      return "floating point";
    case Type::String:
      return "string";
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  return "value";
}

// Where a number just read ends, from the bytes the parser has taken: it
// reads one byte past a number to see where it ends.
std::size_t number_end(std::string_view text, std::size_t taken) {
  // For "12," the number's event comes with 3 bytes taken; the comma is no part of a number, so
  // the end is 2. For "12" at the end of the text nothing more could be taken, the last byte is a
  // digit, and the end stays 2.
  std::size_t end = taken;
  if (end > 0 && end <= text.size()) {
    char c = text[end - 1];
    bool part = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!part) --end;
  }
  return end;
}

std::string where(Position p) { return fmt::format("at line {} column {}", p.line, p.column); }

// Builds the tree from the parser's events and refuses duplicate members.
class Builder {
 public:
  explicit Builder(std::string_view text) : text_(text) {}

  std::size_t taken = 0;  // bytes the parser has read so far

  bool null() { return add(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.type = Type::Bool;
    v.boolean = b;
    return add(std::move(v));
  }
  bool number_integer(std::int64_t n) {
    Value v;
    // The parser sends whole numbers with a minus sign here. Zero goes to Unsigned, so that
    // read_u64 accepts "-0" as it does "0".
    if (n < 0) {
      v.type = Type::Negative;
      v.negative = n;
    } else {  // "-0"
      v.type = Type::Unsigned;
      v.whole = static_cast<std::uint64_t>(n);
    }
    return add_number(std::move(v));
  }
  bool number_unsigned(std::uint64_t n) {
    Value v;
    v.type = Type::Unsigned;
    v.whole = n;
    return add_number(std::move(v));
  }
  bool number_float(double d, const std::string&) {
    Value v;
    v.type = Type::Float;
    v.number = d;
    return add_number(std::move(v));
  }
  bool string(std::string& s) {
    Value v;
    v.type = Type::String;
    // The parser lends its own token buffer, which it refills for the next token, so the text may
    // be taken out of it.
    v.text = std::move(s);
    return add(std::move(v));
  }
  bool binary(nlohmann::json::binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) { return open(Type::Object); }
  bool key(std::string& name) {
    if (!keys_.back().insert(name).second) {
      return fail(fmt::format("duplicate member `{}` {}", name, where(position(taken))));
    }
    // The name waits here until its value arrives and place() joins the two.
    pending_key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Type::Array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 1: ..."
    // Keep the description only; the place is written the same way as ours.
    if (auto cut = what.find("] "); cut != std::string::npos && what.front() == '[') {
      what.erase(0, cut + 2);
    }
    // Not every error has this prefix: a number too large for a double is reported as "number
    // overflow parsing ...", which must stay whole.
    if (what.rfind("parse error at line", 0) == 0) {
      if (auto cut = what.find(": "); cut != std::string::npos) what.erase(0, cut + 2);
    }
    return fail(what + " " + where(this->position(position)));
  }

  std::optional<Fault> fault;
  Value root;

 private:
  bool fail(std::string text) {
    // The first fault wins. The false returned is passed on by the events and makes the parser
    // stop.
    if (!fault) fault = Fault{std::move(text)};
    return false;
  }

  // Line and column of a byte offset; offsets only grow, so the scan goes on
  // from where it stopped.
  Position position(std::size_t offset) {
    // The parser counts the end of input as one more byte, so an error there can lie past the
    // text; the cap keeps the scan inside it. Columns count bytes, not characters.
    offset = std::min(offset, text_.size());
    for (; scan_ < offset; ++scan_) {
      if (text_[scan_] == '\n') {
        ++pos_.line;
        pos_.column = 0;
      } else {
        ++pos_.column;
      }
    }
    return pos_;
  }

  bool add_number(Value v) {
    v.end = position(number_end(text_, taken));
    return place(std::move(v)) != nullptr;
  }

  bool add(Value v) {
    v.end = position(taken);
    return place(std::move(v)) != nullptr;
  }

  // Puts a value where it belongs and returns its address there: the root when nothing is open,
  // else the end of the innermost container. open() needs that address to fill the container
  // later.
  Value* place(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value* top = stack_.back();
    // Only open() adds to the stack, so a container that is no array is an object, and
    // pending_key_ holds the name for this value.
    if (top->type == Type::Array) {
      top->items.push_back(std::move(v));
      return &top->items.back();
    }
    top->members.push_back(Member{std::move(pending_key_), std::move(v)});
    pending_key_.clear();
    return &top->members.back().value;
  }

  bool open(Type t) {
    // Tested before the container is added: kMaxDepth containers may be open at once, and the next
    // one is refused.
    if (stack_.size() >= kMaxDepth) {
      return fail(
          fmt::format("nesting deeper than {} levels {}", kMaxDepth, where(position(taken))));
    }
    Value v;
    v.type = t;
    // The container is placed while its parent is still on top, and only then becomes the top
    // itself. Its address holds because the parent's vector cannot grow until this container is
    // closed.
    Value* placed = place(std::move(v));
    stack_.push_back(placed);
    // Arrays get no set of names, so keys_.back() is always the innermost open object's; close()
    // has to make the same distinction.
    if (t == Type::Object) keys_.emplace_back();
    return true;
  }

  bool close() {
    Value* top = stack_.back();
    // The end lies just past the closing bracket, which is the place a missing field is reported
    // at.
    top->end = position(taken);
    if (top->type == Type::Object) keys_.pop_back();
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  std::size_t scan_ = 0;
  Position pos_;
  std::vector<Value*> stack_;                // open containers; each lives inside its parent
  std::vector<std::set<std::string>> keys_;  // member names of each open object
  std::string pending_key_;
};

// Counts the open containers and stops the parse past kMaxDepth.
struct DepthCheck {
  std::size_t depth = 0;
  bool too_deep = false;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(std::int64_t) { return true; }
  bool number_unsigned(std::uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool key(std::string&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

  bool open() {
    // Counting first and comparing with > gives the same bound as Builder: container number
    // kMaxDepth passes, the one after it fails.
    if (++depth > kMaxDepth) {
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

// Follows the parse without building anything, and notes where the values
// of the members of the outer objects lie (check_bounded).
class SpanCheck {
 public:
  SpanCheck(std::string_view text, std::size_t levels, Checked& out) : text_(text), levels_(levels), out_(out) {}

  std::size_t taken = 0;  // bytes the parser has read so far
  bool too_deep = false;

  bool null() { return scalar_ended(taken); }
  bool boolean(bool) { return scalar_ended(taken); }
  bool number_integer(std::int64_t) { return scalar_ended(number_end()); }
  bool number_unsigned(std::uint64_t) { return scalar_ended(number_end()); }
  bool number_float(double, const std::string&) { return scalar_ended(number_end()); }
  bool string(std::string&) { return scalar_ended(taken); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

  bool key(std::string& name) {
    // lists_ has one entry per open container down to levels_. A null entry marks an array, or an
    // object inside one, whose members are not recorded.
    if (depth_ <= levels_ && lists_[depth_ - 1]) {
      // The value's offset is found once it has ended; until then the
      // member holds the end of its name.
      lists_[depth_ - 1]->push_back(MemberSpan{std::move(name), taken, 0, {}});
    }
    return true;
  }
  bool start_object(std::size_t) {
    if (!open()) return false;
    if (depth_ <= levels_) {
      std::vector<MemberSpan>* list = nullptr;
      if (depth_ == 1) {
        out_.object = true;
        list = &out_.members;
      } else if (std::vector<MemberSpan>* parent = lists_[depth_ - 2]) {
        // The parent's last member is the one whose name was just read, so this object is its
        // value. The pointer stays good because the parent's list grows only at its next name,
        // after this object has closed.
        list = &parent->back().members;
      }
      lists_.push_back(list);
    }
    return true;
  }
  bool start_array(std::size_t) {
    if (!open()) return false;
    // The null entry keeps lists_ in step with depth_ and stops objects inside the array from
    // being recorded.
    if (depth_ <= levels_) lists_.push_back(nullptr);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

 private:
  bool open() {
    if (++depth_ > kMaxDepth) {
      too_deep = true;
      return false;
    }
    return true;
  }
  bool close() {
    // The list is dropped while depth_ still counts the closing container. After the decrement,
    // ended() looks at the parent, where this container may itself be the value of a recorded
    // member.
    if (depth_ <= levels_) lists_.pop_back();
    --depth_;
    ended(taken);
    return true;
  }

  std::size_t number_end() const { return strict_json::number_end(text_, taken); }

  bool scalar_ended(std::size_t end) {
    ended(end);
    return true;
  }

  // A value inside the container at depth_ ended at `end`: when it is the
  // value of a recorded member, its span is complete.
  void ended(std::size_t end) {
    // Values deeper than the recorded levels, and the root itself, belong to no recorded member.
    if (depth_ == 0 || depth_ > levels_) return;
    std::vector<MemberSpan>* list = lists_[depth_ - 1];
    if (!list || list->empty()) return;
    MemberSpan& m = list->back();
    // Length 0 means still open, since even the shortest JSON value takes one byte.
    if (m.length != 0) return;  // a value of the member already ended (not possible in valid JSON)
    // In {"a": 12} the name ends at offset 4. Stepping over the colon and the blank gives 6, and
    // with the number ending at 8 the span is offset 6, length 2.
    std::size_t at = m.offset;
    auto blank = [&](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (at < end && blank(text_[at])) ++at;
    if (at < end && text_[at] == ':') ++at;
    while (at < end && blank(text_[at])) ++at;
    m.offset = at;
    m.length = end - at;
  }

  std::string_view text_;
  std::size_t levels_;
  Checked& out_;
  std::size_t depth_ = 0;                      // open containers
  std::vector<std::vector<MemberSpan>*> lists_;  // per open container up to `levels_`: where its members go
};

}  // namespace

std::optional<Checked> check_bounded(std::string_view text, std::size_t levels) {
  if (!read_whole(text)) return std::nullopt;
  Checked out;
  SpanCheck check(text, levels, out);
  CountingIterator first(text.data(), &check.taken);
  CountingIterator last(text.data() + text.size(), &check.taken);
  // The parser also refuses anything but blanks after the value, so a pass means that the whole
  // text is one JSON value.
  if (!nlohmann::json::sax_parse(first, last, &check) || check.too_deep) return std::nullopt;
  return out;
}

// nlohmann's lexer takes a NUL byte for the end of input, so without this test {} followed by a
// NUL and any other bytes would pass as {}.
bool read_whole(std::string_view text) { return text.find('\0') == std::string_view::npos; }

// With exceptions off, a syntax error is kept as a state that parse_bounded asks for through
// is_errored().
BoundedDom::BoundedDom(nlohmann::json& result, std::size_t max_depth, Repeated repeated)
    : Base(result, /*allow_exceptions=*/false), max_depth_(max_depth), refuse_repeated_(repeated == Repeated::Refuse) {}

bool BoundedDom::open_members() {
  // One set of names per open object. When repeated names are refused, this must run before
  // note_member() for that object, and close_members() must take the set away again.
  if (refuse_repeated_) members_.emplace_back();
  return true;
}

bool BoundedDom::close_members() {
  if (refuse_repeated_) members_.pop_back();
  return true;
}

bool BoundedDom::note_member(const std::string& name) {
  if (!refuse_repeated_) return true;
  if (members_.back().insert(name).second) return true;
  // The name and depth are kept for the caller, since the false returned says only that the parse
  // has to stop.
  repeated_member = name;
  repeated_depth = depth_;
  return false;
}

bool BoundedDom::open() {
  // The bound is the caller's max_depth_ here, not kMaxDepth; exactly max_depth_ containers pass.
  if (++depth_ > max_depth_) {
    too_deep = true;
    return false;
  }
  return true;
}

namespace {

// `containers`: how many arrays and objects enclose j (j not counted).
std::optional<Fault> from_json_into(const nlohmann::json& j, Value& out, std::size_t containers) {
  using VT = nlohmann::json::value_t;
  // Tested before going down, so the bound also limits this function's own recursion. A scalar
  // inside kMaxDepth containers is still accepted.
  if ((j.type() == VT::array || j.type() == VT::object) && containers + 1 > kMaxDepth)
    return Fault{fmt::format("nesting deeper than {} levels", kMaxDepth)};
  switch (j.type()) {
    case VT::null:
    case VT::discarded:
      out.type = Type::Null;
      break;
    case VT::boolean:
      out.type = Type::Bool;
      out.boolean = j.get<bool>();
      break;
    case VT::number_integer: {
      auto n = j.get<std::int64_t>();
      // A value built in code from an int is a signed 5, while a parsed 5 is unsigned. Both become
      // Unsigned here, so read_u64 treats them alike.
      if (n < 0) {
        out.type = Type::Negative;
        out.negative = n;
      } else {
        out.type = Type::Unsigned;
        out.whole = static_cast<std::uint64_t>(n);
      }
      break;
    }
    case VT::number_unsigned:
      out.type = Type::Unsigned;
      out.whole = j.get<std::uint64_t>();
      break;
    case VT::number_float:
      out.type = Type::Float;
      out.number = j.get<double>();
      break;
    case VT::string:
      out.type = Type::String;
      out.text = j.get_ref<const std::string&>();
      break;
    case VT::binary:
      return Fault{"unexpected binary value"};
    case VT::array:
      out.type = Type::Array;
      // All elements exist before they are filled, so each is written in place.
      out.items.resize(j.size());
      for (std::size_t i = 0; i < j.size(); ++i) {
        if (auto f = from_json_into(j[i], out.items[i], containers + 1)) return f;
      }
      break;
    case VT::object:
      out.type = Type::Object;
      for (const auto& [k, v] : j.items()) {
        // The member is added empty and filled through back(); the call below changes only that
        // member's own subtree, so the reference stays good.
        out.members.push_back(Member{k, Value{}});
        if (auto f = from_json_into(v, out.members.back().value, containers + 1)) return f;
      }
      break;
  }
  return std::nullopt;
}

}  // namespace

const Value* Value::find(std::string_view name) const {
  // A linear search that returns the first match, or null when there is none. The pointer goes
  // into this value's members and is good only while they stay unchanged.
  for (const auto& m : members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

Result<Value, Fault> parse(std::string_view text) {
  // Looked for here rather than with read_whole(), because the fault has to name the place.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    Position p;
    for (std::size_t i = 0; i < nul; ++i) {
      if (text[i] == '\n') {
        ++p.line;
        p.column = 0;
      } else {
        ++p.column;
      }
    }
    ++p.column;  // the column just past the byte, as the parser's own faults count
    return Fault{"unexpected NUL byte " + where(p)};
  }
  Builder b(text);
  CountingIterator first(text.data(), &b.taken);
  CountingIterator last(text.data() + text.size(), &b.taken);
  bool ok = nlohmann::json::sax_parse(first, last, &b);
  // The receiver's own fault says more than the parser's plain false; the fixed text covers a
  // refusal that left no fault.
  if (!ok || b.fault) return b.fault.value_or(Fault{"unreadable JSON"});
  return std::move(b.root);
}

Result<Value, Fault> from_json(const nlohmann::json& j) {
  // No places are set in this tree, so a fault about one of its values shows the default position.
  Value v;
  if (auto f = from_json_into(j, v, 0)) return *f;
  return v;
}

bool within_depth(std::string_view text) {
  if (!read_whole(text)) return false;
  // Nothing is built or located, so the plain iterators of the text are enough.
  DepthCheck check;
  return nlohmann::json::sax_parse(text.begin(), text.end(), &check) && !check.too_deep;
}

nlohmann::json parse_bounded(std::string_view text) {
  // One pass: the tree is built while the depth is counted, and the parse
  // stops at the first container past the bound.
  if (!read_whole(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  nlohmann::json result;
  BoundedDom dom(result);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &dom);
  // After a stop, `result` may hold the part built so far; a discarded value is returned instead,
  // so no half tree gets out.
  if (!ok || dom.too_deep || dom.is_errored()) return nlohmann::json(nlohmann::json::value_t::discarded);
  return result;
}

Fault fault_at(const Value& v, std::string_view what) {
  // The place named is the end of the value, not its start.
  return Fault{fmt::format("{} {}", what, where(v.end))};
}

Fault type_fault(const Value& v, std::string_view expected) {
  // A text where a whole number is wanted gives "invalid type: string, expected u64" and then the
  // place.
  return fault_at(v, fmt::format("invalid type: {}, expected {}", type_name(v), expected));
}

Result<double, Fault> read_f64(const Value& v) {
  switch (v.type) {
    case Type::Negative:
      // Whole numbers are widened, and beyond 2^53 they may be rounded: 9007199254740993 becomes
      // 9007199254740992.
      return static_cast<double>(v.negative);
    case Type::Unsigned:
      return static_cast<double>(v.whole);
    case Type::Float:
      return v.number;
    default:
      return type_fault(v, "f64");
  }
}

Result<std::uint64_t, Fault> read_u64(const Value& v) {
  // The form decides, not the amount: 5 is taken, while 5.0 is a Float and is refused, as is -1.
  if (v.type == Type::Unsigned) return v.whole;
  return type_fault(v, "u64");
}

Result<bool, Fault> read_bool(const Value& v) {
  if (v.type == Type::Bool) return v.boolean;
  return type_fault(v, "a boolean");
}

Result<std::string, Fault> read_string(const Value& v) {
  if (v.type == Type::String) return v.text;
  return type_fault(v, "a string");
}

Result<std::optional<std::string>, Fault> read_optional_string(const Value& v) {
  // A null gives an empty optional. A member that is absent is another case: read_record then does
  // not call the reader, and the variable keeps what it had.
  if (v.type == Type::Null) return std::optional<std::string>();
  if (v.type == Type::String) return std::optional<std::string>(v.text);
  return type_fault(v, "a string or null");
}

std::optional<Fault> read_record(const Value& v, std::string_view record,
                                 std::initializer_list<Field> fields) {
  // A record may come as an object, matched by name, or as an array, matched by the order of
  // `fields`. On a fault, the fields read before it keep their new values.
  if (v.type == Type::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& m : v.members) {
      std::size_t i = 0;
      // A member that matches no field is passed over without a fault.
      for (const auto& f : fields) {
        if (f.name == m.name) {
          seen[i] = true;
          if (auto fault = f.read(m.value)) return fault;
          break;
        }
        ++i;
      }
    }
    std::size_t i = 0;
    // Done after all members are read, so a value of the wrong type is reported before a missing
    // field. With `a` and `b` required, {"b":1} gives "missing field `a`".
    for (const auto& f : fields) {
      if (f.required && !seen[i]) return fault_at(v, fmt::format("missing field `{}`", f.name));
      ++i;
    }
    return std::nullopt;
  }
  if (v.type == Type::Array) {
    // Elements have no names to be passed over by, so surplus ones are a fault, unlike unknown
    // members of an object.
    if (v.items.size() > fields.size()) {
      return fault_at(v, fmt::format("invalid length {}, expected {} with {} elements",
                                     v.items.size(), record, fields.size()));
    }
    std::size_t i = 0;
    for (const auto& f : fields) {
      // A short array leaves out the last fields. With a second field that is optional, [1] is
      // accepted and that field's reader is not called; were it required, the fault would say
      // "invalid length 1".
      if (i < v.items.size()) {
        if (auto fault = f.read(v.items[i])) return fault;
      } else if (f.required) {
        return fault_at(v, fmt::format("invalid length {}, expected {} with {} elements",
                                       v.items.size(), record, fields.size()));
      }
      ++i;
    }
    return std::nullopt;
  }
  return type_fault(v, record);
}

std::optional<Fault> read_array(const Value& v, std::string_view expected,
                                const std::function<std::optional<Fault>(const Value&)>& element) {
  if (v.type != Type::Array) return type_fault(v, expected);
  // Elements are read in order up to the first fault. An empty array succeeds without a call.
  for (const auto& item : v.items) {
    if (auto f = element(item)) return f;
  }
  return std::nullopt;
}

namespace {
template <class T, class Read>
std::function<std::optional<Fault>(const Value&)> storing(T& out, Read read) {
  // `out` is held by reference, so the variable must outlive the returned function; the reader is
  // copied in.
  return [&out, read](const Value& v) -> std::optional<Fault> {
    auto r = read(v);
    // Leaving before the assignment keeps the old value of `out` when the read fails.
    if (!r.ok()) return std::move(r).error();
    out = std::move(r).value();
    return std::nullopt;
  };
}
}  // namespace

// The overloads let the variable's type choose the reader, so a double also takes whole numbers
// while a std::uint64_t takes no fractions.
std::function<std::optional<Fault>(const Value&)> into(double& out) {
  return storing(out, read_f64);
}
std::function<std::optional<Fault>(const Value&)> into(std::uint64_t& out) {
  return storing(out, read_u64);
}
std::function<std::optional<Fault>(const Value&)> into(bool& out) {
  return storing(out, read_bool);
}
std::function<std::optional<Fault>(const Value&)> into(std::string& out) {
  return storing(out, read_string);
}
std::function<std::optional<Fault>(const Value&)> into(std::optional<std::string>& out) {
  // A null in the text clears a value that `out` held before.
  return storing(out, read_optional_string);
}

}  // namespace talmira::strict_json
