// Command bodies: net_check and app_info.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "service/api.h"
#include "base/error.h"

namespace talmira {

class NetState;

// Probes the service now and answers {"online": bool}. Never fails. Blocks
// for up to the probe time-out.
Result<nlohmann::ordered_json> net_check(const ApiContext& ctx);

// What app_info reads, at the moment of the call.
struct AppInfoSources {
  const std::string& app_version;
  const std::string& windows_version;  // the Linux version text
  const std::filesystem::path& data_dir;
  const std::filesystem::path& default_output_dir;
  const ApiClient& api;
  const NetState& net;
  // The engine status in its JSON form {"state","engine_version","message"}.
  nlohmann::ordered_json engine_status;
};

// {"app_version","windows_version","data_dir","api_base_url","online",
// "default_output_dir","engine"} in this order. Sends nothing; never fails.
Result<nlohmann::ordered_json> app_info(const AppInfoSources& sources);

// The path as UTF-8 text; byte sequences that are not UTF-8 become U+FFFD.
std::string path_display_text(const std::filesystem::path& path);

}  // namespace talmira
