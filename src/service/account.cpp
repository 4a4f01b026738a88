/*
 * Turns the service's account JSON into typed records and writes such records back as JSON. Input
 * arrives either as text or as an nlohmann value; both become a strict_json tree first and then
 * pass through the same decode functions, which nest: a profile or token pair decodes its user and
 * organization with their own decoders. The first fault ends the decoding and is returned in place
 * of the record. Ids may come as strings or numbers and are brought to one text form, which is
 * what the number formatting here is for.
 */
#include "service/account.h"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace talmira {
namespace {

using strict_json::Fault;
using strict_json::Type;
using strict_json::Value;
using FieldRead = std::function<std::optional<Fault>(const Value&)>;

constexpr std::string_view kIdReason = "expected string or number id";

// The returned reader keeps a reference to `out`, so it must not outlive the record being filled.
// A refused id is reported through fault_at() with the value it was read from.
FieldRead id_into(std::string& out) {
  return [&out](const Value& v) -> std::optional<Fault> {
    auto id = decode_flexible_id(v);
    if (!id.ok()) return strict_json::fault_at(v, kIdReason);
    out = std::move(id).value();
    return std::nullopt;
  };
}

// A nested record; `optional` lets null stand for absent.
template <class T>
FieldRead record_into(std::optional<T>& out, Read<T> (*decode)(const Value&), bool optional) {
  // `out` is assigned after a successful decode, so a fault leaves it as it was. Without
  // `optional`, a null goes to `decode` like any other value.
  return [&out, decode, optional](const Value& v) -> std::optional<Fault> {
    if (optional && v.type == Type::Null) {
      out.reset();
      return std::nullopt;
    }
    auto r = decode(v);
    if (!r.ok()) return std::move(r).error();
    out = std::move(r).value();
    return std::nullopt;
  };
}

template <class T>
Read<T> from_service(const nlohmann::json& j, Read<T> (*decode)(const Value&)) {
  // A value that cannot be turned into a strict tree fails here, before `decode` sees it.
  auto tree = strict_json::from_json(j);
  if (!tree.ok()) return std::move(tree).error();
  return decode(tree.value());
}

// Splits a to_chars scientific text ("1.2345e+03") into its digits and the
// decimal exponent of the first digit.
void split_scientific(std::string_view sci, std::string& digits, int& exp10) {
  // For example "2.5e-07" gives the digits "25" and the exponent -7; the sign and the leading zero
  // of the exponent are read away.
  auto e = sci.find('e');
  digits.clear();
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  std::string_view ex = sci.substr(e + 1);
  bool neg = !ex.empty() && ex[0] == '-';
  if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.remove_prefix(1);
  int value = 0;
  for (char c : ex) value = value * 10 + (c - '0');
  exp10 = neg ? -value : value;
}

// The decimal digits of a whole, finite, non-negative double, exactly: its
// 53-bit significand times a power of two, worked out in base 10^9 limbs
// (at most 309 digits).
std::string whole_digits(double value) {
  // Below 2^64 the cast is exact; from there on the value no longer fits the integer type and the
  // limbs take over.
  if (value < 18446744073709551616.0) return std::to_string(static_cast<std::uint64_t>(value));
  int exp2 = 0;
  double fraction = std::frexp(value, &exp2);  // value = fraction * 2^exp2, fraction in [0.5, 1)
  // Scaling by 2^53 leaves no fraction, as a double has no more significant bits than that. For
  // 2^64, frexp gives 0.5 and 65, so the significand is 2^52 and the shift 12.
  auto significand = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  int shift = exp2 - 53;  // 12 or more here
  constexpr std::uint32_t kBase = 1'000'000'000;
  // Lowest limb first: 2^52 = 4503599627370496 becomes 627370496, 4503599, 0. Zero limbs left at
  // the top are dropped before printing.
  std::vector<std::uint32_t> limbs{static_cast<std::uint32_t>(significand % kBase),
                                   static_cast<std::uint32_t>(significand / kBase % kBase),
                                   static_cast<std::uint32_t>(significand / kBase / kBase)};
  while (shift > 0) {
    int step = std::min(shift, 29);  // 10^9 * 2^29 fits in 64 bits with the carry
    std::uint64_t carry = 0;
    for (std::uint32_t& limb : limbs) {
      std::uint64_t v = (static_cast<std::uint64_t>(limb) << step) + carry;
      limb = static_cast<std::uint32_t>(v % kBase);
      carry = v / kBase;
    }
    // The carry is below 2^29 here, less than one limb's base, so a round adds at most one limb.
    while (carry != 0) {
      limbs.push_back(static_cast<std::uint32_t>(carry % kBase));
      carry /= kBase;
    }
    shift -= step;
  }
  while (limbs.size() > 1 && limbs.back() == 0) limbs.pop_back();
  std::string out = std::to_string(limbs.back());
  // Lower limbs need their leading zeros: the limbs 5, 1 stand for 1000000005, not 15. The top
  // limb is printed without padding.
  for (std::size_t i = limbs.size() - 1; i-- > 0;) out += fmt::format("{:09}", limbs[i]);
  return out;
}

}  // namespace

