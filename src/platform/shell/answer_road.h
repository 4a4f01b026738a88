// The road of the page bridge's answers, from the command's reply to the
// page: which road an answer takes (the argument of a script call, or past
// the direct limit a response of the app scheme that the page is told to
// read), the bytes of every answer on its way counted against one bound,
// the long answers waiting for the page under their call's name and the
// page's key, the names of calls in flight, and what an answer that cannot
// go becomes.
//
// An answer around a shared text (Reply::value_text, which many readers may
// hold) is written without copying that text: a long one is read by the web
// view from the shared bytes themselves, between the envelope's head and
// its closing brace; a direct one copies at most the direct limit. The
// bound is asked before anything is built, and a shared text is counted
// once however many answers hold it. Texts are not checked for UTF-8 here:
// a reply's value is written by write_json (which replaces what is not
// UTF-8) and a value text was checked by whoever made it.
//
// Threads: write() on any thread; everything else on the main thread. What
// a written answer counts is let go on whatever thread lets the answer go
// (the web view lets a response's bytes go on its own threads).
#pragma once

#include <glib.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/shell/shell_types.h"

namespace talmira::platform {

class AnswerRoad {
 public:
  struct Limits {
    std::size_t direct_limit = std::size_t{1} << 20;
    std::size_t max_text = std::size_t{128} << 20;
    std::size_t max_waiting_bytes = std::size_t{256} << 20;
  };

  // Where the page reads long answers: this, then the call's name.
  static constexpr std::string_view kPath = "/.answer/";
  static constexpr const char* kKeyHeader = "X-Talmira-Key";
  // The call's name when `path` is such a read.
  static std::optional<std::string_view> call_of(std::string_view path);

  // The bytes of answers on their way, against the bound; shared by every
  // answer still counted, which may outlive the road.
  class Ledger;
  // What one answer counts until it is let go (any thread).
  class Counted {
   public:
    Counted(std::shared_ptr<Ledger> ledger, std::size_t own, std::shared_ptr<const std::string> shared)
        : ledger_(std::move(ledger)), own_(own), shared_(std::move(shared)) {}
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted();

   private:
    std::shared_ptr<Ledger> ledger_;
    std::size_t own_;
    std::shared_ptr<const std::string> shared_;
  };

  // One answer written for the page.
  struct Written {
    bool long_road = false;
    // The text: `whole`, or `head` + *shared + "}".
    std::string whole;
    const char* head = nullptr;
    std::shared_ptr<const std::string> shared;
    // A direct answer's text with its closing NUL, ready to be a string
    // argument.
    GBytes* direct = nullptr;
    std::unique_ptr<Counted> counted;  // null when nothing is counted
    // The steps of its road so far (the reply's, then the shell's).
    AnswerMarks marks;

    Written() = default;
    Written(Written&& o) noexcept;
    Written& operator=(Written&&) = delete;
    Written(const Written&) = delete;
    ~Written();
    std::size_t size() const;
    // Main thread, direct road: the text as a floating string value,
    // without a copy.
    GVariant* direct_value() const;
  };

  explicit AnswerRoad(Limits limits);

  // Any thread: `r` as the page's answer. Past max_text, or past the bound
  // of the bytes on their way, it is the "too large" error instead (logged).
  Written write(const Reply& r) const;

  // ---- main thread -------------------------------------------------------

  // A call name the page sent: false when one of that name is in flight
  // already (the message is refused; a call's name is never used twice by
  // the bridge's page).
  bool begin(const std::string& call);
  // Its answer leaves: the name is no longer in flight.
  void end(const std::string& call);

  // A long answer waits for the page's read under its call and key.
  void hold(const std::string& call, const std::string& key, Written answer);
  // Answers `req` with the answer waiting under `call` and the read's key,
  // and lets it go; not found (and nothing let go) when there is none.
  void serve(WebKitURISchemeRequest* req, std::string_view call);
  // Drops the answer waiting under `call` and `key`, if any.
  void drop(const std::string& call, const std::string& key);
  // A new page: nothing the old one had waits or is in flight.
  void clear();

  std::size_t waiting_answers() const { return waiting_.size(); }
  std::size_t waiting_bytes() const;

 private:
  Limits limits_;
  std::shared_ptr<Ledger> ledger_;
  std::map<std::pair<std::string, std::string>, Written> waiting_;
  std::set<std::string, std::less<>> in_flight_;
};

// The "too large" error the page gets for an answer that cannot go.
Reply too_large_reply();

}  // namespace talmira::platform
