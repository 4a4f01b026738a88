// The app scheme of the page origin: the embedded assets, and the long
// answers of the page bridge, which the page reads as responses by its
// call's name. Main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/shell_types.h"

namespace talmira::platform {

void finish_not_found(WebKitURISchemeRequest* req);

// Answers `req` (of the page origin) with what `serve` has for its
// unescaped path, or not found.
void serve_asset(WebKitURISchemeRequest* req, const std::function<std::optional<ServedAsset>(std::string_view)>& serve);

// Long answers waiting for the page to read them, each once, by the name
// of the call it settles, and only by a read that carries the page's key
// (the header kKeyHeader). An answer's bytes stay counted in `counter`
// until the web view has let the response's bytes go (on any thread), or
// the answer is dropped unread.
class LongAnswers {
 public:
  // Where the page reads them: this, then the call's name.
  static constexpr std::string_view kPath = "/.answer/";
  static constexpr const char* kKeyHeader = "X-Talmira-Key";
  // The call's name when `path` is such a read.
  static std::optional<std::string_view> call_of(std::string_view path);

  void put(const std::string& call, std::string key, std::shared_ptr<std::atomic<std::size_t>> counter,
           std::size_t counted, std::string text);
  // Answers `req` with the text waiting for `call` and lets it go; not
  // found (and the answer still waiting) when there is none, or when the
  // read does not carry the answer's key.
  void serve(WebKitURISchemeRequest* req, std::string_view call);
  // Drops the answer waiting for `call`, if any (nobody will read it).
  void drop(std::string_view call);
  // Drops every answer waiting (a new page will not read the old one's).
  void clear() { waiting_.clear(); }
  std::size_t size() const { return waiting_.size(); }

 private:
  struct Held {
    Held(std::string k, std::shared_ptr<std::atomic<std::size_t>> c, std::size_t n, std::string t)
        : key(std::move(k)), counter(std::move(c)), counted(n), text(std::move(t)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { counter->fetch_sub(counted); }
    std::string key;
    std::shared_ptr<std::atomic<std::size_t>> counter;
    std::size_t counted;
    std::string text;
  };
  std::map<std::string, std::unique_ptr<Held>, std::less<>> waiting_;
};

}  // namespace talmira::platform
