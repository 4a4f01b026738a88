/*
 * Carries HTTP requests to the service through libcurl and turns replies and failures into the
 * program's own values. ApiClient::create builds a client whose pooled curl handles are tied to
 * one share; perform() borrows a handle, runs one exchange and yields a status with its body, or a
 * TransportFailure. send_once() sits on top: it builds the URL, headers and body, calls perform(),
 * and updates the online state from the outcome. A reply with an error status is still a success
 * there; check_status() turns it into an AppError through error_from_http(). A RequestStop lets
 * another thread end a running exchange.
 */
#include "service/api.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/strict_json.h"
#include "platform/app_handle.h"
#include "base/log.h"
#include "service/auth_errors.h"
#include "service/net.h"
#include "base/text.h"

namespace talmira {
namespace {

constexpr const char* kTarget = "talmira_lib::api";

spdlog::logger& api_log() { return log::get(kTarget); }

// --- RAII for the curl handles ----------------------------------------------

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// Header lists may hold the token: their bytes are wiped before release.
struct SlistDeleter {
  // The wipe has to walk the whole list first, since curl_slist_free_all releases the strings
  // without clearing them. An empty list is a null pointer and skips the loop.
  void operator()(curl_slist* list) const {
    for (curl_slist* p = list; p != nullptr; p = p->next)
      if (p->data != nullptr) OPENSSL_cleanse(p->data, std::strlen(p->data));
    curl_slist_free_all(list);
  }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// curl_global_init must come before other libcurl calls and run once per process; call_once also
// makes a second thread that creates a client wait until the first has finished.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A multipart part's bytes, read by curl from the form while it sends, so
// an upload is not copied once more into curl's own buffers.
struct PartSource {
  // Not owned: points at a FormPart's data inside the exchange's form, which must stay unchanged
  // until the transfer ends.
  const std::string* data = nullptr;
  // Offset of the next byte to send. It stays at or below data->size(), because read_part adds
  // only what it copied and seek_part refuses larger offsets.
  std::size_t pos = 0;
};

// Copies the smaller of curl's buffer and what is left, then moves on. With 10 bytes of data, pos
// 8 and a large buffer, it copies 2 and pos becomes 10; the next call returns 0, which curl takes
// as the end of the part.
size_t read_part(char* buffer, size_t size, size_t n, void* arg) {
  auto* src = static_cast<PartSource*>(arg);
  std::size_t len = std::min(size * n, src->data->size() - src->pos);
  std::memcpy(buffer, src->data->data() + src->pos, len);
  src->pos += len;
  return len;
}

// Lets curl rewind a part when it must send the body again, for instance after a reused connection
// turned out dead. Only offsets from the start are served; an offset equal to the size is allowed
// and makes the next read return 0.
int seek_part(void* arg, curl_off_t offset, int origin) {
  auto* src = static_cast<PartSource*>(arg);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (offset < 0 || static_cast<std::uint64_t>(offset) > src->data->size()) return CURL_SEEKFUNC_FAIL;
  src->pos = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The reply body as it arrives, up to its limit; past it curl is told to stop.
struct BodySink {
  std::string body;
  // Set by perform() before the transfer; left at 0, the first non-empty chunk would already be
  // refused.
  std::size_t max = 0;
  // Tells a stop at the limit from other write errors, as curl reports both with the same code.
  bool too_long = false;
};

size_t append_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t bytes = size * n;
  // Written as a subtraction so that a huge chunk cannot overflow a sum; body.size() never exceeds
  // max, so it cannot wrap either. With max 10 and 8 bytes held, a chunk of 3 is over the 2 left
  // and is refused whole, while a chunk of 2 still fits.
  if (bytes > sink->max - sink->body.size()) {
    sink->too_long = true;
    return 0;  // CURLE_WRITE_ERROR
  }
  sink->body.append(data, bytes);
  return bytes;
}

// A header value the HTTP layer may carry: no control characters besides
// horizontal tab (CR and LF above all, which would start another header).
bool header_value_ok(std::string_view v) {
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and count
  // as control characters; they pass.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Spaces and bytes outside ASCII in the path are percent-encoded; other
// control characters refuse the URL.
std::optional<std::string> encode_url_text(std::string_view raw) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  // "%", "?" and "&" pass through unchanged, so a path may arrive already escaped or with a query
  // of its own. "/a b" becomes "/a%20b", and the byte 0xC3 becomes "%C3" (0xC3 >> 4 is 12, 'C';
  // 0xC3 & 15 is 3).
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (c == ' ' || c >= 0x80) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// application/x-www-form-urlencoded, as browsers send forms.
void form_encode(std::string& out, std::string_view text) {
  // Appends to `out` and never fails: bytes outside the kept set, control characters included, are
  // escaped. "a b&c" becomes "a+b%26c", so a "&" or "=" inside a value cannot be taken for a
  // separator.
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

// The kind decides what transport_error() does next: Build leaves the online state alone, Timeout
// starts a probe, and the other kinds returned here mark the service offline. Moving a code to
// another group therefore changes what the user is told and whether the program counts as online.
TransportFailure::Kind classify(CURLcode code) {
  using K = TransportFailure::Kind;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return K::Timeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return K::Build;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_PROXY:
      return K::Connect;
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR:
      return K::Request;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WRITE_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return K::Body;
    default:
      return K::Other;
  }
}

// True for an empty body too. The four characters are JSON's own white space, so such a body holds
// no value to parse.
bool blank_body(std::string_view body) {
  for (char c : body)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

AppError internal_error(std::string_view message) {
  return AppError::make(ErrorKind::Internal, "INTERNAL", message);
}

// Fallback text for the user, used by error_from_http() when the reply carries no message of its
// own. Statuses without a case of their own fall to the default, which tells 500 to 599 from the
// rest.
std::string_view status_message(std::uint16_t status) {
  switch (status) {
    case 400:
    case 422:
      return "Сервер отклонил запрос. Проверьте введённые данные и попробуйте ещё раз.";
    case 401:
      return "Требуется вход в аккаунт «Тальмира».";
    case 403:
      return "Недостаточно прав для этого действия.";
    case 404:
      return "Запрошенные данные не найдены на сервере.";
    case 409:
      return "Действие конфликтует с другим запросом. Обновите данные и попробуйте ещё раз.";
    case 413:
      return "Слишком большой объём данных для отправки.";
    case 429:
      return "Слишком много запросов. Подождите минуту и попробуйте ещё раз.";
    default:
      if (status >= 500 && status <= 599) return "Сервер «Тальмира» временно недоступен. Попробуйте позже.";
      return "Сервер «Тальмира» не смог выполнить запрос. Попробуйте позже.";
  }
}

}  // namespace

// --- small values -----------------------------------------------------------

std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Patch: return "PATCH";
    case HttpMethod::Delete: return "DELETE";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so the compiler
  // can warn when a new method lacks a case.
  return "GET";
}

void MultipartForm::add_text(std::string name, std::string text) {
  // Without a file name and content type, perform() sets neither on the part, so it goes out as a
  // plain form field.
  parts.push_back(FormPart{std::move(name), std::move(text), std::nullopt, std::nullopt});
}

void MultipartForm::add_file(std::string name, std::string bytes, std::string file_name,
                             std::string content_type) {
  parts.push_back(FormPart{std::move(name), std::move(bytes), std::move(file_name), std::move(content_type)});
}

FormBuilder make_form_builder(std::function<Result<MultipartForm>()> fn) {
  // The function sits behind a shared pointer to const, so copies of a request share one builder.
  // send_once() calls it at each send and gets a new form, which lets the same request be sent
  // again.
  return std::make_shared<const std::function<Result<MultipartForm>()>>(std::move(fn));
}

ApiRequest ApiRequest::make(HttpMethod method, std::string path) {
  ApiRequest r;
  r.method = method;
  r.path = std::move(path);
  return r;
}

ApiRequest ApiRequest::post_json(std::string path, nlohmann::json body) {
  return make(HttpMethod::Post, std::move(path)).set_body(ApiBody::json(std::move(body)));
}

// Callable only on a temporary or a moved request, because it moves the whole request out; this
// lets post_json() chain it onto make() without a copy.
ApiRequest ApiRequest::set_body(ApiBody b) && {
  body = std::move(b);
  return std::move(*this);
}

// Takes the request by value and returns it, so calls can be nested. Name and value are stored
// raw; send_once() encodes them, and text encoded beforehand would be escaped twice.
ApiRequest add_query(ApiRequest request, std::string_view name, std::string_view value) {
  request.query.emplace_back(std::string(name), std::string(value));
  return request;
}

void wipe_secret(std::string& secret) {
  // OPENSSL_cleanse is used because a plain memset on memory about to be dropped may be optimized
  // away. It must come before clear(), which sets the size to 0 and would leave nothing to wipe.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// Text for the log: a short label and the cause, as in "build" failures, which share the label
// "other" with unclassified ones: "other: invalid URL".
std::string describe_transport_error(const TransportFailure& failure) {
  std::string_view label;
  switch (failure.kind) {
    case TransportFailure::Kind::Timeout: label = "timeout"; break;
    case TransportFailure::Kind::Connect: label = "connect"; break;
    case TransportFailure::Kind::Request: label = "request"; break;
    case TransportFailure::Kind::Body: label = "body"; break;
    case TransportFailure::Kind::Stopped: label = "stopped"; break;
    case TransportFailure::Kind::Build:
    case TransportFailure::Kind::Other: label = "other"; break;
  }
  return fmt::format("{}: {}", label, failure.cause);
}

// --- the client ---------------------------------------------------------------

struct ApiClient::Impl {
  // Kept beside accepted_base; requests are built on accepted_base alone, through api_base_url().
  std::string base_text;
  std::optional<std::string> accepted_base;
  std::string user_agent;
  ApiClientOptions options;
  // Filled in create() and only read afterwards, so handshakes on several threads can use it
  // without a lock.
  std::vector<X509Ptr> extra_roots;

  // Name resolutions and TLS sessions are shared between requests.
  CURLSH* share = nullptr;
  // curl's own shared data, one lock per kind, taken and let go by curl
  // through lock() and unlock() below; they guard nothing of ours.
  std::array<Mutex, CURL_LOCK_DATA_LAST> share_locks;

  // Finished handles, kept with their open connections and loaded trust
  // store for the next request (a fresh handle costs a TLS handshake and a
  // parse of the system CA bundle).
  static constexpr std::size_t kMaxIdle = 8;
  // Guards the list only. A handle taken out belongs to one request until give_back(), as a curl
  // handle must not be used by two threads at once.
  Mutex idle_mu;
  std::vector<EasyHandle> idle GUARDED_BY(idle_mu);

  EasyHandle take_handle() EXCLUDES(idle_mu) {
    {
      MutexLock lock(idle_mu);
      if (!idle.empty()) {
        // The handle returned last is taken first, as its connection is the likeliest to be still
        // open.
        EasyHandle h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    // A new handle is made outside the lock, so other requests do not wait for it. It may be null,
    // which perform() checks.
    return EasyHandle(curl_easy_init());
  }

  // Resets before pooling, so no pointer to the finished request's buffers stays in an idle
  // handle. When eight are already idle, the handle is not stored and is cleaned up with the
  // parameter.
  void give_back(EasyHandle h) EXCLUDES(idle_mu) {
    curl_easy_reset(h.get());  // drops every option; keeps connections and caches
    MutexLock lock(idle_mu);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(h));
  }

  // curl refuses to clean up a share that handles still use, so the pool is emptied by hand; left
  // to member destruction, it would go only after this body. The share locks are members and still
  // live while curl calls lock() and unlock() here. The null check covers a create() that failed
  // before the share was made.
  ~Impl() {
    idle.clear();  // before the share they use
    if (share != nullptr) curl_share_cleanup(share);
  }

  // Each call leaves its lock held for the unlock() that curl pairs with it,
  // which the analysis cannot follow.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) NO_THREAD_SAFETY_ANALYSIS {
    // `user` is the Impl set as CURLSHOPT_USERDATA. It lives on the heap, so its address stays the
    // same when the ApiClient is moved.
    static_cast<Impl*>(user)->share_locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Impl*>(user)->share_locks[data].unlock();
  }

  // Adds the extra roots to the store curl built from the system bundle.
  static CURLcode add_roots(CURL*, void* ssl_ctx, void* user) {
    auto* self = static_cast<Impl*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    // The store takes a reference of its own to each certificate, so extra_roots keeps its
    // ownership and the same certificates serve later handshakes. A certificate that cannot be
    // added is passed over, and the handshake goes on with the rest.
    for (const auto& cert : self->extra_roots) X509_STORE_add_cert(store, cert.get());
    return CURLE_OK;
  }
};

ApiClient::ApiClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ApiClient::ApiClient(ApiClient&&) noexcept = default;
ApiClient& ApiClient::operator=(ApiClient&&) noexcept = default;
// Defaulted here and not in the class, because destroying the unique_ptr needs the full definition
// of Impl.
ApiClient::~ApiClient() = default;

// The accessors dereference impl_, so they must not be called on a client that has been moved
// from.
const std::string& ApiClient::base_text() const { return impl_->base_text; }
const std::optional<std::string>& ApiClient::accepted_base() const { return impl_->accepted_base; }
const std::string& ApiClient::user_agent() const { return impl_->user_agent; }

// Builds the client in order: libcurl's global state, TLS support, the extra roots, then the
// share. On failure the log gets the precise reason and the caller one general message; what was
// already built is released with `impl`.
Result<ApiClient> ApiClient::create(std::string base_text, std::optional<std::string> accepted_base,
                                    std::string app_version, ApiClientOptions options) {
  global_init_once();
  auto fail = [](const std::string& why) -> Result<ApiClient> {
    api_log().error("failed to build HTTP client: {}", why);
    return AppError::make(ErrorKind::Internal, "INTERNAL", "Не удалось инициализировать сетевое подключение.");
  };

  auto impl = std::make_unique<Impl>();
  impl->base_text = std::move(base_text);
  impl->accepted_base = std::move(accepted_base);
  impl->user_agent = fmt::format("Talmira/{} (Linux)", app_version);
  impl->options = std::move(options);

  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) return fail("libcurl has no TLS support");

  if (!impl->options.extra_ca_file.empty()) {
    BIO* bio = BIO_new_file(impl->options.extra_ca_file.c_str(), "r");
    if (bio == nullptr) return fail(fmt::format("cannot read CA file {}", impl->options.extra_ca_file));
    // Reads one certificate after another until the reader returns null, so a file may hold a
    // whole bundle. Each certificate is owned by extra_roots from here on.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      // Every handshake's store shares these certificates, and OpenSSL fills
      // a certificate's extension cache on first use without a lock on the
      // read side: fill it here, once, before any request can run.
      (void)X509_check_purpose(cert, -1, 0);
      impl->extra_roots.emplace_back(cert);
    }
    BIO_free(bio);
    // A file that opens but yields no certificate is an error, so a wrong path or format shows at
    // start and not later as failed handshakes.
    if (impl->extra_roots.empty())
      return fail(fmt::format("no certificate in CA file {}", impl->options.extra_ca_file));
  }

