#include "service/auth.h"

#include <algorithm>

#include "service/auth_errors.h"
#include "service/keystore.h"
#include "service/signout.h"
#include "base/log.h"
#include "core/storage.h"
#include "core/util.h"
#include "runtime/task.h"

namespace talmira {
namespace {

spdlog::logger& auth_log() { return log::get("talmira_lib::auth"); }

AppError auth_required() { return auth_required_error(); }
AppError session_ended() { return session_ended_error(); }
AppError renewal_failed() { return renewal_failed_error(); }

// The reply's copies of the tokens are not needed once read.
void wipe_token_members(nlohmann::json& body) {
  if (!body.is_object()) return;
  for (const char* key : {"access_token", "refresh_token"}) {
    auto it = body.find(key);
    if (it != body.end() && it->is_string()) wipe_secret(it->get_ref<std::string&>());
  }
}

}  // namespace

AuthState::AuthState(std::string service, std::shared_ptr<platform::CredentialStore> credential_store,
                     AuthConfig cfg)
    : keystore_service(std::move(service)), store(std::move(credential_store)), config(std::move(cfg)) {}

std::chrono::seconds AuthState::token_lifetime(std::optional<std::uint64_t> expires_in) const {
  if (!expires_in) return config.default_lifetime;
  auto lo = static_cast<std::uint64_t>(config.min_lifetime.count());
  auto hi = static_cast<std::uint64_t>(config.max_lifetime.count());
  return std::chrono::seconds(static_cast<std::int64_t>(std::clamp(*expires_in, lo, hi)));
}

bool AuthState::token_fresh(const TokenCache& cache) const {
  return cache.access_token && cache.expires_at > config.now() + config.token_margin;
}

nlohmann::ordered_json write_auth_status(const AuthStatus& status) {
  nlohmann::ordered_json j;
  j["logged_in"] = status.logged_in;
  j["user"] = status.user ? write_user_info(*status.user) : nlohmann::ordered_json(nullptr);
  j["organization"] =
      status.organization ? write_organization_info(*status.organization) : nlohmann::ordered_json(nullptr);
  j["from_cache"] = status.from_cache;
  return j;
}

AuthStatus auth_status_snapshot(AuthState& auth) {
  AuthStatus s;
  if (!auth.logged_in.load()) return s;
  s.logged_in = true;
  std::lock_guard lock(auth.profile_lock);
  if (auth.profile_cache.profile) {
    s.user = auth.profile_cache.profile->user;
    s.organization = auth.profile_cache.profile->organization;
    s.from_cache = !auth.profile_cache.confirmed;
  }
  return s;
}

void emit_auth_changed(const ServiceContext& ctx) {
  emit_event(ctx.app, "auth://changed", write_auth_status(auth_status_snapshot(ctx.auth)));
}

namespace {

// Settles `flight` with `outcome` unless a change of session settled it
// first, and lets it go as the renewal under way; its waiters wake. The
// outcome it holds. REQUIRES: token_lock held.
void settle_only(AuthState& auth, const std::shared_ptr<Renewal>& flight, Result<std::string> outcome) {
  if (!flight->settled) {
    flight->settled = true;
    flight->outcome = std::move(outcome);
  }
  if (auth.renewal == flight) auth.renewal.reset();
  auth.renewal_settled.notify_all();
}

Result<std::string> settle(AuthState& auth, const std::shared_ptr<Renewal>& flight, Result<std::string> outcome) {
  settle_only(auth, flight, std::move(outcome));
  return *flight->outcome;
}

// The leader's hold on its renewal: on every way out of the leader, an
// exception's included, the renewal is settled (with INTERNAL when nothing
// settled it), so that no later caller waits for it, and the token lock is
// held again.
class Leading {
 public:
  // `flight` outlives the guard (the caller's own reference: the count of
  // its holders is the count of its waiters).
  Leading(AuthState& auth, std::unique_lock<std::mutex>& lock, const std::shared_ptr<Renewal>& flight)
      : auth_(auth), lock_(lock), flight_(flight) {}
  Leading(const Leading&) = delete;
  Leading& operator=(const Leading&) = delete;
  ~Leading() {
    try {
      if (!lock_.owns_lock()) lock_.lock();
      if (flight_->settled && auth_.renewal != flight_) return;
      auth_log().error("a renewal ended without an outcome");
      settle_only(auth_, flight_, renewal_failed());
    } catch (...) {
      // Nothing more can be done here; the lock and the renewal are left
      // to the next change of session.
    }
  }

