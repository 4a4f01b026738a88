// Every input rule of the account commands runs before any request: with
// the service stopped, a bad input gives INVALID_INPUT (not OFFLINE) and
// nothing reaches the service; a good one goes on to the request.
#include <gtest/gtest.h>

#include "core/storage.h"
#include "service/registration.h"
#include "service/service_harness.h"
#include "service/signin.h"
#include "service/validate.h"
#include "support/fake_credential_store.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// An address of exactly `bytes` bytes: Cyrillic letters (two bytes each)
// before "@b.ru" (five bytes); odd remainders get one ASCII letter.
std::string cyrillic_address(std::size_t bytes) {
  // bytes must be at least 5, as the subtraction is unsigned and would wrap. For 254, local is
  // 249: 124 letters give 248 bytes and the "x" one more. For 255, local is 250: 125 letters and
  // no "x".
  std::size_t local = bytes - 5;
  return repeat("я", local / 2) + (local % 2 ? "x" : "") + "@b.ru";
}

constexpr const char* kEmailMessage = "Проверьте адрес электронной почты.";
constexpr const char* kPasswordMessage = "Введите пароль.";
constexpr const char* kCodeMessage = "Введите 6 цифр кода из письма.";

// Members are built in the order declared, and each takes what stands above it: the client needs
// the running service's address, the storage its directory, the auth state its store, and ctx
// nearly all of them. Moving one up would use an object that is not yet built.
struct Stopped {
  testing::TestService service;
  std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
  NetState net;
  ApiClient api = testing::make_client(service.base_url(), service.ca_file().string());
  testing::TempDir data;
  Storage storage{data.path()};
  std::shared_ptr<testing::FakeCredentialStore> store = std::make_shared<testing::FakeCredentialStore>();
  AuthState auth{"ru.talmira.input-test", store};
  ServiceContext ctx{ApiContext{api, net, *app}, auth, storage};
  // Runs after the members are built, so the client already holds the address; from here on a
  // request finds nobody listening and fails OFFLINE.
  Stopped() { service.stop(); }
};

// The outcome code of a command: the error's code, or "" on success.
template <class T>
std::pair<std::string, std::string> outcome(const Result<T>& r) {
  // A command that succeeds gives two empty texts, which match neither INVALID_INPUT nor OFFLINE,
  // so an unexpected success fails the test too.
  if (r.ok()) return {"", ""};
  return {r.error().code, r.error().message};
}

