#include "service/auth.h"

#include <algorithm>

#include "base/log.h"
#include "core/storage.h"
#include "core/util.h"
#include "runtime/task.h"
#include "service/auth_errors.h"
#include "service/keystore.h"
#include "service/net.h"
#include "service/signout.h"

namespace talmira {

// One renewal of the access token under way, shared by every caller that
// wants a token meanwhile: its request goes out from a pool thread of its
// own, and every caller waits for its outcome. A change of session settles
// it at once for its waiters; its request still runs to its end, and the
// tokens it brings back then are revoked at the service. Its members are
// guarded by the owner's token lock.
struct Renewal {
  bool settled = false;
  std::optional<Result<std::string>> outcome;  // set when settled
  int waiters = 0;
  // The generation it began in: it sends only a refresh token of that
  // session.
  std::uint64_t generation = 0;
};

namespace {

spdlog::logger& auth_log() { return log::get("talmira_lib::auth"); }

// The reply's copies of the tokens are not needed once read.
void wipe_token_members(nlohmann::json& body) {
  if (!body.is_object()) return;
  for (const char* key : {"access_token", "refresh_token"}) {
    auto it = body.find(key);
    if (it != body.end() && it->is_string()) wipe_secret(it->get_ref<std::string&>());
  }
}

}  // namespace

// --- work under way -------------------------------------------------------

Revocations::Held::~Held() {
  if (owner_ == nullptr) return;
  // Notified under the lock: once the count is 0 the owner may go.
  MutexLock lock(owner_->mu_);
  --owner_->count_;
  owner_->cv_.notify_all();
}

Revocations::Held Revocations::hold() {
  MutexLock lock(mu_);
  ++count_;
  return Held(this);
}

std::size_t Revocations::wait_until(runtime::Clock::time_point deadline) {
  MutexLock lock(mu_);
  cv_.wait_until(lock, deadline, [this]() REQUIRES(mu_) { return count_ == 0; });
  return count_;
}

void Revocations::wait() {
  MutexLock lock(mu_);
  cv_.wait(lock, [this]() REQUIRES(mu_) { return count_ == 0; });
}

std::size_t Revocations::under_way() {
  MutexLock lock(mu_);
  return count_;
}

// --- the owner ------------------------------------------------------------

AuthState::AuthState(std::string service, std::shared_ptr<platform::CredentialStore> credential_store,
                     AuthConfig cfg)
    : keystore_service(std::move(service)), store(std::move(credential_store)), config(std::move(cfg)) {}

AuthState::~AuthState() { wait_idle(); }

void AuthState::wait_idle() {
  // A renewal may still start a revocation: it is waited for first.
  renewals.wait();
  revocations.wait();
}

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

AuthStatus AuthState::snapshot() {
  AuthStatus s;
  if (!logged_in()) return s;
  s.logged_in = true;
  MutexLock lock(profile_lock_);
  if (profile_cache_.profile) {
    s.user = profile_cache_.profile->user;
    s.organization = profile_cache_.profile->organization;
    s.from_cache = !profile_cache_.confirmed;
  }
  return s;
}

AuthStatus auth_status_snapshot(AuthState& auth) { return auth.snapshot(); }

void emit_auth_changed(const ServiceContext& ctx) {
  emit_event(ctx.app, "auth://changed", write_auth_status(ctx.auth.snapshot()));
}

std::pair<ProfileCache, std::uint64_t> AuthState::profile() {
  MutexLock lock(profile_lock_);
  ProfileCache copy{profile_cache_.profile ? std::optional<Profile>(clone_profile(*profile_cache_.profile))
                                           : std::nullopt,
                    profile_cache_.confirmed};
  return {std::move(copy), generation()};
}

// --- renewals -------------------------------------------------------------

void AuthState::settle(const std::shared_ptr<Renewal>& flight, Result<std::string> outcome) {
  if (!flight->settled) {
    flight->settled = true;
    flight->outcome = std::move(outcome);
  }
  if (renewal_ == flight) renewal_.reset();
  renewal_settled_.notify_all();
}

void AuthState::settle_current(const Result<std::string>& outcome) {
  if (std::shared_ptr<Renewal> flight = renewal_) settle(flight, outcome);
}

// The renewal's own thread: the stored refresh token is read and the
// request sent without the token lock; the token read is sent only while
// the session it was read in is still current (checked again under the
// lock), and the outcome is applied under it, only while no change of
// session has settled the renewal meanwhile. The request runs to its end
// or its own time-out whatever happens meanwhile: what the service sent
// for an ended session is never kept, its new refresh token is revoked.
//
// On every way out, an exception's included, the renewal is settled (with
// renewal_failed_error() when nothing settled it), so that no caller waits
// for it any longer: the settle this guard owes is run().
class RenewalRun {
 public:
  RenewalRun(const ServiceContext& ctx, std::shared_ptr<Renewal> flight)
      : ctx_(ctx), auth_(ctx.auth), flight_(std::move(flight)) {}
  RenewalRun(const RenewalRun&) = delete;
  RenewalRun& operator=(const RenewalRun&) = delete;

