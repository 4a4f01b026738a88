#include "core/commands/settings.h"

#include "base/text.h"

namespace talmira::commands {

nlohmann::ordered_json settings_get(Storage& storage) {
  return settings_to_json(load_settings(storage));
}

Result<nlohmann::ordered_json> settings_set(Storage& storage, const PathGrants& grants,
                                            const std::filesystem::path& default_output_dir,
                                            const Settings& settings) {
  if (!valid_threshold(settings.threshold_pct)) {
    return AppError::make(ErrorKind::Validation, "INVALID_INPUT",
                          "Порог изменения цены должен быть больше 0 и не больше 100 %.");
  }
  Settings current = load_settings(storage);

  std::optional<std::string> output_dir;
  // The folder as chosen: a name may begin or end with a blank, and path
  // keys keep every character. Only a text of nothing but white space
  // stands for no folder.
  std::string wanted = settings.output_dir ? *settings.output_dir : std::string();
  if (trim_unicode(wanted).empty()) wanted.clear();
  if (!wanted.empty()) {
    auto normal = normalize_path(wanted);
    if (!normal) return path_not_allowed();
    bool accepted = same_path(wanted, default_output_dir.string()) ||
                    (current.output_dir && same_path(wanted, *current.output_dir)) ||
                    is_path_allowed(grants, PathKind::OutputFolder, wanted);
    if (!accepted) return path_not_allowed();
    output_dir = std::move(*normal);
  }

  Settings next = settings;
  next.output_dir = std::move(output_dir);

  TRY_STATUS(storage.save_settings(next));
  return settings_to_json(next);
}

}  // namespace talmira::commands
