// Account records of the service: the token reply, the user, the
// organization and the profile pair, with their JSON reading and writing.
//
// Reading takes a JSON object (or an array holding the fields in order),
// skips unknown keys, and stops at the first problem with a fault text that
// names it. These texts go to logs only. Writing keeps the field order.
// Service replies arrive as nlohmann::json, whose reader has already kept
// the later of two duplicate keys; files are read strictly (strict_json).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/strict_json.h"

namespace talmira {

struct UserInfo {
  std::string id;
  std::string email;
  std::optional<std::string> full_name;
  bool email_verified = false;
  bool operator==(const UserInfo&) const = default;
};

struct OrganizationInfo {
  std::string id;
  std::string name;
  bool operator==(const OrganizationInfo&) const = default;
};

struct Profile {
  UserInfo user;
  OrganizationInfo organization;
  bool operator==(const Profile&) const = default;
};

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<UserInfo> user;
  std::optional<OrganizationInfo> organization;
};

// A reading error: the reader's description of the first problem.
template <class T>
using Read = Result<T, strict_json::Fault>;

Read<TokenPair> read_token_pair(const nlohmann::json& value);
Read<UserInfo> read_user_info(const nlohmann::json& value);
Read<OrganizationInfo> read_organization_info(const nlohmann::json& value);
Read<Profile> read_profile(const nlohmann::json& value);

// The same records from a strictly parsed tree (the data files; usable as
// the decoder of read_data_file).
Read<UserInfo> decode_user_info(const strict_json::Value& value);
Read<OrganizationInfo> decode_organization_info(const strict_json::Value& value);
Read<Profile> decode_profile(const strict_json::Value& value);
Read<TokenPair> decode_token_pair(const strict_json::Value& value);

// A profile from the text of profile.json: one JSON value with white space
// around it and nothing else; a member repeated within one object refuses
// it. Faults name the line and column.
Read<Profile> read_profile_text(std::string_view text);

// An id sent as a string (unchanged) or a number (its decimal text);
// anything else: "expected string or number id".
Read<std::string> read_flexible_id(const nlohmann::json& value);
Read<std::string> decode_flexible_id(const strict_json::Value& value);

// The id text of a finite number read as a double. A whole number becomes
// its decimal digits, with "-" when negative ("12" for 12.0, "1000" for
// 1e3, "0" for -0.0, all 20 digits for 2^64). Any other number becomes the
// shortest text that reads back as the same double, the plain decimal or
// the exponent form, whichever is shorter, the plain one on a tie ("0.5",
// "0.01", "1e-5", "1.5e-7").
std::string format_double_id(double value);

nlohmann::ordered_json write_user_info(const UserInfo& user);
nlohmann::ordered_json write_organization_info(const OrganizationInfo& org);
nlohmann::ordered_json write_profile(const Profile& profile);

inline Profile clone_profile(const Profile& profile) { return profile; }

}  // namespace talmira