// Expects a finite value; decode_flexible_id() turns the others away before calling.
std::string format_double_id(double value) {
  // A whole number, however it was written (12.0, 1e3, -0.0): its digits.
  // Zero is not negative, so -0.0 is "0".
  if (value == std::trunc(value)) {
    if (value == 0) return "0";
    std::string text = value < 0 ? "-" : "";
    return text.append(whole_digits(std::fabs(value)));
  }
  // Any other number: the shortest digits that read back as the same
  // double, as a plain decimal or in exponent form, whichever is shorter
  // (the plain one when both are as long).
  std::string sign = value < 0 ? "-" : "";
  // Ample room: the shortest scientific form of a double has at most 17 digits, plus the point and
  // the exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string digits;
  int sci_exp = 0;
  split_scientific(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), digits, sci_exp);
  const int k = sci_exp + 1;  // value = 0.<digits> * 10^k; not whole, so k < digits.size()
  std::string plain;
  // 12.5 has the digits "125" and k = 2, so the point goes after "12". For 0.05 the digits are "5"
  // and k = -1, so one zero is put between the point and the digits.
  if (k > 0) {
    plain = fmt::format("{}.{}", std::string_view(digits).substr(0, static_cast<std::size_t>(k)),
                        std::string_view(digits).substr(static_cast<std::size_t>(k)));
  } else {
    plain = std::string("0.").append(static_cast<std::size_t>(-k), '0').append(digits);
  }
  std::string exponent = digits.substr(0, 1);
  if (digits.size() > 1) exponent.append(".").append(std::string_view(digits).substr(1));
  // Written without the plus sign and zero padding of to_chars, which also decides the length
  // comparison: 0.001 becomes "1e-3", shorter than "0.001", while 0.01 stays plain because "1e-2"
  // is just as long.
  exponent += fmt::format("e{}", sci_exp);
  return sign + (exponent.size() < plain.size() ? exponent : plain);
}

// Equal numbers give equal ids whatever their JSON form: the string "12", the integer 12 and the
// float 12.0 all become "12". A string is taken as it stands, even an empty one, so "12.0" in
// quotes stays "12.0".
Read<std::string> decode_flexible_id(const Value& v) {
  switch (v.type) {
    case Type::String: return v.text;
    case Type::Unsigned: return std::to_string(v.whole);
    case Type::Negative: return std::to_string(v.negative);
    case Type::Float:
      if (!std::isfinite(v.number)) return Fault{std::string(kIdReason)};
      return format_double_id(v.number);
    default: return Fault{std::string(kIdReason)};
  }
}

Read<std::string> read_flexible_id(const nlohmann::json& j) { return from_service(j, &decode_flexible_id); }

Read<UserInfo> decode_user_info(const Value& v) {
  UserInfo u;
  if (auto fault = strict_json::read_record(v, "struct UserInfo",
                                            {{"id", true, id_into(u.id)},
                                             {"email", true, strict_json::into(u.email)},
                                             {"full_name", false, strict_json::into(u.full_name)},
                                             {"email_verified", false, strict_json::into(u.email_verified)}}))
    return *fault;
  return u;
}

Read<OrganizationInfo> decode_organization_info(const Value& v) {
  OrganizationInfo o;
  if (auto fault = strict_json::read_record(
          v, "struct OrganizationInfo", {{"id", true, id_into(o.id)}, {"name", true, strict_json::into(o.name)}}))
    return *fault;
  return o;
}

Read<Profile> decode_profile(const Value& v) {
  std::optional<UserInfo> user;
  std::optional<OrganizationInfo> org;
  if (auto fault = strict_json::read_record(v, "struct Profile",
                                            {{"user", true, record_into(user, &decode_user_info, false)},
                                             {"organization", true, record_into(org, &decode_organization_info, false)}}))
    return *fault;
  // Both optionals are dereferenced unchecked, which relies on read_record() having returned a
  // fault unless both readers ran.
  return Profile{std::move(*user), std::move(*org)};
}

Read<TokenPair> decode_token_pair(const Value& v) {
  TokenPair t;
  if (auto fault = strict_json::read_record(
          v, "struct TokenPair",
          {{"access_token", true, strict_json::into(t.access_token)},
           {"refresh_token", true, strict_json::into(t.refresh_token)},
           {"expires_in", false,
            [&t](const Value& x) -> std::optional<Fault> {
              // Null clears the field instead of failing; anything else has to pass read_u64(),
              // whose fault is handed on unchanged.
              if (x.type == Type::Null) {
                t.expires_in.reset();
                return std::nullopt;
              }
              auto n = strict_json::read_u64(x);
              if (!n.ok()) return std::move(n).error();
              t.expires_in = n.value();
              return std::nullopt;
            }},
           {"user", false, record_into(t.user, &decode_user_info, true)},
           {"organization", false, record_into(t.organization, &decode_organization_info, true)}}))
    return *fault;
  return t;
}

Read<UserInfo> read_user_info(const nlohmann::json& j) { return from_service(j, &decode_user_info); }
Read<OrganizationInfo> read_organization_info(const nlohmann::json& j) {
  return from_service(j, &decode_organization_info);
}
Read<Profile> read_profile(const nlohmann::json& j) { return from_service(j, &decode_profile); }
Read<TokenPair> read_token_pair(const nlohmann::json& j) { return from_service(j, &decode_token_pair); }

Read<Profile> read_profile_text(std::string_view text) {
  // Parses straight into the strict tree, with no nlohmann value in between; syntax faults and
  // decoding faults reach the caller in the same way.
  auto tree = strict_json::parse(text);
  if (!tree.ok()) return std::move(tree).error();
  return decode_profile(tree.value());
}

// ordered_json keeps members in the order they are assigned, so moving these lines changes the
// text that is written.
nlohmann::ordered_json write_user_info(const UserInfo& user) {
  nlohmann::ordered_json j;
  j["id"] = user.id;
  j["email"] = user.email;
  // A missing name is written as null, so the member is present either way. Both branches are
  // wrapped because the conditional needs one common type.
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

nlohmann::ordered_json write_profile(const Profile& profile) {
  nlohmann::ordered_json j;
  j["user"] = write_user_info(profile.user);
  j["organization"] = write_organization_info(profile.organization);
  return j;
}

}  // namespace talmira
