#include "service/background.h"

#include "base/log.h"
#include "core/storage.h"
#include "service/account_status.h"
#include "service/auth.h"
#include "service/keystore.h"
#include "service/net.h"

namespace talmira {
namespace {

spdlog::logger& auth_log() { return log::get("talmira_lib::auth"); }

}  // namespace

std::optional<Profile> load_profile(Storage& storage) {
  return storage.read_record<Profile>(kProfileFile, decode_profile);
}

void restore_session(const ServiceContext& ctx) {
  AuthState& auth = ctx.auth;
  auto stored = keystore_read(auth.store, auth.keystore_service);
  if (!stored.ok()) auth_log().error("cannot read stored session: {}", stored.error().code);
  {
    // Against a sign-in or sign-out that ran while the store was read: the
    // restore writes only while no session change has happened since start.
    std::lock_guard token(auth.token_lock);
    if (auth.session_generation.load() != 0) {
      auth_log().info("session restore skipped: the session changed during start-up");
    } else if (stored.ok() && !stored.value()) {
      delete_profile_file(ctx.storage);
    } else if (stored.ok()) {
      wipe_secret(*stored.value());
      auth.logged_in.store(true);
      std::optional<Profile> profile = load_profile(ctx.storage);
      if (profile) {
        std::lock_guard lock(auth.profile_lock);
        auth.profile_cache = ProfileCache{std::move(*profile), false};
      }
    }
  }
  emit_auth_changed(ctx);
}

void background_profile_refresh(const ServiceContext& ctx) {
  if (!ctx.auth.logged_in.load() || !ctx.net.online.load()) return;
  Status fetched = fetch_profile(ctx);
  if (!fetched.ok()) auth_log().info("background profile refresh failed: {}", fetched.error().code);
}

void IntervalTimer::taken(runtime::Clock::time_point at) {
  if (at - due_ > late_) due_ = at + period_;
  else due_ += period_;
}

void connectivity_loop(const ServiceContext& ctx, LoopClock& clock, const std::function<void()>& start_refresh) {
  const runtime::Watch<bool>& notifier = ctx.net.notifier;
  bool reachable = check_connectivity(ctx);
  std::uint64_t seen = notifier.version();
  if (reachable) background_profile_refresh(ctx);

  IntervalTimer timer(clock.now(), ctx.net.config.probe_interval);
  for (;;) {
    auto [online, version] = notifier.snapshot();
    if (version != seen) {
      seen = version;
      if (online && start_refresh) start_refresh();
      continue;
    }
    auto now = clock.now();
    if (now >= timer.due()) {
      timer.taken(now);
      (void)check_connectivity(ctx);
      continue;
    }
    if (!clock.wait(notifier, seen, timer.due())) return;
  }
}

}  // namespace talmira
