/*
 * Assembles an AppState from fixed version and platform texts, a fake credential store and
 * whatever the caller passes in. A null app is replaced by a RecordingApp, while a null engine is
 * handed on as it is.
 */
#include "support/shell_state.h"

#include <stdexcept>

#include "support/fake_credential_store.h"
#include "support/recording_app.h"

namespace talmira::testing {

std::shared_ptr<AppState> make_shell_state(const std::filesystem::path& data_dir, std::shared_ptr<AppHandle> app,
                                           std::filesystem::path default_output_dir,
                                           std::shared_ptr<EngineShared> engine) {
  auto api = ApiClient::create("https://127.0.0.1:9", std::string("https://127.0.0.1:9"), "0.1.1");
  // Checked first, because value() below needs a successful result.
  if (!api.ok()) throw std::runtime_error("no HTTP client");
  if (!app) app = std::make_shared<RecordingApp>();
  return std::make_shared<AppState>(std::move(app), "0.1.1", data_dir, std::move(default_output_dir), "Linux",
                                    std::move(api).value(), std::make_shared<FakeCredentialStore>(),
                                    std::move(engine));
}

}  // namespace talmira::testing
