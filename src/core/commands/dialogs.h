// The dialog commands pick_files, pick_folder and pick_save_path: a native
// dialog modal to "main", every chosen path granted under the kind later
// commands demand, and the choice answered to the page. Log target:
// talmira_lib::dialogs.
//
// The *_then forms return as soon as the dialog is asked for: the dialog (on
// the main thread) hands its answer back through a one-shot whose
// completion starts a pool task that reads the chosen files, grants them and
// calls `reply`, so no thread waits while the user decides. The plain forms
// wait for that reply on the calling thread. A cancel, a dialog that cannot
// be shown and a lost answer all count as a cancel.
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
#include "platform/dialogs.h"

namespace talmira::commands {

struct DialogContext {
  platform::DialogFacility* dialogs = nullptr;  // null: every dialog counts as cancelled
  PathGrants& grants;
  Storage& storage;
  const std::filesystem::path& default_output_dir;
  // The user's Documents folder (null: the platform's resolver).
  std::function<std::optional<std::filesystem::path>()> documents_dir;
};

// Called once with the command's answer, on a pool thread (or at once on the
// calling thread for a refusal made before any dialog). When no pool thread
// can be had for the answer, it gets internal "INTERNAL" (overloaded_error)
// on the thread that gave the dialog's answer. What the context refers to
// must outlive the call.
using DialogReply = std::function<void(Result<nlohmann::ordered_json>)>;

void pick_files_then(const DialogContext& ctx, const std::string& role, DialogReply reply);
void pick_folder_then(const DialogContext& ctx, const std::optional<std::string>& default_path, DialogReply reply);
void pick_save_path_then(const DialogContext& ctx, const std::string& default_name, DialogReply reply);

// pick_files: role "sets", "prices" (one file), "techcards" -> Input;
// "attachment" -> Attachment. Answers [{path, name, size}, ...] in the
// dialog's order, [] on cancel. Another role: validation "INVALID_INPUT"
// before any dialog.
Result<nlohmann::ordered_json> pick_files(const DialogContext& ctx, const std::string& role);

// pick_folder: the chosen folder (granted as OutputFolder), or null.
Result<nlohmann::ordered_json> pick_folder(const DialogContext& ctx, const std::optional<std::string>& default_path);

// pick_save_path: the chosen path ending in ".xlsx" (granted as SaveCopy),
// or null. When the chosen name lacks the extension and the name with it
// already exists, the dialog is shown again with that name in the same
// folder, so replacing a file is always confirmed by the dialog itself.
Result<nlohmann::ordered_json> pick_save_path(const DialogContext& ctx, const std::string& default_name);

// The name the save dialog suggests for `default_name`: its last path
// component, with characters not allowed in file names replaced by "_",
// white space trimmed and trailing dots and blanks dropped, ".xlsx"
// appended unless it ends so (in any case); "Нормализованная копия.xlsx"
// when nothing is left.
std::string suggested_save_name(std::string_view default_name);

// The path with ".xlsx" appended unless its extension is "xlsx" in any
// ASCII case (a name whose only "." is its first character has none).
std::string force_xlsx_extension(std::string_view path);

// Where a dialog starts: the first existing directory of `given`, the
// settings' output folder, the default output folder; else Documents
// (unchecked); else none.
std::optional<std::string> dialog_start_dir(const DialogContext& ctx, const std::optional<std::string>& given);

// A path's bytes as text: sequences that are not UTF-8 become U+FFFD.
std::string path_text(std::string_view raw);

}  // namespace talmira::commands
