/*
 * Turns JSON into account records and back. Each record reader lists its fields in a table whose
 * callbacks write straight into a local record, and read_record walks the JSON against that table,
 * stopping at the first error. Nested records go through the same path, so an error text gathers
 * the field names on its way out. Stored profile text first passes a parser callback that notices
 * repeated fields, since the finished tree no longer shows them. The writers produce the object
 * form that the readers accept.
 */
#include "account.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace talmira {
namespace {

using nlohmann::json;

// Reads one field's value; an error text or nothing.
using FieldReader = std::function<std::optional<std::string>(const json&)>;

// The table order matters: it is the order of elements when a record comes as an array. The
// callbacks hold references to the record being filled, so a table must not outlive it.
struct FieldSpec {
  std::string_view name;
  bool required;
  FieldReader read;
};

// Numbers are named here because type_name() says just "number" for both kinds: 1.5 gives
// "floating point number", 7 gives "integer".
std::string found_type(const json& v) {
  if (v.is_number_float()) return "floating point number";
  if (v.is_number_unsigned() || v.is_number_integer()) return "integer";
  return v.type_name();
}

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found_type(v), expected);
}

// The common frame: an object (unknown keys skipped) or an array of the
// fields in order; then every required field must have occurred.
std::optional<std::string> read_record(const json& v, std::string_view record, const std::vector<FieldSpec>& fields) {
  // Marks presence, not content: a null given for an optional field counts as seen.
  std::vector<bool> seen(fields.size(), false);
  // Prefixes add up through nesting: a user whose id is true fails in read_profile as "user: id:
  // expected string or number id".
  auto field_error = [](std::string_view name, const std::string& why) {
    return fmt::format("{}: {}", name, why);
  };
  if (v.is_object()) {
    // This json type keeps its keys sorted, so with several bad fields the one reported follows
    // key order, not the order in the text.
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (it.key() != fields[i].name) continue;
        seen[i] = true;
        if (auto err = fields[i].read(it.value())) return field_error(fields[i].name, *err);
      }
    }
  } else if (v.is_array()) {
    // Only a surplus is refused here. For an organization, three elements give "invalid length 3",
    // while a single one passes and ends below as "missing field `name`".
    if (v.size() > fields.size())
      return fmt::format("invalid length {}, expected {} with {} elements", v.size(), record, fields.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      seen[i] = true;
      if (auto err = fields[i].read(v[i])) return field_error(fields[i].name, *err);
    }
  } else {
    return invalid_type(v, record);
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i]) return fmt::format("missing field `{}`", fields[i].name);
  return std::nullopt;
}

FieldReader text_into(std::string& out) {
  return [&out](const json& v) -> std::optional<std::string> {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
  };
}

// Null clears the value, so null and an absent field both end as empty.
FieldReader optional_text_into(std::optional<std::string>& out) {
  return [&out](const json& v) -> std::optional<std::string> {
    if (v.is_null()) {
      out.reset();
      return std::nullopt;
    }
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
  };
}

FieldReader id_into(std::string& out) {
  return [&out](const json& v) -> std::optional<std::string> {
    auto id = read_flexible_id(v);
    if (!id.ok()) return id.error().text;
    out = std::move(id).value();
    return std::nullopt;
  };
}

// For records that may be missing: null gives empty, anything else must satisfy the reader. The
// reader's error goes on unchanged, as read_record adds the field name.
template <class T>
FieldReader nested_into(std::optional<T>& out, Read<T> (*reader)(const json&)) {
  return [&out, reader](const json& v) -> std::optional<std::string> {
    if (v.is_null()) {
      out.reset();
      return std::nullopt;
    }
    auto r = reader(v);
    if (!r.ok()) return r.error().text;
    out = std::move(r).value();
    return std::nullopt;
  };
}

// Has no case for null, so the reader refuses it: "user: invalid type: null, expected struct
// UserInfo".
template <class T>
FieldReader required_nested_into(std::optional<T>& out, Read<T> (*reader)(const json&)) {
  return [&out, reader](const json& v) -> std::optional<std::string> {
    auto r = reader(v);
    if (!r.ok()) return r.error().text;
    out = std::move(r).value();
    return std::nullopt;
  };
}