  // Settles with `outcome` under the token lock, taken again when let go.
  Result<std::string> settle_with(Result<std::string> outcome) {
    if (!lock_.owns_lock()) lock_.lock();
    return settle(auth_, flight_, std::move(outcome));
  }

 private:
  AuthState& auth_;
  std::unique_lock<std::mutex>& lock_;
  const std::shared_ptr<Renewal>& flight_;
};

// The renewal's own thread: the stored refresh token is read and the
// request sent without the token lock; the token read is sent only while
// the session it was read in is still current (checked again under the
// lock), and the outcome is applied under it, only while no change of
// session has settled the renewal meanwhile. The request runs to its end
// or its own time-out whatever happens meanwhile: what the service sent
// for an ended session is never kept, its new refresh token is revoked.
// REQUIRES: `lock` holds token_lock on entry and on return.
Result<std::string> lead_renewal(const ServiceContext& ctx, std::unique_lock<std::mutex>& lock,
                                 const std::shared_ptr<Renewal>& flight) {
  AuthState& auth = ctx.auth;
  Leading leading(auth, lock, flight);
  lock.unlock();
  auto stored = keystore_read(auth.store, auth.keystore_service);
  lock.lock();
  // A sign-in, a sign-out or a local end meanwhile settled this renewal:
  // the token read may be the new session's, and is not this one's to send.
  if (flight->settled || auth.session_generation.load() != flight->generation) {
    if (stored.ok() && stored.value()) wipe_secret(*stored.value());
    return leading.settle_with(auth_required());
  }
  if (!stored.ok()) return leading.settle_with(std::move(stored).error());
  if (!stored.value()) {
    (void)leading.settle_with(auth_required());
    (void)clear_session(ctx, auth.token_cache);
    emit_auth_changed(ctx);
    return auth_required();
  }

  auto request = ApiRequest::post_json("/v1/auth/refresh", nlohmann::json{{"refresh_token", *stored.value()}});
  wipe_secret(*stored.value());
  request.auth = AuthMode::None;
  request.timeout = auth.config.renewal_timeout;
  lock.unlock();
  auto sent = send_once(ctx, request, std::nullopt);
  wipe_secret(std::get<nlohmann::json>(request.body.value)["refresh_token"].get_ref<std::string&>());
  if (!sent.ok()) return leading.settle_with(std::move(sent).error());
  ApiResponse& response = sent.value();

  if (response.status == 401) {
    wipe_token_members(response.body);
    lock.lock();
    if (flight->settled) return leading.settle_with(session_ended());
    auth_log().info("refresh token rejected; signing out");
    (void)leading.settle_with(session_ended());
    (void)clear_session(ctx, auth.token_cache);
    emit_auth_changed(ctx);
    return session_ended();
  }
  if (response.status < 200 || response.status > 299) {
    AppError failed = error_from_http(response.status, response.body);
    wipe_token_members(response.body);
    return leading.settle_with(std::move(failed));
  }

  auto pair = read_token_pair(response.body);
  wipe_token_members(response.body);
  if (!pair.ok()) {
    return leading.settle_with(bad_reply_error());
  }
  TokenPair& tokens = pair.value();

  lock.lock();
  if (flight->settled) {
    // The session ended (or another began) while the request was out: the
    // tokens it brought belong to nobody now.
    wipe_secret(tokens.access_token);
    Result<std::string> outcome = *flight->outcome;
    Revocations::Held held = auth.revocations.hold();
    std::string fresh = std::move(tokens.refresh_token);
    lock.unlock();
    auth_log().info("a renewal ended after its session did; its refresh token is revoked");
    revoke_refresh_token(ctx, std::move(fresh));
    lock.lock();
    return outcome;
  }
  auto written = keystore_write(auth.store, tokens.refresh_token, auth.keystore_service);
  wipe_secret(tokens.refresh_token);
  if (!written.ok()) auth_log().error("could not persist rotated refresh token: {}", written.error().code);

  TokenCache& cache = auth.token_cache;
  if (cache.access_token) wipe_secret(*cache.access_token);
  cache.access_token = tokens.access_token;
  cache.expires_at = auth.config.now() + auth.token_lifetime(tokens.expires_in);
  auth.logged_in.store(true);
  update_profile(ctx, std::move(tokens.user), std::move(tokens.organization));
  emit_auth_changed(ctx);
  Result<std::string> outcome = leading.settle_with(std::string(tokens.access_token));
  wipe_secret(tokens.access_token);
  return outcome;
}

// Starts the renewal's request on a pool thread of its own, which holds
// up no caller: each waits for the outcome, and a change of session ends
// the wait. False when no thread could be had.
// REQUIRES: token_lock held (the thread takes it once the caller waits).
bool start_renewal(const ServiceContext& ctx, const std::shared_ptr<Renewal>& flight) {
  auto held = std::make_shared<Revocations::Held>(ctx.auth.renewals.hold());
  return runtime::spawn([ctx, flight, held]() mutable {
    {
      std::unique_lock lock(ctx.auth.token_lock);
      (void)lead_renewal(ctx, lock, flight);
    }
    // Last: the state may go once no renewal is under way.
    held.reset();
  });
}

// Joins the renewal under way, or starts a new one, and waits for its
// outcome. REQUIRES: `lock` holds token_lock on entry and on return.
Result<std::string> renew_locked(const ServiceContext& ctx, std::unique_lock<std::mutex>& lock) {
  AuthState& auth = ctx.auth;
  if (!auth.logged_in.load()) return auth_required();
  std::shared_ptr<Renewal> flight = auth.renewal;
  if (!flight) {
    flight = std::make_shared<Renewal>();
    flight->generation = auth.session_generation.load();
    auth.renewal = flight;
    if (!start_renewal(ctx, flight)) {
      auth_log().error("a renewal could not start: no thread");
      settle_only(auth, flight, renewal_failed());
    }
  }
  ++flight->waiters;
  auth.renewal_settled.wait(lock, [&flight] { return flight->settled; });
  --flight->waiters;
  return *flight->outcome;
}

}  // namespace

Revocations::Held::~Held() {
  if (owner_ == nullptr) return;
  // Notified under the lock: once the count is 0 the owner may go.
  std::lock_guard lock(owner_->mu_);
  --owner_->count_;
  owner_->cv_.notify_all();
}

AuthState::~AuthState() { wait_idle(); }

void AuthState::wait_idle() {
  // A renewal may still start a revocation: it is waited for first.
  renewals.wait();
  revocations.wait();
}

int renewal_waiters(AuthState& auth) {
  std::lock_guard lock(auth.token_lock);
  return auth.renewal ? auth.renewal->waiters : -1;
}

void revoke_in_background(const ServiceContext& ctx, std::string token) {
  auto held = std::make_shared<Revocations::Held>(ctx.auth.revocations.hold());
  auto shared = std::make_shared<std::string>(std::move(token));
  ApiContext api = ctx;
  bool started = runtime::spawn([api, shared, held]() mutable {
    revoke_refresh_token(api, std::move(*shared));
    held.reset();
  });
  if (!started) revoke_refresh_token(ctx, std::move(*shared));
}

Result<std::string> access_token(const ServiceContext& ctx) {
  if (!ctx.auth.logged_in.load()) return auth_required();
  std::unique_lock lock(ctx.auth.token_lock);
  const TokenCache& cache = ctx.auth.token_cache;
  if (ctx.auth.token_fresh(cache)) return *cache.access_token;
  return renew_locked(ctx, lock);
}

Result<std::string> renew_access_token(const ServiceContext& ctx, const std::optional<std::string>& rejected) {
  if (!ctx.auth.logged_in.load()) return auth_required();
  std::unique_lock lock(ctx.auth.token_lock);
  TokenCache& cache = ctx.auth.token_cache;
  if (cache.access_token && (!rejected || *cache.access_token != *rejected) && ctx.auth.token_fresh(cache))
    return *cache.access_token;
  if (cache.access_token) wipe_secret(*cache.access_token);
  cache.access_token.reset();
  return renew_locked(ctx, lock);
}

std::optional<std::string> access_token_if_ready(const ServiceContext& ctx) {
  if (!ctx.auth.logged_in.load()) return std::nullopt;
  std::unique_lock lock(ctx.auth.token_lock, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  const TokenCache& cache = ctx.auth.token_cache;
  if (!ctx.auth.token_fresh(cache)) return std::nullopt;
  return *cache.access_token;
}

void settle_renewal(AuthState& auth, const Result<std::string>& outcome) {
  if (std::shared_ptr<Renewal> flight = auth.renewal) settle_only(auth, flight, outcome);
}

Status clear_session(const ServiceContext& ctx, TokenCache& cache) {
  AuthState& auth = ctx.auth;
  settle_renewal(auth, auth_required());
  if (cache.access_token) wipe_secret(*cache.access_token);
  cache.access_token.reset();
  auth.logged_in.store(false);
  {
    std::lock_guard lock(auth.profile_lock);
    auth.profile_cache = ProfileCache{};
    auth.session_generation.fetch_add(1);
  }
  delete_profile_file(ctx.storage);
  auto deleted = keystore_delete(auth.store, auth.keystore_service);
  if (!deleted.ok()) auth_log().error("could not delete refresh token: {}", deleted.error().code);
  return deleted;
}

Revocations::Held Revocations::hold() {
  std::lock_guard lock(mu_);
  ++count_;
  return Held(this);
}

std::size_t Revocations::wait_until(runtime::Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [this] { return count_ == 0; });
  return count_;
}

void Revocations::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

std::size_t Revocations::under_way() {
  std::lock_guard lock(mu_);
  return count_;
}

void update_profile(const ServiceContext& ctx, std::optional<UserInfo> user,
                    std::optional<OrganizationInfo> organization) {
  std::optional<Profile> cached;
  {
    std::lock_guard lock(ctx.auth.profile_lock);
    cached = ctx.auth.profile_cache.profile;
  }
  if (!user && cached) user = cached->user;
  if (!organization && cached) organization = cached->organization;
  if (user && organization) save_profile(ctx, Profile{std::move(*user), std::move(*organization)}, true);
}

Result<std::string> profile_file_text(const Profile& profile) { return pretty_json_text(write_profile(profile)); }

namespace {
// `still_current` is asked under the file lock, just before the write.
Status write_profile_file(Storage& storage, const Profile& profile,
                          const std::function<bool()>& still_current = {}) {
  auto text = TRY(profile_file_text(profile));
  return storage.write_file(kProfileFile, text, still_current);
}
}  // namespace

void save_profile(const ServiceContext& ctx, const Profile& profile, bool confirmed) {
  {
    std::lock_guard lock(ctx.auth.profile_lock);
    ctx.auth.profile_cache = ProfileCache{clone_profile(profile), confirmed};
  }
  Status written = write_profile_file(ctx.storage, profile);
  if (!written.ok()) auth_log().warn("cannot save profile cache: {}", written.error().message);
}

bool save_profile_if_current(const ServiceContext& ctx, const Profile& profile, bool confirmed,
                             std::uint64_t generation) {
  AuthState& auth = ctx.auth;
  {
    std::lock_guard lock(auth.profile_lock);
    if (auth.session_generation.load() != generation) return false;
    auth.profile_cache = ProfileCache{clone_profile(profile), confirmed};
  }
  // A session end between the two checks empties the cache itself and
  // removes the file after this write.
  Status written = write_profile_file(ctx.storage, profile,
                                      [&auth, generation] { return auth.session_generation.load() == generation; });
  if (!written.ok()) auth_log().warn("cannot save profile cache: {}", written.error().message);
  return true;
}

void begin_new_session(AuthState& auth) {
  std::lock_guard lock(auth.profile_lock);
  auth.profile_cache.profile.reset();
  auth.session_generation.fetch_add(1);
}

}  // namespace talmira
