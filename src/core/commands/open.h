// The commands open_path, reveal_path and open_external: a file, a folder
// or a link handed to the desktop only after it is shown to be one the user
// may open from the program. Log target: talmira_lib::commands.
//
// Any thread; each blocks for the metadata read, the settings and history
// loads and the opener's call, one after another (reveal_path_then not for
// the file manager's answer).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/paths.h"
#include "core/storage.h"
#include "platform/opener.h"

namespace talmira::commands {

// Whether a normalised path lies on a network file system.
using NetworkProbe = std::function<bool(const std::string& path)>;

struct OpenContext {
  platform::Opener* opener = nullptr;  // null: every hand-over fails
  const PathGrants& grants;
  Storage& storage;
  const std::filesystem::path& default_output_dir;
  const std::filesystem::path& data_dir;
  NetworkProbe on_network;  // null: platform::on_network_filesystem
};

// The normalised local path, or not_allowed "PATH_NOT_ALLOWED": a text that
// does not normalise (relative, "..", empty, U+0000) or lies under /dev,
// /proc or /sys with the general text; a path on a network file system with
// the network text.
Result<std::string> check_local_path(std::string_view text, const NetworkProbe& on_network = nullptr);

// True when both have keys and the path's key is the root's or lies below it.
bool path_under(std::string_view path, std::string_view root);

// Success when the normalised path is granted under any kind, or is (key
// for key) the default or the chosen output folder, a history entry's
// output folder, report or output file, or the data folder or anything in
// it; else "PATH_NOT_ALLOWED". Reads the settings and the history afresh.
Status check_allowed_root(const OpenContext& ctx, const std::string& normal);

// open_path: a folder, or a file with the extension xlsx, xlsm, xls, csv or
// tsv (any case), opened with its default application; null.
Result<nlohmann::json> open_path(const OpenContext& ctx, std::string_view path);

// reveal_path: any allowed file or folder shown in the file manager; null.
// The checks run on the calling thread; the answer comes through `reply`
// once the file manager has answered, without holding the caller meanwhile.
using OpenReply = std::function<void(Result<nlohmann::json>)>;
void reveal_path_then(const OpenContext& ctx, std::string_view path, OpenReply reply);
// The same, waiting for the answer.
Result<nlohmann::json> reveal_path(const OpenContext& ctx, std::string_view path);

// open_external: a link of the service's own origin (scheme, host, port)
// opened in the browser in its parsed form; null. `service_base` is the
// accepted service address, none when there is none (every link refused).
Result<nlohmann::json> open_external(platform::Opener* opener, const std::optional<std::string>& service_base,
                                     std::string_view url);

}  // namespace talmira::commands
