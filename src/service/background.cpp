/*
 * Restores the stored session at start, then probes the service for as long as the clock lets the
 * loop run. The loop handles a new notifier version before a due tick, and sleeps when it has
 * neither.
 */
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
  // Stays empty when the read fails; false would make the restore remove profile.json.
  std::optional<bool> present;
  if (!stored.ok()) {
    auth_log().error("cannot read stored session: {}", stored.error().code);
  } else {
    present = stored.value().has_value();
    // Presence is all the restore needs, so the secret is wiped at once.
    if (stored.value()) wipe_secret(*stored.value());
  }
  // Against a sign-in or sign-out that ran while the store was read: the
  // restore applies only while no session change has happened since start.
  if (!auth.restore(ctx, present, [&ctx] { return load_profile(ctx.storage); }))
    auth_log().info("session restore skipped: the session changed during start-up");
  emit_auth_changed(ctx);
}

void background_profile_refresh(const ServiceContext& ctx) {
  if (!ctx.auth.logged_in() || !ctx.net.online.load()) return;
  Status fetched = fetch_profile(ctx);
  if (!fetched.ok()) auth_log().info("background profile refresh failed: {}", fetched.error().code);
}

void IntervalTimer::taken(runtime::Clock::time_point at) {
  // With a 10 s period, a tick due at 20 s and taken 3 ms late puts the next at 30 s, so small
  // delays don't add up; taken at 27 s, it puts it at 37 s.
  if (at - due_ > late_) due_ = at + period_;
  else due_ += period_;
}

void connectivity_loop(const ServiceContext& ctx, LoopClock& clock, const std::function<void()>& start_refresh) {
  const runtime::Watch<bool>& notifier = ctx.net.notifier;
  bool reachable = check_connectivity(ctx);
  // Read after the first probe, so that a change published by then doesn't start a second refresh
  // beside the one below.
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
