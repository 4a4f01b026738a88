/*
 * Answers requests of the app scheme from memory: the path is unescaped, looked up through the
 * given callback, and its asset sent as a 200 response with its headers, or the request ends with
 * a not-found error. The body is never copied into the stream; it is moved to the heap and lives
 * until the last reference to its bytes is dropped.
 */
#include "platform/shell/gtk_scheme.h"

#include <libsoup/soup.h>

#include <utility>

#include "platform/glib_owned.h"

namespace talmira::platform {

namespace {

// The response of `size` bytes of `stream` (a reference is taken) with the
// response headers `h` (taken), the content type among them.
void finish_with(WebKitURISchemeRequest* req, GInputStream* stream, std::size_t size, const char* content_type,
                 SoupMessageHeaders* h) {
  ObjectPtr<WebKitURISchemeResponse> resp(webkit_uri_scheme_response_new(stream, static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_content_type(resp.get(), content_type);
  webkit_uri_scheme_response_set_status(resp.get(), 200, "OK");
  webkit_uri_scheme_response_set_http_headers(resp.get(), h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, resp.get());
}

}  // namespace

void finish_not_found(WebKitURISchemeRequest* req) {
  ErrorPtr err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
  webkit_uri_scheme_request_finish_error(req, err.get());
}

void serve_asset(WebKitURISchemeRequest* req, const std::function<std::optional<ServedAsset>(std::string_view)>& serve) {
  const char* raw_path = webkit_uri_scheme_request_get_path(req);
  // "/a%20b" is looked up as "/a b". An empty path becomes "/", as does one whose escapes are
  // malformed, for which GLib returns null.
  CharsPtr path(g_uri_unescape_string(raw_path && raw_path[0] ? raw_path : "/", nullptr));
  std::optional<ServedAsset> asset;
  if (serve) asset = serve(path ? path.get() : "/");
  path.reset();
  // Leaves before the headers are made, so there is nothing to free.
  if (!asset) return finish_not_found(req);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", asset->content_type.c_str());
  if (asset->csp) soup_message_headers_append(h, "Content-Security-Policy", asset->csp->c_str());
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  const std::size_t size = asset->body.size();
  // WebKit may read the stream after this function has returned, so the body cannot stay in the
  // local asset.
  auto* body = new std::string(std::move(asset->body));
  BytesPtr bytes(g_bytes_new_with_free_func(body->data(), body->size(),
                                            +[](gpointer p) { delete static_cast<std::string*>(p); }, body));
  ObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  // The stream holds its own reference to the bytes.
  bytes.reset();
  finish_with(req, stream.get(), size, asset->content_type.c_str(), h);
}

}  // namespace talmira::platform
