/*
 * Opens local files, folders and service links for the page, each only after a chain of checks. A
 * local path is normalised, refused if it lies in a system or network folder, looked up on disk
 * and matched against the places the program knows, and only then reaches the opener. The network
 * test precedes the disk lookup, so no metadata is read from a path it refuses. Links take a
 * separate road and must share the origin of the service base. No state is kept between calls.
 */
#include "core/commands/open.h"

#include <curl/curl.h>

#include <memory>
#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "core/run_history.h"
#include "platform/drive_kind.h"
#include "runtime/oneshot.h"

namespace talmira::commands {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kTarget = "talmira_lib::commands";

AppError refused() {
  return AppError::make(ErrorKind::NotAllowed, "PATH_NOT_ALLOWED", "Этот путь нельзя открыть из программы.");
}
AppError network_refused() {
  return AppError::make(ErrorKind::NotAllowed, "PATH_NOT_ALLOWED",
                        "Сетевые папки не открываются из программы — откройте её в файловом менеджере.");
}
AppError not_found() {
  return AppError::make(ErrorKind::Validation, "INVALID_INPUT",
                        "Файл или папка не найдены. Возможно, они были перемещены или удалены.");
}
AppError reveal_failed() {
  return AppError::make(ErrorKind::Internal, "INTERNAL", "Не удалось открыть папку в файловом менеджере.");
}
AppError url_refused() {
  return AppError::make(ErrorKind::NotAllowed, "URL_NOT_ALLOWED", "Эту ссылку нельзя открыть из программы.");
}

// Needs a normalised path, since it compares text only. The "/" after the root must be present, so
// "/dev/sda" matches while "/developer" does not.
bool under_system_folder(const std::string& normal) {
  for (std::string_view root : {"/dev", "/proc", "/sys"}) {
    if (normal == root) return true;
    if (normal.size() > root.size() && normal.compare(0, root.size(), root) == 0 && normal[root.size()] == '/')
      return true;
  }
  return false;
}

// `key` must already be a path_key result; a text that yields no key matches nothing.
bool same_key(const std::string& key, std::string_view other) {
  auto k = path_key(other);
  return k && *k == key;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool spreadsheet_extension(const std::string& normal) {
  std::string_view file(normal);
  // Without a "/" rfind gives npos, and npos + 1 wraps to 0, so nothing is removed.
  file.remove_prefix(file.rfind('/') + 1);
  std::size_t dot = file.rfind('.');
  // A name such as ".csv" is a hidden file without an extension, so it does not count as a
  // spreadsheet.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext = ascii_lower(file.substr(dot + 1));
  for (std::string_view allowed : {"xlsx", "xlsm", "xls", "csv", "tsv"})
    if (ext == allowed) return true;
  return false;
}

// The metadata of the path, following links; none when it cannot be read.
std::optional<fs::file_status> metadata(const std::string& normal) {
  std::error_code ec;
  fs::file_status st = fs::status(fs::path(normal), ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  return st;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// The text belongs to curl and is copied before curl_free releases it. A part the URL lacks gives
// none, so callers can tell it from an empty one.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK || p == nullptr) return std::nullopt;
  std::string out(p);
  curl_free(p);
  return out;
}

Url parse_url(const std::string& text) {
  Url u(curl_url());
  // With flags 0 curl rejects text without a scheme and schemes it does not support, so both come
  // back as null.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Filling in the default port and lowering the case make equal origins compare equal: https
// without a port and https with port 443 both give "443", while plain http gives "80" and differs.
std::optional<Origin> origin_of(CURLU* u) {
  auto scheme = url_part(u, CURLUPART_SCHEME);
  auto host = url_part(u, CURLUPART_HOST);
  auto port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);  // the default port when none is written
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{ascii_lower(*scheme), ascii_lower(*host), *port};
}

}  // namespace

// Returns the normalised path, and callers must go on with that instead of the text they were
// given, because the checks were made on it.
Result<std::string> check_local_path(std::string_view text, const NetworkProbe& on_network) {
  auto normal = normalize_path(text);
  if (!normal) return refused();
  if (under_system_folder(*normal)) return refused();
  // An empty probe falls back to the platform's own test.
  bool network = on_network ? on_network(*normal) : platform::on_network_filesystem(*normal);
  if (network) return network_refused();
  return std::move(*normal);
}

bool path_under(std::string_view path, std::string_view root) {
  auto p = path_key(path);
  auto r = path_key(root);
  if (!p || !r) return false;
  // Keys are compared so that both sides have the same form. "/data/app" lies under "/data"
  // because a "/" follows the root's length; "/database" does not.
  if (*p == *r) return true;
  // Needs its own case: the test below would look for a second "/" at index 1 and refuse "/home".
  if (*r == "/") return true;  // every absolute path lies under the root
  return p->size() > r->size() && p->compare(0, r->size(), *r) == 0 && (*p)[r->size()] == '/';
}

// Passes when any one source knows the path. The grants are asked first, before settings and
// history are loaded from storage. The default folder, the settings' folder and the history
// entries must match exactly; only the data folder also admits what lies beneath it.
Status check_allowed_root(const OpenContext& ctx, const std::string& normal) {
  auto key = path_key(normal);
  if (!key) return refused();
  for (PathKind kind : {PathKind::Input, PathKind::Attachment, PathKind::OutputFolder, PathKind::SaveCopy,
                        PathKind::Generated})
    if (ctx.grants.contains(kind, *key)) return ok_status();
  if (same_key(*key, ctx.default_output_dir.string())) return ok_status();
  if (auto chosen = load_settings(ctx.storage).output_dir; chosen && same_key(*key, *chosen)) return ok_status();
  // A history that cannot be had is passed over, and the data folder is still tried.
  if (SharedHistory history = read_history(ctx.storage)) {
    for (const HistoryEntry& e : *history) {
      if (same_key(*key, e.output_dir) || same_key(*key, e.report_path)) return ok_status();
      for (const HistoryFile& f : e.files)
        if (same_key(*key, f.output)) return ok_status();
    }
  }
  if (path_under(*key, ctx.data_dir.string())) return ok_status();
  return refused();
}

Result<json> open_path(const OpenContext& ctx, std::string_view path) {
  std::string normal = TRY(check_local_path(path, ctx.on_network));
  auto st = metadata(normal);
  if (!st) return not_found();
  // Folders pass whatever their name; a file must be a regular one with a spreadsheet extension.
  // This holds even for paths that were granted, so a granted picture is refused here.
  if (!fs::is_directory(*st) && !(fs::is_regular_file(*st) && spreadsheet_extension(normal))) return refused();
  TRY_STATUS(check_allowed_root(ctx, normal));
  // A missing opener is treated as a failed one and gets the same warning and the same answer.
  auto opened = ctx.opener ? ctx.opener->open_path(normal) : Result<void, std::string>(std::string("no opener"));
  if (!opened.ok()) {
    log::get(kTarget).warn("open_path failed: {}", opened.error());
    return AppError::make(ErrorKind::Internal, "INTERNAL",
                          "Не удалось открыть файл. Проверьте, что установлена программа для работы с таблицами "
                          "(например, LibreOffice Calc).");
  }
  return json(nullptr);
}

void reveal_path_then(const OpenContext& ctx, std::string_view path, OpenReply reply) {
  // The checks sit in a lambda called on the spot because TRY returns from the enclosing function;
  // here it returns a Result into `checked`, which the void function could not do.
  auto checked = [&]() -> Result<std::string> {
    std::string normal = TRY(check_local_path(path, ctx.on_network));
    // Existence is enough here: unlike open_path, no file type is asked for, since the file is
    // only shown in its folder.
    if (!metadata(normal)) return not_found();
    TRY_STATUS(check_allowed_root(ctx, normal));
    return normal;
  }();
  // Refusals are answered on the calling thread before this function returns.
  if (!checked.ok()) return reply(std::move(checked).error());
  if (ctx.opener == nullptr) {
    log::get(kTarget).warn("reveal_path failed: {}", "no opener");
    return reply(reveal_failed());
  }
  ctx.opener->reveal(checked.value(), [reply = std::move(reply)](Result<void, std::string> shown) {
    if (!shown.ok()) {
      log::get(kTarget).warn("reveal_path failed: {}", shown.error());
      return reply(reveal_failed());
    }
    reply(json(nullptr));
  });
}

Result<json> reveal_path(const OpenContext& ctx, std::string_view path) {
  auto [tx, rx] = runtime::oneshot<Result<json>>();
  auto shared_tx = std::make_shared<runtime::Sender<Result<json>>>(std::move(tx));
  reveal_path_then(ctx, path, [shared_tx](Result<json>&& r) { shared_tx->send(std::move(r)); });
  // Leaves the callback as the only holder of the sender, so a reply that is dropped unused can
  // end the wait; that is reported as a failed reveal and not as success.
  shared_tx.reset();
  auto r = rx.recv();
  if (!r) return reveal_failed();
  return std::move(*r);
}

Result<json> open_external(platform::Opener* opener, const std::optional<std::string>& service_base,
                           std::string_view url) {
  Url link = parse_url(trim_unicode(url));
  if (!link) return url_refused();
  auto user = url_part(link.get(), CURLUPART_USER);
  auto password = url_part(link.get(), CURLUPART_PASSWORD);
  // A link that carries a user name or password is refused even when its host is the right one.
  if ((user && !user->empty()) || (password && !password->empty())) return url_refused();
  if (!service_base) return url_refused();
  Url base = parse_url(*service_base);
  if (!base) return url_refused();
  auto link_origin = origin_of(link.get());
  auto base_origin = origin_of(base.get());
  // Scheme, host and port must all agree with the service base; the path and query of the link are
  // not compared.
  if (!link_origin || !base_origin || !(*link_origin == *base_origin)) return url_refused();
  // The parsed form, with the host in lower case as a URL parser writes it.
  if (curl_url_set(link.get(), CURLUPART_HOST, link_origin->host.c_str(), 0) != CURLUE_OK) return url_refused();
  // Leaves out the port when it is the scheme's default, so a written 443 on an https link
  // disappears.
  auto serialised = url_part(link.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!serialised) return url_refused();
  // What gets opened is the text rebuilt from the parsed link, so the opener receives the same
  // reading of it that was checked.
  auto opened = opener ? opener->open_url(*serialised) : Result<void, std::string>(std::string("no opener"));
  if (!opened.ok()) {
    log::get(kTarget).warn("open_external failed: {}", opened.error());
    return AppError::make(ErrorKind::Internal, "INTERNAL", "Не удалось открыть ссылку в браузере.");
  }
  return json(nullptr);
}

}  // namespace talmira::commands