// Exponent part of a to_chars scientific text, e.g. "e+21" -> 21.
void split_scientific(std::string_view sci, std::string& digits, int& exp10) {
  // Expects an unsigned mantissa and an exponent: "1.2345e+02" gives digits "12345" and exp10 2. A
  // minus sign in front would end up among the digits, so the caller takes it off first.
  auto e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  std::string_view ex = sci.substr(e + 1);
  digits.clear();
  for (char c : mant)
    if (c != '.') digits += c;
  int value = 0;
  bool neg = false;
  std::size_t i = 0;
  if (i < ex.size() && (ex[i] == '+' || ex[i] == '-')) neg = ex[i++] == '-';
  for (; i < ex.size(); ++i) value = value * 10 + (ex[i] - '0');
  exp10 = neg ? -value : value;
}

}  // namespace

// Writes a finite number with the fewest digits that read back as the same double. A whole value
// keeps ".0", so the ids 5.0 and 5 stay distinct texts.
std::string format_double_id(double value) {
  // Negative zero is not less than 0, so the sign test below would lose its minus.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  std::string out;
  if (value < 0) {
    out += '-';
    value = -value;
  }
  // Ample room: the longest result has 17 digits, a point and an exponent such as e-308.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string digits;
  int sci_exp = 0;
  split_scientific(std::string_view(buf, res.ptr - buf), digits, sci_exp);
  // value = 0.<digits> * 10^k
  int length = static_cast<int>(digits.size());
  // One more than the scientific exponent, as the point moves before the first digit. For 123.45
  // the exponent is 2, so k is 3 and e is 3 - 5 = -2.
  int k = sci_exp + 1;
  int e = k - length;  // value = digits * 10^e
  // Whole numbers of up to 16 digits: 1200 has digits "12", k 4 and e 2, giving "1200.0".
  if (e >= 0 && k <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(e), '0');
    out += ".0";
  } else if (k > 0 && k <= 16) {
    // Here e is negative, so the point falls inside the digits: 123.45 is cut after k = 3.
    out += digits.substr(0, k);
    out += '.';
    out += digits.substr(k);
  } else if (k > -5 && k <= 0) {
    // Small fractions: 0.00012 has k -3, so three zeros come before "12".
    out += "0.";
    out.append(static_cast<std::size_t>(-k), '0');
    out += digits;
  } else {
    // Very large or small values keep an exponent, without a plus sign: 1e16 has k 17 and gives
    // "1e16"; 0.0000015 gives "1.5e-6".
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", k - 1);
  }
  return out;
}

Read<std::string> read_flexible_id(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Must come before the signed test, which is also true for unsigned numbers; reading them as
  // int64_t would spoil values above its maximum.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) return format_double_id(v.get<double>());
  return ReadError{"expected string or number id"};
}

Read<UserInfo> read_user_info(const json& v) {
  UserInfo u;
  std::vector<FieldSpec> fields = {
      {"id", true, id_into(u.id)},
      {"email", true, text_into(u.email)},
      {"full_name", false, optional_text_into(u.full_name)},
      {"email_verified", false,
       [&u](const json& x) -> std::optional<std::string> {
         // Null is refused here, unlike for full_name; only leaving the field out keeps the
         // default.
         if (!x.is_boolean()) return invalid_type(x, "a boolean");
         u.email_verified = x.get<bool>();
         return std::nullopt;
       }},
  };
  if (auto err = read_record(v, "struct UserInfo", fields)) return ReadError{*err};
  return u;
}

Read<OrganizationInfo> read_organization_info(const json& v) {
  OrganizationInfo o;
  std::vector<FieldSpec> fields = {
      {"id", true, id_into(o.id)},
      {"name", true, text_into(o.name)},
  };
  if (auto err = read_record(v, "struct OrganizationInfo", fields)) return ReadError{*err};
  return o;
}

Read<Profile> read_profile(const json& v) {
  std::optional<UserInfo> user;
  std::optional<OrganizationInfo> org;
  std::vector<FieldSpec> fields = {
      {"user", true, required_nested_into(user, &read_user_info)},
      {"organization", true, required_nested_into(org, &read_organization_info)},
  };
  if (auto err = read_record(v, "struct Profile", fields)) return ReadError{*err};
  // Both optionals hold a value here: the fields are required, and their callbacks succeed only
  // after storing a record.
  return Profile{std::move(*user), std::move(*org)};
}

