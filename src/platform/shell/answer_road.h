// The road of the page bridge's answers, from the command's reply to the
// page: which road an answer takes (the argument of one script call, or
// past the direct limit pieces of its text, each the argument of a script
// call of its own), the bytes of every answer on its way counted against
// one bound, the long answers on their way under their call's name and the
// page's key, the names of calls in flight, and what an answer that cannot
// go becomes.
//
// A long answer goes in pieces of at most piece_size bytes, each numbered in
// its answer from 0. A piece is ASCII: each character of the text past ASCII
// is written in it as its JSON escape (\uXXXX, two of them past U+FFFF),
// which the page's parse of the joined pieces reads as the same character
// (outside JSON's strings the text has no such character). The web view
// makes a script value of a piece on this process's main thread first: one
// of ASCII it keeps as one byte a character and makes several times faster
// than one with Cyrillic in it, which it decodes into two bytes a character.
// The escapes make a Russian answer's text about a third longer, and the
// page's parse of it about a tenth slower, far less than what they save
// here. A few of its pieces may be with the page at once (pieces_in_flight),
// so that this process makes and sends the next while the web process still
// runs the previous; a piece stays in flight until the page's bridge script
// says what became of it. The web process runs the script calls of a view in
// the order they were made, so the pieces come in order; the page checks
// their numbers, joins them and parses the whole once. A few long answers
// move at once (moving_at_once); the others wait their turn in the order
// they came, each holding only what it counts, so however many readers share
// one text the pieces in flight stay within moving_at_once ×
// pieces_in_flight × piece_size.
//
// An answer around a shared text (Reply::value_text, which many readers may
// hold) is written without copying that text: a long one keeps the shared
// bytes and each of its pieces copies at most its size; a direct one copies
// at most the direct limit. The bound is asked before anything is built,
// and a shared text is counted once however many answers hold it. Texts are
// not checked for UTF-8 here: a reply's value is written by write_json
// (which replaces what is not UTF-8) and a value text was checked by
// whoever made it; a byte that begins no character all the same goes into
// a piece as the escape of U+FFFD.
//
// Threads: write() on any thread; everything else on the main thread. What
// a written answer counts is let go on whatever thread lets the answer go.
#pragma once

#include <glib.h>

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

#include "platform/glib_owned.h"
#include "platform/shell/shell_types.h"

namespace talmira::platform {

class AnswerRoad {
 public:
  struct Limits {
    std::size_t direct_limit = std::size_t{1} << 20;
    std::size_t max_text = std::size_t{128} << 20;
    std::size_t max_waiting_bytes = std::size_t{256} << 20;
    std::size_t piece_size = std::size_t{1} << 20;  // at least 12: a character's escape
    std::size_t moving_at_once = 2;                 // at least 1
    // Of one answer, with the page at once: 1 sends the next piece only once
    // the page has acknowledged the previous one.
    std::size_t pieces_in_flight = 2;  // at least 1
  };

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
    BytesPtr direct;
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
    // The text from `from` (less than size()) to the end of the part that
    // holds it (the head, the shared text or the closing brace): never
    // empty, and no character spans two parts.
    std::string_view part_at(std::size_t from) const;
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

  // One piece of a long answer: the argument of one script call.
  struct Piece {
    std::string call;
    std::string key;
    // A string value of at most piece_size bytes: the next characters of
    // the answer's text, in ASCII (floating).
    GVariant* text = nullptr;
    // Its place in its answer, from 0.
    std::uint32_t number = 0;
    bool last = false;
  };

  // A long answer takes its turn under its call and key (replacing one
  // already there).
  void hold(const std::string& call, const std::string& key, Written answer);
  // The next piece that may go now: the next one of a moving answer with
  // fewer than pieces_in_flight of its pieces in flight, or the first one
  // of the next answer in turn while fewer than moving_at_once move.
  // Nothing when none may go.
  std::optional<Piece> next_piece();
  // The page has acknowledged piece `number` of `call` and `key`, and with
  // it every piece before it (the page runs the pieces' calls in order):
  // `taken`, another piece may go (or, that piece having been the last to
  // finish of the whole, the answer is let go); not taken, the answer is
  // let go and no more of it goes, and the acknowledgements of its pieces
  // still in flight change nothing. One of a piece already acknowledged
  // (doubled or late) or not sent changes nothing either.
  void piece_done(const std::string& call, const std::string& key, std::uint32_t number, bool taken);
  // Drops the answer under `call` and `key`, if any.
  void drop(const std::string& call, const std::string& key);
  // A new page: nothing the old one had waits, moves or is in flight.
  void clear();

  std::size_t waiting_answers() const { return waiting_.size(); }
  std::size_t moving_answers() const { return moving_; }
  std::size_t waiting_bytes() const;

 private:
  using Address = std::pair<std::string, std::string>;  // call, key
  struct Long {
    Written answer;
    std::uint64_t turn = 0;     // the order it came in
    std::size_t sent = 0;       // bytes of its text handed to the page
    std::uint32_t pieces = 0;   // pieces handed to the page
    std::size_t in_flight = 0;  // of those, still with the page's calls
    bool moving = false;        // its pieces have begun to go
  };
  void let_go(std::map<Address, Long>::iterator it);

  Limits limits_;
  std::shared_ptr<Ledger> ledger_;
  std::map<Address, Long> waiting_;
  std::uint64_t next_turn_ = 0;
  std::size_t moving_ = 0;
  std::set<std::string, std::less<>> in_flight_;
};

// The "too large" error the page gets for an answer that cannot go.
Reply too_large_reply();

}  // namespace talmira::platform
