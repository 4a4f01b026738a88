// The allowed-path registry and the path texts every comparison rests on.
//
// The page never names an arbitrary file: a path it sends is accepted only
// when the same path reached the core before by a way the user controlled
// (a dialog, a drop onto the window, the program's own output) and was
// recorded here under the kind the command needs.
//
// Paths are compared by key, made from the text alone (no file-system
// access, links are not resolved). On this system a key is the normalised
// path itself: file names are case-sensitive, "/" is the only separator and
// "\" an ordinary character, so nothing is lower-cased.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"
#include "base/mutex.h"

namespace talmira {

enum class PathKind : std::uint8_t {
  Input = 0,         // input tables: picked files, dropped paths
  Attachment = 1,    // feedback attachments
  OutputFolder = 2,  // a picked output folder
  SaveCopy = 3,      // save path of a normalised copy
  Generated = 4,     // what a run wrote
};
inline constexpr std::size_t kPathKindCount = 5;

// The text as an absolute path in its plain form, or none when refused:
// nothing trimmed (white space is part of a file name); empty texts,
// texts holding U+0000 and texts not starting with "/" refused; runs of "/"
// made one, "." segments dropped, any ".." segment refusing the whole text;
// no trailing "/" except on "/" itself. Case and all other bytes are kept.
std::optional<std::string> normalize_path(std::string_view text);

// The key under which a path is granted and compared: the normalised path.
// A key names exactly one file, and the key of a key is the same key.
std::optional<std::string> path_key(std::string_view text);

// True when both texts have a key and the keys are equal byte for byte.
bool same_path(std::string_view a, std::string_view b);

// One set of keys per kind, each behind its own mutex. Sets only grow and
// live as long as the process. Thread-safe: every call takes one set's
// mutex for one insert or lookup, after the key has been made.
class PathGrants {
 public:
  PathGrants() = default;
  PathGrants(const PathGrants&) = delete;
  PathGrants& operator=(const PathGrants&) = delete;

  void insert(PathKind kind, std::string key);
  bool contains(PathKind kind, const std::string& key) const;

 private:
  // One kind's keys.
  class Set {
   public:
    void insert(std::string key) EXCLUDES(mu_);
    bool contains(const std::string& key) const EXCLUDES(mu_);

   private:
    mutable Mutex mu_;
    std::unordered_set<std::string> keys_ GUARDED_BY(mu_);
  };
  std::array<Set, kPathKindCount> sets_;
};

// Records the text's key under the kind; a text without a key records nothing.
void grant_path(PathGrants& grants, PathKind kind, std::string_view text);
// True when the text's key is recorded under that kind.
bool is_path_allowed(const PathGrants& grants, PathKind kind, std::string_view text);
// Success, or not_allowed "PATH_NOT_ALLOWED".
Status require_allowed_path(const PathGrants& grants, PathKind kind, std::string_view text);

// The error of a path the user has not chosen or dropped.
AppError path_not_allowed();

// True when every byte is an ASCII letter, digit, "-" or "_" (an empty text
// passes; callers bound the length first).
bool is_valid_id(std::string_view text);

}  // namespace talmira