  void run() EXCLUDES(auth_.token_lock_) {
    bool thrown = false;
    try {
      lead();
    } catch (const std::exception& e) {
      thrown = true;
      auth_log().error("a renewal ended by an exception: {}", e.what());
    } catch (...) {
      thrown = true;
      auth_log().error("a renewal ended by an exception");
    }
    MutexLock lock(auth_.token_lock_);
    if (!flight_->settled && !thrown) auth_log().error("a renewal ended without an outcome");
    // Settled already: this only lets it go as the renewal under way.
    auth_.settle(flight_, renewal_failed_error());
  }

 private:
  void lead() EXCLUDES(auth_.token_lock_);

  void settle_with(Result<std::string> outcome) REQUIRES(auth_.token_lock_) {
    auth_.settle(flight_, std::move(outcome));
  }

  ServiceContext ctx_;
  AuthState& auth_;
  std::shared_ptr<Renewal> flight_;
};

void RenewalRun::lead() {
  auto stored = keystore_read(auth_.store, auth_.keystore_service);
  {
    MutexLock lock(auth_.token_lock_);
    // A sign-in, a sign-out or a local end meanwhile settled this renewal:
    // the token read may be the new session's, and is not this one's to send.
    if (flight_->settled || auth_.generation() != flight_->generation) {
      if (stored.ok() && stored.value()) wipe_secret(*stored.value());
      return settle_with(auth_required_error());
    }
    if (!stored.ok()) return settle_with(std::move(stored).error());
    if (!stored.value()) {
      settle_with(auth_required_error());
      (void)auth_.end_locked(ctx_, SessionEndReason::NoStoredToken);
      // Under the lock, so that the change is announced before any waiter
      // has its answer.
      return emit_auth_changed(ctx_);
    }
  }

  auto request = ApiRequest::post_json("/v1/auth/refresh", nlohmann::json{{"refresh_token", *stored.value()}});
  wipe_secret(*stored.value());
  request.auth = AuthMode::None;
  request.timeout = auth_.config.renewal_timeout;
  auto sent = send_once(ctx_, request, std::nullopt);
  wipe_secret(std::get<nlohmann::json>(request.body.value)["refresh_token"].get_ref<std::string&>());
  if (!sent.ok()) {
    MutexLock lock(auth_.token_lock_);
    return settle_with(std::move(sent).error());
  }
  ApiResponse& response = sent.value();

  if (response.status == 401) {
    wipe_token_members(response.body);
    {
      MutexLock lock(auth_.token_lock_);
      // A change of session came first: it ended the session already.
      if (flight_->settled) return;
      auth_log().info("refresh token rejected; signing out");
      settle_with(session_ended_error());
      (void)auth_.end_locked(ctx_, SessionEndReason::RefreshRejected);
      return emit_auth_changed(ctx_);
    }
  }
  if (response.status < 200 || response.status > 299) {
    AppError failed = error_from_http(response.status, response.body);
    wipe_token_members(response.body);
    MutexLock lock(auth_.token_lock_);
    return settle_with(std::move(failed));
  }

  auto pair = read_token_pair(response.body);
  wipe_token_members(response.body);
  if (!pair.ok()) {
    MutexLock lock(auth_.token_lock_);
    return settle_with(bad_reply_error());
  }
  TokenPair& tokens = pair.value();

  std::optional<Revocations::Held> held;
  {
    MutexLock lock(auth_.token_lock_);
    if (!flight_->settled) {
      auto written = keystore_write(auth_.store, tokens.refresh_token, auth_.keystore_service);
      wipe_secret(tokens.refresh_token);
      if (!written.ok()) auth_log().error("could not persist rotated refresh token: {}", written.error().code);

      TokenCache& cache = auth_.token_cache_;
      if (cache.access_token) wipe_secret(*cache.access_token);
      cache.access_token = tokens.access_token;
      cache.expires_at = auth_.config.now() + auth_.token_lifetime(tokens.expires_in);
      auth_.logged_in_.store(true);
      auth_.update_profile(ctx_, std::move(tokens.user), std::move(tokens.organization));
      emit_auth_changed(ctx_);
      settle_with(std::string(tokens.access_token));
      wipe_secret(tokens.access_token);
      return;
    }
    // The session ended (or another began) while the request was out: the
    // tokens it brought belong to nobody now.
    wipe_secret(tokens.access_token);
    held.emplace(auth_.revocations.hold());
  }
  auth_log().info("a renewal ended after its session did; its refresh token is revoked");
  revoke_refresh_token(ctx_, std::move(tokens.refresh_token));
}

namespace {

// Starts the renewal's request on a pool thread of its own, which holds
// up no caller: each waits for the outcome, and a change of session ends
// the wait. False when no thread could be had. The caller holds the token
// lock; the thread takes it once the caller waits.
bool start_renewal(const ServiceContext& ctx, const std::shared_ptr<Renewal>& flight) {
  auto held = std::make_shared<Revocations::Held>(ctx.auth.renewals.hold());
  return runtime::spawn([ctx, flight, held]() mutable {
    {
      RenewalRun run(ctx, flight);
      run.run();
    }
    // Last: the state may go once no renewal is under way.
    held.reset();
  });
}

}  // namespace

Result<std::string> AuthState::renew_locked(const ServiceContext& ctx, MutexLock& lock) {
  if (!logged_in()) return auth_required_error();
  std::shared_ptr<Renewal> flight = renewal_;
  if (!flight) {
    flight = std::make_shared<Renewal>();
    flight->generation = generation();
    renewal_ = flight;
    if (!start_renewal(ctx, flight)) {
      auth_log().error("a renewal could not start: no thread");
      settle(flight, renewal_failed_error());
    }
  }
  ++flight->waiters;
  renewal_settled_.wait(lock, [&]() REQUIRES(token_lock_) { return flight->settled; });
  --flight->waiters;
  return *flight->outcome;
}

Result<std::string> AuthState::access_token(const ServiceContext& ctx) {
  if (!logged_in()) return auth_required_error();
  MutexLock lock(token_lock_);
  if (token_fresh(token_cache_)) return *token_cache_.access_token;
  return renew_locked(ctx, lock);
}

Result<std::string> AuthState::renew(const ServiceContext& ctx, const std::optional<std::string>& rejected) {
  if (!logged_in()) return auth_required_error();
  MutexLock lock(token_lock_);
  TokenCache& cache = token_cache_;
  if (cache.access_token && (!rejected || *cache.access_token != *rejected) && token_fresh(cache))
    return *cache.access_token;
  if (cache.access_token) wipe_secret(*cache.access_token);
  cache.access_token.reset();
  return renew_locked(ctx, lock);
}

std::optional<std::string> AuthState::access_token_if_ready() {
  if (!logged_in()) return std::nullopt;
  if (!token_lock_.try_lock()) return std::nullopt;
  std::optional<std::string> out;
  if (token_fresh(token_cache_)) out = *token_cache_.access_token;
  token_lock_.unlock();
  return out;
}

TokenCache AuthState::token() {
  MutexLock lock(token_lock_);
  return token_cache_;
}

int AuthState::renewal_waiters() {
  MutexLock lock(token_lock_);
  return renewal_ ? renewal_->waiters : -1;
}

Result<std::string> access_token(const ServiceContext& ctx) { return ctx.auth.access_token(ctx); }
std::optional<std::string> access_token_if_ready(const ServiceContext& ctx) {
  return ctx.auth.access_token_if_ready();
}
Result<std::string> renew_access_token(const ServiceContext& ctx, const std::optional<std::string>& rejected) {
  return ctx.auth.renew(ctx, rejected);
}

// --- changes of session ---------------------------------------------------

void AuthState::begin_generation() {
  MutexLock lock(profile_lock_);
  profile_cache_.profile.reset();
  generation_.fetch_add(1);
}

Result<std::optional<std::string>> AuthState::begin(const ServiceContext& ctx, TokenPair& tokens) {
  MutexLock lock(token_lock_);
  std::optional<std::string> replaced;
  if (ctx.net.online.load()) {
    auto earlier = keystore_read(store, keystore_service);
    // A failed read is logged by the store layer.
    if (earlier.ok() && earlier.value()) replaced = std::move(*earlier.value());
  }
  auto stored = keystore_write(store, tokens.refresh_token, keystore_service);
  if (!stored.ok()) {
    if (replaced) wipe_secret(*replaced);
    return std::move(stored).error();
  }
  if (replaced && *replaced == tokens.refresh_token) {
    wipe_secret(*replaced);
    replaced.reset();
  }
  wipe_secret(tokens.refresh_token);

  if (token_cache_.access_token) wipe_secret(*token_cache_.access_token);
  token_cache_.access_token = std::move(tokens.access_token);
  token_cache_.expires_at = config.now() + token_lifetime(tokens.expires_in);
  begin_generation();
  // Whoever waits for a renewal of the earlier session gets the new token;
  // what that renewal brings back is revoked.
  settle_current(*token_cache_.access_token);
  // The file may still hold an earlier account's records (a start-up
  // restore that could not read the credential store leaves it): it goes
  // now, and the new session writes its own records when it has them.
  delete_profile_file(ctx.storage);
  logged_in_.store(true);
  update_profile(ctx, std::move(tokens.user), std::move(tokens.organization));
  return replaced;
}

SessionEnd AuthState::end_locked(const ServiceContext& ctx, SessionEndReason reason) {
  SessionEnd out;
  if (reason == SessionEndReason::SignOut && ctx.net.online.load()) {
    auto stored = keystore_read(store, keystore_service);
    // A failed read is logged by the store layer.
    if (stored.ok() && stored.value()) out.to_revoke = std::move(*stored.value());
  }
  // Whoever waits for a renewal stops waiting now: the session is over.
  settle_current(auth_required_error());
  if (token_cache_.access_token) wipe_secret(*token_cache_.access_token);
  token_cache_.access_token.reset();
  logged_in_.store(false);
  {
    MutexLock lock(profile_lock_);
    profile_cache_ = ProfileCache{};
    generation_.fetch_add(1);
  }
  delete_profile_file(ctx.storage);
  out.deleted = keystore_delete(store, keystore_service);
  if (!out.deleted.ok()) auth_log().error("could not delete refresh token: {}", out.deleted.error().code);
  return out;
}

SessionEnd AuthState::end(const ServiceContext& ctx, SessionEndReason reason) {
  MutexLock lock(token_lock_);
  return end_locked(ctx, reason);
}

std::optional<SessionEnd> AuthState::try_end(const ServiceContext& ctx, SessionEndReason reason) {
  if (!token_lock_.try_lock()) return std::nullopt;
  SessionEnd out = end_locked(ctx, reason);
  token_lock_.unlock();
  return out;
}

Status clear_session(const ServiceContext& ctx, SessionEndReason reason) {
  return ctx.auth.end(ctx, reason).deleted;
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

// --- the profile ----------------------------------------------------------

void AuthState::update_profile(const ServiceContext& ctx, std::optional<UserInfo> user,
                               std::optional<OrganizationInfo> organization) {
  std::optional<Profile> cached;
  {
    MutexLock lock(profile_lock_);
    cached = profile_cache_.profile;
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

void AuthState::save_profile(const ServiceContext& ctx, const Profile& profile, bool confirmed) {
  {
    MutexLock lock(profile_lock_);
    profile_cache_ = ProfileCache{clone_profile(profile), confirmed};
  }
  Status written = write_profile_file(ctx.storage, profile);
  if (!written.ok()) auth_log().warn("cannot save profile cache: {}", written.error().message);
}

bool AuthState::save_profile_if_current(const ServiceContext& ctx, const Profile& profile, bool confirmed,
                                        std::uint64_t generation_seen) {
  {
    MutexLock lock(profile_lock_);
    if (generation() != generation_seen) return false;
    profile_cache_ = ProfileCache{clone_profile(profile), confirmed};
  }
  // A session end between the two checks empties the cache itself and
  // removes the file after this write.
  Status written = write_profile_file(ctx.storage, profile,
                                      [this, generation_seen] { return generation() == generation_seen; });
  if (!written.ok()) auth_log().warn("cannot save profile cache: {}", written.error().message);
  return true;
}

void update_profile(const ServiceContext& ctx, std::optional<UserInfo> user,
                    std::optional<OrganizationInfo> organization) {
  ctx.auth.update_profile(ctx, std::move(user), std::move(organization));
}
void save_profile(const ServiceContext& ctx, const Profile& profile, bool confirmed) {
  ctx.auth.save_profile(ctx, profile, confirmed);
}
bool save_profile_if_current(const ServiceContext& ctx, const Profile& profile, bool confirmed,
                             std::uint64_t generation) {
  return ctx.auth.save_profile_if_current(ctx, profile, confirmed, generation);
}

// --- for tests and benchmarks ---------------------------------------------

void AuthState::seed_signed_in(bool on) { logged_in_.store(on); }

// The analysis cannot follow a lock held across the life of an object
// handed out: this one is for tests, which name no guarded member.
AuthState::TokenLockHold::TokenLockHold(AuthState& auth) : auth_(&auth) {
  auth_->token_lock_.lock();
}
AuthState::TokenLockHold::~TokenLockHold() { release(); }
void AuthState::TokenLockHold::release() {
  if (auth_ == nullptr) return;
  auth_->token_lock_.unlock();
  auth_ = nullptr;
}

bool AuthState::restore(const ServiceContext& ctx, std::optional<bool> stored,
                        const std::function<std::optional<Profile>()>& load) {
  MutexLock lock(token_lock_);
  // Against a sign-in or sign-out that ran while the store was read.
  if (generation() != 0) return false;
  if (!stored) return true;
  if (!*stored) {
    delete_profile_file(ctx.storage);
    return true;
  }
  logged_in_.store(true);
  std::optional<Profile> profile = load();
  if (profile) {
    MutexLock profile_held(profile_lock_);
    profile_cache_ = ProfileCache{std::move(*profile), false};
  }
  return true;
}

void AuthState::seed_token(std::optional<std::string> access_token, runtime::Clock::time_point expires_at) {
  MutexLock lock(token_lock_);
  token_cache_ = TokenCache{std::move(access_token), expires_at};
}

void AuthState::seed_profile(std::optional<Profile> profile, bool confirmed) {
  MutexLock lock(profile_lock_);
  profile_cache_ = ProfileCache{std::move(profile), confirmed};
}

}  // namespace talmira
