// The built-in service address and its check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talmira {

// Why the built-in service address was refused; the names go to the log.
enum class BackendRejection { Missing, Invalid, Insecure };

std::string_view backend_rejection_name(BackendRejection r);

struct BackendCheck {
  std::string base;                          // the text trimmed
  std::optional<std::string> accepted;       // the https address, when accepted
  std::optional<BackendRejection> rejection; // set exactly when not accepted
};

// Pure: trims, drops trailing "/", parses the address as an absolute URL and
// keeps it only when it is https with a host and no user, password, query or
// fragment. Logs nothing.
BackendCheck check_backend_address(std::string_view text);

// The address compiled into the program.
inline constexpr std::string_view kBuiltinServiceAddress = TALMIRA_SERVICE_URL;

}  // namespace talmira