TEST(AccountInputTest, RulesRunBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::string email;
    std::string password;
    const char* refused;  // the message, or nullptr when the input passes (and the request fails OFFLINE)
  };
  // Address and password are limited in bytes: 512 two-byte letters make the 1024 that still pass,
  // and one "x" more is refused. Blanks, U+00A0 included, are cut off the ends of the address but
  // refused inside it, while a password keeps them, so a single space counts as one.
  const Case login_cases[] = {
      {"254 bytes with Cyrillic", cyrillic_address(254), "pw", nullptr},
      {"255 bytes with Cyrillic", cyrillic_address(255), "pw", kEmailMessage},
      {"blanks around", " \t anna@clinic.ru\u00A0\n", "pw", nullptr},
      {"blank inside", "anna @clinic.ru", "pw", kEmailMessage},
      {"no-break space inside", "anna\u00A0@clinic.ru", "pw", kEmailMessage},
      {"@ first", "@clinic.ru", "pw", kEmailMessage},
      {"@ last", "anna@", "pw", kEmailMessage},
      {"no @", "anna.clinic.ru", "pw", kEmailMessage},
      {"two @", "a@b@c", "pw", nullptr},
      {"only blanks", "   ", "pw", kEmailMessage},
      {"password of 1024 bytes", "a@b", repeat("ж", 512), nullptr},
      {"password of 1025 bytes", "a@b", repeat("ж", 512) + "x", kPasswordMessage},
      {"password of one space", "a@b", " ", nullptr},
      {"empty password", "a@b", "", kPasswordMessage},
      {"bad address before bad password", "ab", "", kEmailMessage},
  };
  Stopped s;
  for (const Case& c : login_cases) {
    SCOPED_TRACE(c.name);
    auto [code, message] = outcome(auth_login(s.ctx, c.email, c.password));
    if (c.refused) {
      EXPECT_EQ(code, "INVALID_INPUT");
      EXPECT_EQ(message, c.refused);
    } else {
      EXPECT_EQ(code, "OFFLINE");
    }
  }

  struct CodeCase {
    const char* code;
    bool passes;
  };
  // Blanks, line breaks and ASCII hyphens are dropped wherever they stand, and six ASCII digits
  // must remain. The en dash U+2013 and the full-width digits U+FF11 to U+FF16 are not taken for
  // their ASCII look-alikes.
  const CodeCase code_cases[] = {
      {"123456", true},         {"123 456", true},
      {"12-34-56", true},       {"123\u00A0456", true},
      {"\r\n123456\n", true},   {"--1 2 3-4 5 6--", true},
      {"12345", false},         {"1234567", false},
      {"123\u2013456", false},  {"\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16", false},
      {"12345a", false},        {"", false},
  };
  for (const CodeCase& c : code_cases) {
    SCOPED_TRACE(c.code);
    auto [code, message] = outcome(auth_verify_email(s.ctx, "a@b", c.code));
    if (c.passes) {
      EXPECT_EQ(code, "OFFLINE");
    } else {
      EXPECT_EQ(code, "INVALID_INPUT");
      EXPECT_EQ(message, kCodeMessage);
    }
  }
  // The address is checked before the code.
  EXPECT_EQ(outcome(auth_verify_email(s.ctx, "ab", "1")).second, kEmailMessage);
  EXPECT_EQ(outcome(auth_resend_code(s.ctx, "@b")).second, kEmailMessage);
  EXPECT_EQ(outcome(auth_resend_code(s.ctx, " a@b ")).first, "OFFLINE");

  struct RegisterCase {
    const char* name;
    std::string email, password, organization;
    std::optional<std::string> full_name;
    const char* refused;
  };
  // 200 characters but 400 bytes: organization and name are limited in characters, unlike the
  // address and the password.
  const std::string org200 = repeat("я", 200);
  // The name is trimmed before it is counted, so 202 characters with a blank at each end pass as
  // 200. A name of blanks passes, an organization of blanks does not. The last three cases fix the
  // order of the checks: address, password, organization, name.
  const RegisterCase register_cases[] = {
      {"organization of 200 Cyrillic letters", "a@b", "pw", org200, std::nullopt, nullptr},
      {"organization of 201 characters", "a@b", "pw", org200 + "x", std::nullopt,
       "Укажите название организации (до 200 символов)."},
      {"organization of blanks", "a@b", "pw", " \u3000 ", std::nullopt,
       "Укажите название организации (до 200 символов)."},
      {"name of blanks", "a@b", "pw", "Клиника", std::string("   "), nullptr},
      {"name of 200 characters with blanks around", "a@b", "pw", "Клиника", " " + org200 + " ", nullptr},
      {"name of 201 characters", "a@b", "pw", "Клиника", org200 + "x", "Имя слишком длинное (до 200 символов)."},
      {"every field bad: the address first", "a", "", "", org200 + "x", kEmailMessage},
      {"password before organization", "a@b", "", "", org200 + "x", kPasswordMessage},
      {"organization before name", "a@b", "p", "", org200 + "x", "Укажите название организации (до 200 символов)."},
  };
  for (const RegisterCase& c : register_cases) {
    SCOPED_TRACE(c.name);
    auto [code, message] = outcome(auth_register(s.ctx, c.email, c.password, c.organization, c.full_name));
    if (c.refused) {
      EXPECT_EQ(code, "INVALID_INPUT");
      EXPECT_EQ(message, c.refused);
    } else {
      EXPECT_EQ(code, "OFFLINE");
    }
  }

  // One Stopped serves all the tables, so these three lines cover every command above: no request
  // logged, no change announced, no call to the credential store.
  EXPECT_TRUE(s.service.requests().empty());
  EXPECT_EQ(s.app->count("auth://changed"), 0u);
  EXPECT_EQ(s.store->calls(), 0);
}

TEST(AccountInputTest, CodeIsSentAsItsSixDigits) {
  // The result is a text, not a number, so the leading zero stays.
  EXPECT_EQ(normalize_code(" 01-23 45\u00A0").value(), "012345");
  EXPECT_FALSE(normalize_code("0123\u200B45").ok());  // a zero-width space is not White_Space
}

}  // namespace
}  // namespace talmira
