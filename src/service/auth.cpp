#include "service/auth.h"

#include <algorithm>

#include "service/keystore.h"
#include "base/log.h"
#include "core/storage.h"
#include "core/util.h"

namespace talmira {
namespace {

spdlog::logger& auth_log() { return log::get("talmira_lib::auth"); }

AppError auth_required() {
  return AppError::make(ErrorKind::Auth, "AUTH_REQUIRED", "Войдите в аккаунт «Тальмира», чтобы продолжить.");
}

AppError session_ended() {
  return AppError::make(ErrorKind::Auth, "UNAUTHORIZED", "Сеанс входа завершён. Войдите в аккаунт ещё раз.");
}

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

Result<std::string> access_token(const ServiceContext& ctx) {
  if (!ctx.auth.logged_in.load()) return auth_required();
  std::lock_guard lock(ctx.auth.token_lock);
  TokenCache& cache = ctx.auth.token_cache;
  if (ctx.auth.token_fresh(cache)) return *cache.access_token;
  return refresh_session(ctx, cache);
}

std::optional<std::string> access_token_if_ready(const ServiceContext& ctx) {
  if (!ctx.auth.logged_in.load()) return std::nullopt;
  std::unique_lock lock(ctx.auth.token_lock, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  const TokenCache& cache = ctx.auth.token_cache;
  if (!ctx.auth.token_fresh(cache)) return std::nullopt;
  return *cache.access_token;
}

Result<std::string> refresh_session(const ServiceContext& ctx, TokenCache& cache) {
  AuthState& auth = ctx.auth;
  auto stored = TRY(keystore_read(auth.store, auth.keystore_service));
  if (!stored) {
    clear_session(ctx, cache);
    emit_auth_changed(ctx);
    return auth_required();
  }

  auto request = ApiRequest::post_json("/v1/auth/refresh", nlohmann::json{{"refresh_token", *stored}});
  request.auth = AuthMode::None;
  auto sent = send_once(ctx, request, std::nullopt);
  wipe_secret(*stored);
  wipe_secret(std::get<nlohmann::json>(request.body.value)["refresh_token"].get_ref<std::string&>());
  if (!sent.ok()) return std::move(sent).error();
  ApiResponse& response = sent.value();

  if (response.status == 401) {
    auth_log().info("refresh token rejected; signing out");
    clear_session(ctx, cache);
    emit_auth_changed(ctx);
    return session_ended();
  }
  if (response.status < 200 || response.status > 299) return error_from_http(response.status, response.body);

  auto pair = read_token_pair(response.body);
  wipe_token_members(response.body);
  if (!pair.ok())
    return AppError::make(ErrorKind::Internal, "INTERNAL", "Сервер «Тальмира» вернул некорректный ответ. Попробуйте позже.");
  TokenPair& tokens = pair.value();

  auto written = keystore_write(auth.store, tokens.refresh_token, auth.keystore_service);
  wipe_secret(tokens.refresh_token);
  if (!written.ok()) auth_log().error("could not persist rotated refresh token: {}", written.error().code);

  cache.access_token = tokens.access_token;
  cache.expires_at = auth.config.now() + auth.token_lifetime(tokens.expires_in);
  auth.logged_in.store(true);
  update_profile(ctx, std::move(tokens.user), std::move(tokens.organization));
  emit_auth_changed(ctx);
  return std::move(tokens.access_token);
}

void clear_session(const ServiceContext& ctx, TokenCache& cache) {
  AuthState& auth = ctx.auth;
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
  std::lock_guard file_lock(storage.file_lock);
  if (still_current && !still_current()) return {};
  auto written = atomic_write(storage.dir / std::string(kProfileFile), text, storage.ops);
  if (!written.ok()) return save_error(written.error());
  return {};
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
