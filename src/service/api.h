// The client of the web service.
//
// ApiClient owns the HTTP settings (base address, User-Agent, time-outs,
// trust roots) and performs single exchanges; one instance is shared by every
// task and is safe for concurrent use. send_once sends an ApiRequest exactly
// once and reads the reply; send_authorized and call attach the access token
// by the request's AuthMode and renew it once when the service answers 401.
//
// Every operation here blocks the calling thread until the reply is read:
// call them from task threads (runtime::spawn), never from the GTK thread.
// The access token is never logged, nor any body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/mutex.h"

namespace talmira {

class AppHandle;
class AuthState;
class NetState;
struct Storage;

enum class HttpMethod : std::uint8_t { Get, Post, Put, Patch, Delete };
std::string_view method_name(HttpMethod method);

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;     // present for file parts
  std::optional<std::string> content_type;  // e.g. "audio/wav"
};

struct MultipartForm {
  std::vector<FormPart> parts;
  void add_text(std::string name, std::string text);
  void add_file(std::string name, std::string bytes, std::string file_name, std::string content_type);
};

// Builds a fresh form for each sending attempt (a form is consumed by
// sending it). Shared, so a request can be copied and resent.
using FormBuilder = std::shared_ptr<const std::function<Result<MultipartForm>()>>;
FormBuilder make_form_builder(std::function<Result<MultipartForm>()> fn);

struct ApiBody {
  // monostate: no body; json: compact JSON text as "application/json";
  // FormBuilder: multipart/form-data.
  std::variant<std::monostate, nlohmann::json, FormBuilder> value;

  static ApiBody none() { return {}; }
  static ApiBody json(nlohmann::json v) { return ApiBody{std::move(v)}; }
  static ApiBody multipart(FormBuilder b) { return ApiBody{std::move(b)}; }
};

enum class AuthMode : std::uint8_t {
  None,      // never attach a token
  Optional,  // the token while signed in; else send without one
  Required,  // fail without sending while signed out
};

inline constexpr std::chrono::seconds kDefaultRequestTimeout{30};
// The most of a reply body that is read: far above any reply of the service.
// A longer body is not read on; it counts as a body that does not parse.
inline constexpr std::size_t kMaxReplyBody = std::size_t{64} << 20;
// The reachability probe drops its reply unread: this much is enough.
inline constexpr std::size_t kMaxProbeBody = std::size_t{64} << 10;

// Ends a request under way from another thread: its sender gives it up at
// once (the connection is dropped) and gets TransportFailure::Kind::Stopped.
// A request given a stop that was already used is not sent. Thread-safe.
class RequestStop {
 public:
  void stop() EXCLUDES(mu_);
  bool stopped() const EXCLUDES(mu_);
  // For the client: the handle that drives the request while it is under
  // way, woken by stop(); false (nothing attached) when stopped already.
  bool attach(void* multi) EXCLUDES(mu_);
  void detach() EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  void* multi_ GUARDED_BY(mu_) = nullptr;
};

// One request to the service; a plain value that can be sent more than once.
struct ApiRequest {
  HttpMethod method = HttpMethod::Get;
  std::string path;  // below the base address, beginning with "/"
  std::vector<std::pair<std::string, std::string>> query;
  ApiBody body;
  std::optional<std::string> idempotency_key;
  std::chrono::nanoseconds timeout = kDefaultRequestTimeout;
  AuthMode auth = AuthMode::Required;
  // Ends the request from elsewhere; none for a request that always runs
  // to its end or its time-out.
  std::shared_ptr<RequestStop> stop;

  // The defaults: no query, no body, no key, 30 s, Required.
  static ApiRequest make(HttpMethod method, std::string path);
  static ApiRequest post_json(std::string path, nlohmann::json body);
  ApiRequest set_body(ApiBody b) &&;
};

ApiRequest add_query(ApiRequest request, std::string_view name, std::string_view value);

// The outcome of a request that reached the service.
struct ApiResponse {
  std::uint16_t status = 0;
  nlohmann::json body;  // null for an empty or blank body, and for a non-2xx body that is not JSON
};

// A failure of the HTTP exchange itself, classified.
struct TransportFailure {
  enum class Kind : std::uint8_t {
    Build,    // the request could not be built (URL or header refused)
    Timeout,  // connection or total time-out
    Connect,  // no route, refused, name resolution, TLS handshake or trust
    Request,  // failure while sending the request
    Body,     // failure while reading the reply
    Stopped,  // ended through its RequestStop; says nothing of the service
    Other,
  };
  Kind kind = Kind::Other;
  std::string cause;  // innermost description; may be empty
};