  impl->share = curl_share_init();
  if (impl->share == nullptr) return fail("curl_share_init failed");
  // The user data and both lock functions are set before the data kinds are shared, since handles
  // on different threads use the share at the same time.
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return ApiClient(std::move(impl));
}

// The wakeup happens with mu_ held, so detach() cannot return, and the multi handle cannot be
// freed, in the middle of it. The flag is never reset in these methods: a stop that comes before
// attach() still ends the request.
void RequestStop::stop() {
  MutexLock lock(mu_);
  stopped_ = true;
  if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

bool RequestStop::stopped() const {
  MutexLock lock(mu_);
  return stopped_;
}

// Checks the flag and stores the handle under one lock. A stop therefore either is seen here,
// giving false, or finds the handle and wakes it; none can fall in between.
bool RequestStop::attach(void* multi) {
  MutexLock lock(mu_);
  if (stopped_) return false;
  multi_ = multi;
  return true;
}

void RequestStop::detach() {
  MutexLock lock(mu_);
  multi_ = nullptr;
}

// The exchange of `c` driven by a multi handle of its own, so that a stop
// from another thread wakes it at once. `stopped` tells that it was ended
// so.
namespace {
CURLcode perform_stoppable(CURL* c, RequestStop& stop, bool& stopped) {
  CURLM* m = curl_multi_init();
  if (m == nullptr) return CURLE_OUT_OF_MEMORY;
  struct Cleanup {
    CURLM* m;
    CURL* c;
    RequestStop& stop;
    bool added = false;
    ~Cleanup() {
      // Harmless when attach() was refused or never reached: it only sets the pointer to null.
      stop.detach();  // before the handle goes: stop() never wakes a freed one
      if (added) curl_multi_remove_handle(m, c);
      curl_multi_cleanup(m);
    }
  } cleanup{m, c, stop};
  if (curl_multi_add_handle(m, c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  cleanup.added = true;
  if (!stop.attach(m)) {
    stopped = true;
    return CURLE_ABORTED_BY_CALLBACK;
  }
  // Each round moves the transfer on, looks for its end, then for a stop, then waits. The end is
  // looked for first, so an exchange that has already finished keeps its result even if a stop
  // arrives in the same round.
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    if (running == 0) {
      int left = 0;
      // `running` at 0 only says that the transfer is over; its result code comes from the message
      // queue.
      while (CURLMsg* msg = curl_multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) return msg->data.result;
      return CURLE_RECV_ERROR;
    }
    if (stop.stopped()) {
      stopped = true;
      return CURLE_ABORTED_BY_CALLBACK;
    }
    // Sleeps until there is network activity, a wakeup or one second has passed. A wakeup sent
    // after the check above but before this call is not lost: curl makes the next poll return at
    // once.
    if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  }
}
}  // namespace

// Runs one exchange and returns any HTTP status as a reply; only a failure to build or carry the
// request is a TransportFailure. Everything the handle points to (error buffer, sink, headers,
// form sources) is local or owned by `ex`, so `ex` must not change during the call.
Result<HttpReply, TransportFailure> ApiClient::perform(const HttpExchange& ex) const {
  using K = TransportFailure::Kind;
  auto build_failure = [](std::string cause) { return TransportFailure{K::Build, std::move(cause)}; };

  // The URL must parse as an absolute address.
  {
    UrlHandle u(curl_url());
    if (!u) return build_failure("out of memory");
    // With no flags set, curl does not guess a missing scheme, so "host/path" is refused here
    // before a handle is taken.
    if (curl_url_set(u.get(), CURLUPART_URL, ex.url.c_str(), 0) != CURLUE_OK)
      return build_failure("invalid URL");
  }

  EasyHandle h = impl_->take_handle();
  if (!h) return build_failure("curl_easy_init failed");
  CURL* c = h.get();

  // Starts empty, so that after a failure a first byte other than 0 means that curl wrote a text
  // of its own.
  char errbuf[CURL_ERROR_SIZE] = {0};
  BodySink sink;
  // The smaller limit wins: a request can lower the client's limit for its own reply but not raise
  // it.
  sink.max = std::min(ex.max_body, impl_->options.max_reply_body);

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, ex.url.c_str());
  // Keeps curl from using signals for its timeouts, which is needed because requests run on
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(c, CURLOPT_USERAGENT, impl_->user_agent.c_str());
  // A redirect comes back as a plain 3xx reply, which check_status() turns into an error; the
  // token is not carried on to the new address.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl_->options.connect_timeout.count()));
  auto total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(ex.timeout).count();
  // curl reads 0 as "no limit", so a timeout that rounds down to 0 ms, or is negative, becomes 1
  // ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total_ms < 1 ? 1 : total_ms));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!impl_->extra_roots.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &Impl::add_roots);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, impl_.get());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  Slist headers;
  auto add_header = [&](const std::string& line) -> bool {
    // curl_slist_append copies the line and returns the head of the list, or null with the old
    // list intact. For a non-empty list that head is the pointer `headers` already holds, so it
    // must be released first: a bare reset(next) would free the list just extended.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& line : ex.headers) {
    auto colon = line.find(':');
    if (colon == std::string::npos || !header_value_ok(line)) return build_failure("invalid header");
    if (!add_header(line)) return build_failure("out of memory");
  }
  if (ex.bearer_token) {
    if (!header_value_ok(*ex.bearer_token)) return build_failure("invalid header value");
    // The line is a second copy of the token. curl's list has its own after add_header(), so this
    // one is wiped whether or not the append worked; the list's copy is wiped by SlistDeleter.
    std::string line = "Authorization: Bearer " + *ex.bearer_token;
    bool added = add_header(line);
    wipe_secret(line);
    if (!added) return build_failure("out of memory");
  }
  // No "Expect: 100-continue" round trip before bodies.
  if (!add_header("Expect:")) return build_failure("out of memory");

  std::vector<PartSource> sources;  // outlives the mime that points into it
  Mime mime;
  if (ex.form) {
    mime.reset(curl_mime_init(c));
    if (!mime) return build_failure("out of memory");
    // curl keeps the address of each element, so the vector must not grow by reallocation while
    // parts are added; reserving the full count prevents that.
    sources.reserve(ex.form->parts.size());
    for (const auto& part : ex.form->parts) {
      if (!header_value_ok(part.name) || (part.file_name && !header_value_ok(*part.file_name)) ||
          (part.content_type && !header_value_ok(*part.content_type)))
        return build_failure("invalid multipart part");
      curl_mimepart* p = curl_mime_addpart(mime.get());
      if (p == nullptr) return build_failure("out of memory");
      curl_mime_name(p, part.name.c_str());
      PartSource& src = sources.emplace_back(PartSource{&part.data, 0});
      // The size is passed up front, so curl can state the length of the body. No free callback is
      // given, as the bytes stay with the form.
      curl_mime_data_cb(p, static_cast<curl_off_t>(part.data.size()), &read_part, &seek_part, nullptr, &src);
      if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  } else if (ex.body) {
    // curl does not copy the body but reads it from `ex` while sending. The explicit size lets it
    // hold zero bytes; without it curl would measure the text with strlen.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, ex.body->data());
  }
  bool has_body = ex.form.has_value() || ex.body.has_value();
  // Setting a form or body has already made the request a POST, so a POST with a body needs
  // nothing more, and other methods with a body only replace the verb. PUT, PATCH or DELETE
  // without a body keep the handle's default transfer and change the verb alone.
  switch (ex.method) {
    case HttpMethod::Get:
      if (has_body) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
      else curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::Post:
      if (!has_body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        // An empty header line takes away libcurl's form content type: a
        // request without a body names none.
        if (!add_header("Content-Type:")) return build_failure("out of memory");
      }
      break;
    default:
      // The temporary string may go right after the call, since curl copies string options other
      // than the POST data.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(method_name(ex.method)).c_str());
      break;
  }
  // Set after the switch, because the POST case may still add a line, and a list that was empty
  // until then would have no head to pass.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  // Once sent, the handle goes back to the pool on every way out; declared
  // last, so it is reset while the lists and buffers it points to still live.
  struct Return {
    Impl* impl;
    EasyHandle& h;
    ~Return() { impl->give_back(std::move(h)); }
  } give_back_on_exit{impl_.get(), h};
  CURLcode rc = CURLE_OK;
  if (ex.stop) {
    bool stopped = false;
    rc = perform_stoppable(c, *ex.stop, stopped);
    if (stopped) return TransportFailure{TransportFailure::Kind::Stopped, "the request was ended"};
  } else {
    rc = curl_easy_perform(c);
  }
  // Has to come before the general failure check: the service did answer, so the status is kept
  // and the partial body is wiped and dropped. Treated as a failure, it would count as Body and
  // mark the service offline.
  if (rc == CURLE_WRITE_ERROR && sink.too_long) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    wipe_secret(sink.body);
    HttpReply r{static_cast<std::uint16_t>(status), {}};
    r.body_too_long = true;
    return r;
  }
  if (rc != CURLE_OK) {
    // Prefers curl's detailed text for this transfer to the general one for the code. Both are
    // copied before the handle is reset on return.
    std::string cause = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return TransportFailure{classify(rc), std::move(cause)};
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return HttpReply{static_cast<std::uint16_t>(status), std::move(sink.body)};
}

// --- sending ------------------------------------------------------------------

Result<std::string_view> api_base_url(const ApiClient& api) {
  if (!api.accepted_base())
    return AppError::make(ErrorKind::Internal, "INSECURE_API_URL",
                          "Программа собрана без защищённого адреса сервера. Установите официальную версию.");
  return std::string_view(*api.accepted_base());
}

AppError transport_error(const ApiContext& ctx, std::string_view path, const TransportFailure& failure) {
  // Checked first so that the description is not put together when Info is off.
  if (api_log().should_log(spdlog::level::info))
    api_log().info("request {} failed: {}", path, describe_transport_error(failure));
  if (failure.kind == TransportFailure::Kind::Build)
    return internal_error("Не удалось сформировать запрос к серверу.");
  // Ended here: nothing is known of the service's reach.
  if (failure.kind == TransportFailure::Kind::Stopped)
    return AppError::make(ErrorKind::Network, "CANCELLED", "Запрос к серверу прерван.");
  if (failure.kind != TransportFailure::Kind::Timeout) {
    set_online(ctx.net, ctx.app, false);
    return AppError::make(ErrorKind::Network, "OFFLINE",
                          "Нет связи с сервером «Тальмира». Проверьте подключение к интернету.");
  }
  // A timeout alone does not prove the service unreachable, so the online flag is not changed
  // here; the probe is started instead.
  ctx.net.start_probe();
  return AppError::make(ErrorKind::Network, "TIMEOUT",
                        "Сервер «Тальмира» не ответил вовремя. Проверьте подключение к интернету и попробуйте ещё раз.");
}

// Sends the request once, with no retry. Problems found before sending return early and leave the
// online state alone, whether they come from the base address, path, key or form builder.
Result<ApiResponse> send_once(const ApiContext& ctx, const ApiRequest& request,
                              const std::optional<std::string>& token) {
  std::string_view base = TRY(api_base_url(ctx.api));

  HttpExchange ex;
  ex.method = request.method;
  ex.timeout = request.timeout;
  ex.stop = request.stop;
  // Joined to the base as text: anything but an absolute path ("@host/x",
  // ".evil.example/x") would name another host and carry the token there.
  if (request.path.empty() || request.path.front() != '/')
    return transport_error(ctx, request.path, {TransportFailure::Kind::Build, "path does not begin with /"});
  auto path = encode_url_text(request.path);
  if (!path) return transport_error(ctx, request.path, {TransportFailure::Kind::Build, "invalid path"});
  ex.url = std::string(base) + *path;
  if (!request.query.empty()) {
    // The path may bring a query of its own. "/a" gets "?"; "/a?x=1" gets "&"; "/a?" and "/a?x=1&"
    // get nothing, as they already end in a separator.
    auto qpos = ex.url.find('?');
    if (qpos == std::string::npos) ex.url += '?';
    else if (qpos + 1 != ex.url.size() && ex.url.back() != '&') ex.url += '&';
    bool first = true;
    for (const auto& [name, value] : request.query) {
      if (!first) ex.url += '&';
      first = false;
      form_encode(ex.url, name);
      ex.url += '=';
      form_encode(ex.url, value);
    }
  }
  ex.headers.emplace_back("Accept: application/json");
  ex.bearer_token = token;
  if (request.idempotency_key) {
    // perform() would refuse the line too, but checking here gives the log a cause that names the
    // key.
    if (!header_value_ok(*request.idempotency_key))
      return transport_error(ctx, request.path, {TransportFailure::Kind::Build, "invalid Idempotency-Key value"});
    ex.headers.push_back("Idempotency-Key: " + *request.idempotency_key);
  }
  if (const auto* json = std::get_if<nlohmann::json>(&request.body.value)) {
    ex.headers.emplace_back("Content-Type: application/json");
    ex.body = json->dump();
  } else if (const auto* builder = std::get_if<FormBuilder>(&request.body.value)) {
    // Runs the caller's function on this thread. Its error is returned as it is, without passing
    // through transport_error().
    auto form = (**builder)();
    if (!form.ok()) return std::move(form).error();
    ex.form = std::move(form).value();
  }

  auto reply = ctx.api.perform(ex);
  // These are the copies made for this exchange; the caller's request and token are not touched.
  if (ex.body) wipe_secret(*ex.body);  // may carry a refresh token
  if (ex.bearer_token) wipe_secret(*ex.bearer_token);
  if (!reply.ok()) return transport_error(ctx, request.path, reply.error());

  HttpReply& r = reply.value();
  // Any answer up to 499 shows that the service is reachable, 401 and 404 included. A 5xx leaves
  // the flag as it was, since it may come from a gateway in front of the service.
  if (r.status <= 499) set_online(ctx.net, ctx.app, true);
  if (r.status >= 400) api_log().info("{} {} -> {}", method_name(request.method), request.path, r.status);

  ApiResponse response;
  response.status = r.status;
  if (r.body_too_long) {
    // Not read to its end: as a body that does not parse.
    api_log().warn("{} {}: reply body too long; not read on", method_name(request.method), request.path);
    // A success whose content was lost cannot be used, so it becomes an error. With an error
    // status the body is only set to null: check_status() can still build its message from the
    // status.
    if (r.status >= 200 && r.status <= 299) return bad_reply_error();
    response.body = nullptr;
  } else if (!blank_body(r.body)) {
    // Nesting deeper than the bound reads as a body that does not parse.
    response.body = strict_json::parse_bounded(r.body);
    if (response.body.is_discarded()) {
      if (r.status >= 200 && r.status <= 299) {
        wipe_secret(r.body);
        return bad_reply_error();
      }
      response.body = nullptr;
    }
  }
  wipe_secret(r.body);  // token replies
  return response;
}

// Passes 200 to 299 through unchanged; anything else, redirects included, becomes an error.
Result<ApiResponse> check_status(ApiResponse response) {
  if (response.status >= 200 && response.status <= 299) return response;
  return error_from_http(response.status, response.body);
}

// Starts from defaults made from the status and replaces each with the reply's "error" member
// where that is usable. Each field is judged on its own, so a bad code does not discard a good
// message; a null or non-object body leaves the defaults.
AppError error_from_http(std::uint16_t status, const nlohmann::json& body) {
  const nlohmann::json* error = nullptr;
  if (body.is_object()) {
    auto it = body.find("error");
    if (it != body.end() && it->is_object()) error = &*it;
  }
  std::string code = fmt::format("HTTP_{}", status);
  std::string message(status_message(status));
  std::optional<std::map<std::string, nlohmann::json>> details;
  if (error != nullptr) {
    auto c = error->find("code");
    if (c != error->end() && c->is_string()) {
      const auto& text = c->get_ref<const std::string&>();
      // The limit is in bytes. An empty or longer code is not cut but ignored, so a 404 then keeps
      // "HTTP_404".
      if (!text.empty() && text.size() <= 100) code = text;
    }
    auto m = error->find("message");
    if (m != error->end() && m->is_string()) {
      std::string trimmed = trim_unicode(m->get_ref<const std::string&>());
      // Unlike the code, a long message is shortened, to 1000 characters; one made only of white
      // space leaves the text for the status.
      if (!trimmed.empty()) message = truncate_chars(trimmed, 1000);
    }
    auto d = error->find("details");
    if (d != error->end() && d->is_object()) {
      // Made only when the reply has a details object, so an empty object gives an empty map and a
      // missing one gives no map.
      details.emplace();
      for (auto it = d->begin(); it != d->end(); ++it) details->emplace(it.key(), it.value());
    }
  }
  AppError e = AppError::make_owned(ErrorKind::Http, code, std::move(message));
  e.status = status;
  e.details = std::move(details);
  return e;
}

}  // namespace talmira
