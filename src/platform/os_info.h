// The operating system's version text, as the application reports it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talmira::platform {

// PRETTY_NAME of an os-release file's text (shell-style assignment, value
// optionally quoted), trimmed; nothing when absent or blank.
std::optional<std::string> os_release_pretty_name(std::string_view os_release_text);

// "<name> (ядро <kernel>)": name falls back to "Linux"; the kernel part is
// left out when the release is unknown.
std::string compose_version_text(const std::optional<std::string>& pretty_name,
                                 const std::optional<std::string>& kernel_release);

// Reads /etc/os-release (else /usr/lib/os-release) and uname(2). Never fails.
std::string os_version_text();

}  // namespace talmira::platform
