#include "platform/shell/gtk_scheme.h"

#include <libsoup/soup.h>

#include <utility>

#include "platform/shell/bridge.h"

namespace talmira::platform {

namespace {

// The response of the bytes of `bytes` (a reference is taken) with the
// response headers `h` (taken), the content type among them.
void finish_with(WebKitURISchemeRequest* req, GBytes* bytes, const char* content_type, SoupMessageHeaders* h) {
  const gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_content_type(resp, content_type);
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

}  // namespace

void finish_not_found(WebKitURISchemeRequest* req) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(req, err);
  g_error_free(err);
}

void serve_asset(WebKitURISchemeRequest* req, const std::function<std::optional<ServedAsset>(std::string_view)>& serve) {
  const char* raw_path = webkit_uri_scheme_request_get_path(req);
  gchar* path = g_uri_unescape_string(raw_path && raw_path[0] ? raw_path : "/", nullptr);
  std::optional<ServedAsset> asset;
  if (serve) asset = serve(path ? path : "/");
  g_free(path);
  if (!asset) return finish_not_found(req);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", asset->content_type.c_str());
  if (asset->csp) soup_message_headers_append(h, "Content-Security-Policy", asset->csp->c_str());
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
  finish_with(req, bytes, asset->content_type.c_str(), h);
  g_bytes_unref(bytes);
}

std::optional<std::string_view> LongAnswers::call_of(std::string_view path) {
  if (path.substr(0, kPath.size()) != kPath) return std::nullopt;
  return path.substr(kPath.size());
}

void LongAnswers::put(const std::string& call, std::string key, std::shared_ptr<std::atomic<std::size_t>> counter,
                      std::size_t counted, std::string text) {
  waiting_.insert_or_assign(call, std::make_unique<Held>(std::move(key), std::move(counter), counted, std::move(text)));
}

void LongAnswers::drop(std::string_view call) {
  if (auto it = waiting_.find(call); it != waiting_.end()) waiting_.erase(it);
}

void LongAnswers::serve(WebKitURISchemeRequest* req, std::string_view call) {
  auto it = valid_call_id(call) ? waiting_.find(call) : waiting_.end();
  if (it == waiting_.end()) return finish_not_found(req);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req);
  const char* key = headers ? soup_message_headers_get_one(headers, kKeyHeader) : nullptr;
  if (key == nullptr || it->second->key != key) return finish_not_found(req);
  Held* held = it->second.release();
  waiting_.erase(it);
  GBytes* bytes = g_bytes_new_with_free_func(held->text.data(), held->text.size(),
                                             +[](gpointer data) { delete static_cast<Held*>(data); }, held);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", "application/json; charset=utf-8");
  soup_message_headers_append(h, "Cache-Control", "no-store");
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  finish_with(req, bytes, "application/json", h);
  g_bytes_unref(bytes);
}

}  // namespace talmira::platform
