/*
 * Checks how a backend address typed by the user is cleaned up and judged. check_backend_address
 * returns the trimmed text as base in every case, together with either an accepted address or the
 * reason for refusing it.
 */
#include "core/config.h"

#include <gtest/gtest.h>

namespace talmira {
namespace {

// base is expected for refused texts too; rejection is set exactly when accepted is null.
struct Case {
  const char* text;
  const char* base;
  const char* accepted;  // nullptr: refused
  std::optional<BackendRejection> rejection;
};

TEST(CheckBackendAddress, AcceptsAndRefusesByTheRules) {
  const Case cases[] = {
      {"  https://api.example.ru/  ", "https://api.example.ru/", "https://api.example.ru", std::nullopt},
      {"HTTPS://Api.Example.ru/v", "HTTPS://Api.Example.ru/v", "https://Api.Example.ru/v", std::nullopt},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443", "https://127.0.0.1:8443", std::nullopt},
      {"https://host///", "https://host///", "https://host", std::nullopt},
      {"http://api.example.ru", "http://api.example.ru", nullptr, BackendRejection::Insecure},
      {"", "", nullptr, BackendRejection::Missing},
      {" \t\u00a0 ", "", nullptr, BackendRejection::Missing},
      {"https://user@host", "https://user@host", nullptr, BackendRejection::Invalid},
      {"https://user:pw@host", "https://user:pw@host", nullptr, BackendRejection::Invalid},
      {"https://host/?q=1", "https://host/?q=1", nullptr, BackendRejection::Invalid},
      {"https://host#frag", "https://host#frag", nullptr, BackendRejection::Invalid},
      {"ftp://host", "ftp://host", nullptr, BackendRejection::Invalid},
      {"host.example.ru", "host.example.ru", nullptr, BackendRejection::Invalid},
      {"https://", "https://", nullptr, BackendRejection::Invalid},
      {"https://ho st", "https://ho st", nullptr, BackendRejection::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BackendCheck r = check_backend_address(c.text);
    EXPECT_EQ(r.base, c.base);
    if (c.accepted) {
      ASSERT_TRUE(r.accepted.has_value());
      EXPECT_EQ(*r.accepted, c.accepted);
      EXPECT_FALSE(r.rejection.has_value());
    } else {
      EXPECT_FALSE(r.accepted.has_value());
      // Compares the optionals, so a refusal without a reason fails as well.
      EXPECT_EQ(r.rejection, c.rejection);
    }
  }
}

TEST(CheckBackendAddress, RejectionNames) {
  EXPECT_EQ(backend_rejection_name(BackendRejection::Missing), "Missing");
  EXPECT_EQ(backend_rejection_name(BackendRejection::Invalid), "Invalid");
  EXPECT_EQ(backend_rejection_name(BackendRejection::Insecure), "Insecure");
}

}  // namespace
}  // namespace talmira
