/*
 * Decides whether a text can serve as the https address of the service, and says why when it
 * cannot. The text goes from checks on its characters to a parse by libcurl, and the first check
 * that fails sets the rejection and ends the work. Plain http is refused last, so Insecure means
 * that no other check failed. The trimmed text stays in the result on every outcome.
 */
#include "core/config.h"

#include <curl/curl.h>

#include <memory>

#include "base/text.h"

namespace talmira {

std::string_view backend_rejection_name(BackendRejection r) {
  switch (r) {
    case BackendRejection::Missing: return "Missing";
    case BackendRejection::Invalid: return "Invalid";
    case BackendRejection::Insecure: return "Insecure";
  }
  return "Invalid";
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStr {
  char* p = nullptr;
  ~CurlStr() { curl_free(p); }
};

// A part the URL lacks makes libcurl return an error code, which counts here as absent, just like
// an empty part.
bool has_part(CURLU* u, CURLUPart part) {
  CurlStr s;
  CURLUcode rc = curl_url_get(u, part, &s.p, 0);
  return rc == CURLUE_OK && s.p != nullptr && s.p[0] != '\0';
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

BackendCheck check_backend_address(std::string_view text) {
  BackendCheck out;
  out.base = trim_unicode(text);
  if (out.base.empty()) {
    out.rejection = BackendRejection::Missing;
    return out;
  }
  std::string candidate = trim_unicode(out.base);
  while (!candidate.empty() && candidate.back() == '/') candidate.pop_back();

  // The scheme as written: letters, digits, "+", "-", "." after a letter, up to ":".
  auto colon = candidate.find(':');
  // A text of slashes alone is empty by now and ends here as Invalid, not Missing.
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(candidate[0])) {
    out.rejection = BackendRejection::Invalid;
    return out;
  }
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = candidate[i];
    if (!(is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      out.rejection = BackendRejection::Invalid;
      return out;
    }
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (scheme != "http" && scheme != "https") {
    out.rejection = BackendRejection::Invalid;
    return out;
  }
  // Special schemes need "//" and a host; white space and control characters
  // inside the address are not acceptable.
  for (unsigned char c : candidate) {
    if (c <= 0x20 || c == 0x7f) {
      out.rejection = BackendRejection::Invalid;
      return out;
    }
  }
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, candidate.c_str(), 0) != CURLUE_OK) {
    out.rejection = BackendRejection::Invalid;
    return out;
  }
  if (candidate.compare(colon, 3, "://") != 0 || !has_part(url.get(), CURLUPART_HOST) ||
      has_part(url.get(), CURLUPART_USER) || has_part(url.get(), CURLUPART_PASSWORD) ||
      has_part(url.get(), CURLUPART_QUERY) || has_part(url.get(), CURLUPART_FRAGMENT) ||
      candidate.find('?') != std::string::npos || candidate.find('#') != std::string::npos) {
    out.rejection = BackendRejection::Invalid;
    return out;
  }
  std::string accepted = scheme + candidate.substr(colon);
  if (accepted.rfind("https://", 0) != 0) {
    out.rejection = BackendRejection::Insecure;
    return out;
  }
  out.accepted = std::move(accepted);
  return out;
}

}  // namespace talmira
