// Where the application keeps its files, from the XDG base folders that
// GLib resolves (it reads the XDG_* variables and the user-dirs file).
#pragma once

#include <filesystem>
#include <optional>

namespace talmira::platform {

// $XDG_DATA_HOME/<identifier>; nothing when GLib knows no data folder.
std::optional<std::filesystem::path> data_dir_for(std::string_view identifier);

// $XDG_STATE_HOME/<identifier>/logs/talmira.log
std::filesystem::path log_file_for(std::string_view identifier);

// The user's Documents folder, else $HOME/Documents; nothing when neither is known.
std::optional<std::filesystem::path> documents_dir();
std::optional<std::filesystem::path> home_documents_dir();

}  // namespace talmira::platform
