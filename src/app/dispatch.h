// Command dispatch: the page calls commands by name with a JSON object of
// named arguments; the dispatcher matches the name exactly and runs the
// command as a task of its own, which reads the arguments, runs the body and
// answers once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/storage.h"
#include "platform/shell/shell_types.h"

namespace talmira {

struct AppState;

using platform::Invocation;
using platform::Reply;
using platform::Responder;
using platform::unknown_command_text;

// Where command tasks find the shared state: empty until setup registered it.
using StateLookup = std::function<std::shared_ptr<AppState>()>;

// Main thread. Unknown name: gives the invocation back (returns false,
// nothing answered). Known name: moves it into a detached task and returns
// true. Never waits, takes no lock, logs nothing.
bool invoke_handler(Invocation& inv, const StateLookup& state);

// The shell's answer when no state is registered.
std::string state_missing_text(std::string_view command);
// The answer of a command for which no task could be started (no thread to
// be had, or too many commands waiting): internal "INTERNAL".
AppError command_not_started();

// Runs one command to its answer on the calling thread (what a command task
// does; exposed for tests). Returns once the command's work has ended, also
// work it left running after the answer, so the caller may then destroy
// `state`.
Reply run_command(std::string_view command, nlohmann::json payload, AppState& state);

// Whether the dispatcher serves the name (exact comparison).
bool is_dispatched_command(std::string_view command);

// Argument reading. Each returns the value or the shell's argument error text
// naming the command and the key. Optional readers treat a missing key and
// null alike as absent.
namespace args {

// The shell's argument error text.
struct ArgError {
  std::string text;
};

using Text = Result<std::string, ArgError>;
using OptText = Result<std::optional<std::string>, ArgError>;

Text required_string(std::string_view cmd, const nlohmann::json& payload, std::string_view key);
OptText optional_string(std::string_view cmd, const nlohmann::json& payload, std::string_view key);
Result<std::optional<bool>, ArgError> optional_bool(std::string_view cmd, const nlohmann::json& payload,
                                                       std::string_view key);
// Any JSON value; null and missing are absent.
Result<std::optional<nlohmann::json>, ArgError> optional_value(std::string_view cmd,
                                                                  const nlohmann::json& payload,
                                                                  std::string_view key);
// The same readers for a command that reads each argument once and passes
// it on: the value is moved out of the payload (its member is left empty).
Result<std::optional<nlohmann::json>, ArgError> take_optional_value(std::string_view cmd, nlohmann::json& payload,
                                                                       std::string_view key);
Text take_string(std::string_view cmd, nlohmann::json& payload, std::string_view key);
Result<nlohmann::json, ArgError> take_record(std::string_view cmd, nlohmann::json& payload, std::string_view key,
                                             std::string_view type_name);
// A required JSON object read as the named record type ("struct Settings").
Result<nlohmann::json, ArgError> required_record(std::string_view cmd, const nlohmann::json& payload,
                                                    std::string_view key, std::string_view type_name);
// The settings record, read by the rules of the settings file.
Result<Settings, ArgError> required_settings(std::string_view cmd, const nlohmann::json& payload,
                                             std::string_view key);
// An optional object whose values are all texts.
Result<std::optional<std::map<std::string, std::string>>, ArgError> optional_text_map(
    std::string_view cmd, const nlohmann::json& payload, std::string_view key);

}  // namespace args

// The answer of a command whose body has not been built yet.
AppError not_implemented(std::string_view command);

}  // namespace talmira