// "<label>: <cause>" with label timeout, connect, request, body or other.
std::string describe_transport_error(const TransportFailure& failure);

// Settings of the HTTP client beyond the addresses.
struct ApiClientOptions {
  std::chrono::milliseconds connect_timeout{5000};
  // PEM file with extra trusted CA certificates, added to the system roots;
  // empty for none. A file that cannot be read fails the client. Defaults to
  // the build setting TALMIRA_SERVICE_CA.
  std::string extra_ca_file = TALMIRA_SERVICE_CA;
  // The most of any reply body that is read (tests lower it).
  std::size_t max_reply_body = kMaxReplyBody;
};

// One raw HTTP exchange below send_once (also used by the reachability probe).
struct HttpExchange {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::vector<std::string> headers;           // "Name: value", already checked
  std::optional<std::string> bearer_token;    // sent as Authorization, checked
  std::optional<std::string> body;            // raw body (with its Content-Type among headers)
  std::optional<MultipartForm> form;          // multipart body instead, read in place while sending
  std::chrono::nanoseconds timeout = kDefaultRequestTimeout;
  std::size_t max_body = kMaxReplyBody;       // reading stops past this many bytes
  std::shared_ptr<RequestStop> stop;          // see ApiRequest::stop
};

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;           // empty when it ran past the limit
  bool body_too_long = false; // the body ran past max_body and was not read on
};

class ApiClient {
 public:
  // Builds the shared client: User-Agent "Talmira/<version> (Linux)", the
  // connection time-out of `options`, no redirects, the system CA bundle
  // plus options.extra_ca_file, proxies from the usual environment variables
  // (libcurl reads them). `accepted_base` is the base text when the start-up
  // check accepted it (an https address without a trailing "/").
  // On failure logs "failed to build HTTP client: {}" and gives INTERNAL.
  static Result<ApiClient> create(std::string base_text, std::optional<std::string> accepted_base,
                                  std::string app_version, ApiClientOptions options = {});

  ApiClient(ApiClient&&) noexcept;
  ApiClient& operator=(ApiClient&&) noexcept;
  ~ApiClient();

  const std::string& base_text() const;
  const std::optional<std::string>& accepted_base() const;
  const std::string& user_agent() const;

  // Performs one exchange; blocks until the reply is read whole. Thread-safe.
  Result<HttpReply, TransportFailure> perform(const HttpExchange& exchange) const;

 private:
  struct Impl;
  explicit ApiClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The accepted base address, or INSECURE_API_URL.
Result<std::string_view> api_base_url(const ApiClient& api);

// What the service client needs of the shared state. The shell builds it
// from AppState; the references must outlive the call.
struct ApiContext {
  const ApiClient& api;
  NetState& net;
  AppHandle& app;
};

// ApiContext plus the sign-in state and the data folder, for authorised
// requests and the session operations.
struct ServiceContext : ApiContext {
  AuthState& auth;
  Storage& storage;
};

// Sends the request exactly once (the token, when given, as "Bearer"),
// reads the reply, reports reachability. Never retries.
Result<ApiResponse> send_once(const ApiContext& ctx, const ApiRequest& request,
                              const std::optional<std::string>& token);

// Keeps a 2xx response; any other becomes error_from_http.
Result<ApiResponse> check_status(ApiResponse response);

// The "http" error of a non-2xx reply.
AppError error_from_http(std::uint16_t status, const nlohmann::json& body);

// The error of a failed exchange: logs it, reports reachability, starts a
// reachability probe after a time-out.
AppError transport_error(const ApiContext& ctx, std::string_view path, const TransportFailure& failure);

// Attaches the token by request.auth; on 401 renews it once (single flight
// under the token lock) and resends once. Part of the api module, built on
// the session operations of auth.h.
Result<ApiResponse> send_authorized(const ServiceContext& ctx, const ApiRequest& request);

// send_authorized, then check_status.
Result<ApiResponse> call(const ServiceContext& ctx, const ApiRequest& request);

// Overwrites the bytes of a secret before it is released.
void wipe_secret(std::string& secret);

}  // namespace talmira
