/*
 * Answers page requests out of the embedded asset table. serve_asset chooses the entry,
 * decompresses its brotli stream, takes the content type from the entry's name and, for HTML,
 * attaches the policy. The table is only read, and the body is decompressed anew for each request.
 * Lookups are binary searches and depend on the tables being sorted by path.
 */
#include "core/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace talmira {

namespace {
template <class T>
const T* find_sorted(const T* begin, std::size_t n, std::string_view path) {
  const T* end = begin + n;
  // lower_bound stops at the first entry not less than the path, which may be a neighbour or the
  // end, so the next line still tests for equality. An unsorted table would make the search miss
  // entries that exist.
  const T* it = std::lower_bound(begin, end, path, [](const T& e, std::string_view p) { return e.path < p; });
  return it != end && it->path == path ? it : nullptr;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

const EmbeddedAsset* AssetTable::find(std::string_view path) const { return find_sorted(entries, count, path); }
const PageHashes* AssetTable::page(std::string_view path) const { return find_sorted(pages, page_count, path); }

std::string content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  std::string ext;
  // A dot counts only in the last segment: "/v1.2/readme" has a "/" after its last dot, so ext
  // stays empty and the octet-stream default applies.
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos)
    for (char c : path.substr(dot + 1)) ext += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "ttf") return "font/ttf";
  if (ext == "wasm") return "application/wasm";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  std::size_t avail_in = size;
  const uint8_t* next_in = data;
  BrotliDecoderResult r;
  // The whole stream is offered at once, so a request for more input means it was cut short; that
  // ends the loop and fails below.
  do {
    char buf[65536];
    std::size_t avail_out = sizeof buf;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buf, sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Bytes left over after a complete stream also count as damage.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::string content_security_policy(const AssetTable& table, std::string_view page_path) {
  std::string script_src = "script-src 'self'";
  for (std::size_t i = 0; i < table.script_hash_count; ++i) {
    script_src += ' ';
    script_src += table.script_hashes[i];
  }
  if (const PageHashes* p = table.page(page_path)) {
    for (std::size_t i = 0; i < p->count; ++i) {
      script_src += ' ';
      script_src += p->hashes[i];
    }
  }
  // The array holds a view of script_src, so that string must have its final text before this
  // point.
  const std::string_view directives[] = {
      "default-src 'self'",
      script_src,
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: blob:",
      "font-src 'self' data:",
      "media-src 'self' blob: data:",
      "connect-src 'self'",
      "object-src 'none'",
      "base-uri 'none'",
      "form-action 'none'",
      "frame-src 'none'",
  };
  std::string out;
  for (std::string_view d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path) {
  const EmbeddedAsset* e = table.find(path);
  if (e == nullptr) e = table.find(std::string(path) + ".html");
  // An unknown path gets the start page with its HTML type, even "/x.png", because everything
  // below works from e->path and not from the requested path.
  if (e == nullptr) e = table.find("/index.html");
  if (e == nullptr) return std::nullopt;
  auto body = brotli_decode(e->data, e->size);
  if (!body) return std::nullopt;
  ServedAsset out;
  out.path = std::string(e->path);
  out.content_type = content_type_for(e->path);
  out.body = std::move(*body);
  // The policy is looked up under the entry's path, so a request for "/about" served by
  // "/about.html" carries that page's inline script hashes.
  if (ends_with(e->path, ".html") || ends_with(e->path, ".htm")) out.csp = content_security_policy(table, e->path);
  return out;
}

}  // namespace talmira