Read<TokenPair> read_token_pair(const json& v) {
  TokenPair t;
  std::vector<FieldSpec> fields = {
      {"access_token", true, text_into(t.access_token)},
      {"refresh_token", true, text_into(t.refresh_token)},
      {"expires_in", false,
       [&t](const json& x) -> std::optional<std::string> {
         if (x.is_null()) {
           t.expires_in.reset();
           return std::nullopt;
         }
         if (x.is_number_unsigned()) {
           t.expires_in = x.get<std::uint64_t>();
           return std::nullopt;
         }
         // A non-negative number can also be stored as signed, for instance in a tree built by
         // code. A negative or fractional one falls through to the error.
         if (x.is_number_integer() && x.get<std::int64_t>() >= 0) {
           t.expires_in = static_cast<std::uint64_t>(x.get<std::int64_t>());
           return std::nullopt;
         }
         return invalid_type(x, "u64");
       }},
      {"user", false, nested_into(t.user, &read_user_info)},
      {"organization", false, nested_into(t.organization, &read_organization_info)},
  };
  if (auto err = read_record(v, "struct TokenPair", fields)) return ReadError{*err};
  return t;
}

// Works in two steps: the callback follows the nesting during the parse to find repeats, then
// read_profile checks the tree. Syntax errors are reported first, then a repeated field, then
// wrong or missing fields.
Read<Profile> read_profile_text(std::string_view text) {
  // Which record each open container is, to refuse a field of a record that
  // occurs twice in one object. Keys no record knows may repeat, as they are
  // skipped anyway.
  enum class Kind { Profile, User, Organization, Ignored };
  struct Frame {
    Kind kind;
    bool array;
    // Starts at -1 because the count goes up before an element is looked at, so the first one gets
    // 0.
    int index = -1;   // of the current element, for arrays
    std::string key;  // the last key, for objects
    std::set<std::string> seen;
  };
  auto known = [](Kind kind, const std::string& key) {
    switch (kind) {
      case Kind::Profile: return key == "user" || key == "organization";
      case Kind::User: return key == "id" || key == "email" || key == "full_name" || key == "email_verified";
      case Kind::Organization: return key == "id" || key == "name";
      case Kind::Ignored: return false;
    }
    return false;
  };
  std::vector<Frame> stack;
  std::optional<std::string> duplicate;
  // Looks at the top of the stack as the parent, so it must run before the new frame is pushed and
  // after the parent's index has moved on.
  auto child_kind = [&]() {
    if (stack.empty()) return Kind::Profile;
    Frame& parent = stack.back();
    // Fields of users and organizations are plain values, so a container inside them is not a
    // record to watch.
    if (parent.kind != Kind::Profile) return Kind::Ignored;
    std::string slot = parent.array ? (parent.index == 0 ? "user" : parent.index == 1 ? "organization" : "")
                                    : parent.key;
    if (slot == "user") return Kind::User;
    if (slot == "organization") return Kind::Organization;
    return Kind::Ignored;
  };
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start: {
        // Containers count as elements here, plain values in the value event; both are needed to
        // tell slot 0 from slot 1.
        if (!stack.empty() && stack.back().array) ++stack.back().index;
        Kind kind = child_kind();
        stack.push_back(Frame{kind, event == json::parse_event_t::array_start});
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case json::parse_event_t::key:
        if (!stack.empty()) {
          Frame& f = stack.back();
          f.key = parsed.get<std::string>();
          // Keeps the first repeat found. The set belongs to one object, so "id" in both user and
          // organization is fine, but twice in user is a duplicate.
          if (known(f.kind, f.key) && !f.seen.insert(f.key).second && !duplicate) duplicate = f.key;
        }
        break;
      case json::parse_event_t::value:
        if (!stack.empty() && stack.back().array) ++stack.back().index;
        break;
    }
    // True keeps every element: the callback only watches and leaves the tree as parsed.
    return true;
  };
  json value;
  try {
    value = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const json::exception& e) {
    return ReadError{e.what()};
  }
  if (duplicate) return ReadError{fmt::format("duplicate field `{}`", *duplicate)};
  return read_profile(value);
}

nlohmann::ordered_json write_user_info(const UserInfo& user) {
  nlohmann::ordered_json j;
  j["id"] = user.id;
  j["email"] = user.email;
  // An empty name is written as null, not left out; optional_text_into reads it back as empty.
  j["full_name"] = user.full_name ? nlohmann::ordered_json(*user.full_name) : nlohmann::ordered_json(nullptr);
  j["email_verified"] = user.email_verified;
  return j;
}

nlohmann::ordered_json write_organization_info(const OrganizationInfo& org) {
  nlohmann::ordered_json j;
  j["id"] = org.id;
  j["name"] = org.name;
  return j;
}

// Uses the keys that read_profile requires, so both records are written even if their texts are
// empty.
nlohmann::ordered_json write_profile(const Profile& profile) {
  nlohmann::ordered_json j;
  j["user"] = write_user_info(profile.user);
  j["organization"] = write_organization_info(profile.organization);
  return j;
}

}  // namespace talmira
