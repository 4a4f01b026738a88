// Logging: one logger per target (the module path, e.g.
// "talmira_lib::storage"), all writing to the same sinks.
//
//   log::get("talmira_lib::storage").warn("could not read {}: {}", path, err);
//
// Until init_file() or set_sinks() runs, records go nowhere. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace talmira::log {

// The logger of a target; created on first use with the current sinks and
// the global level.
spdlog::logger& get(const std::string& target);

// Replaces the sinks of every logger, present and future.
void set_sinks(std::vector<spdlog::sink_ptr> sinks);

// One file sink: `path`, rotated when it reaches max_bytes (one old file is
// kept). Creates the folder. Returns false when the file cannot be opened.
bool init_file(const std::string& path, std::size_t max_bytes);

// The global level (Info by default).
void set_level(spdlog::level::level_enum level);

// Records captured in memory, for tests.
struct Record {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
};

class Capture {
 public:
  Capture();   // installs itself as the only sink
  ~Capture();  // removes itself
  std::vector<Record> records() const;
  bool contains(const std::string& needle) const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

// Flushes every sink now. The file of init_file() is also flushed every
// second and at exit.
void flush();

// Control characters of a text written as \n, \r, \t or \xHH (below 0x20,
// and 0x7f), or as \uHHHH (the C1 controls U+0080..U+009F, U+2028 and
// U+2029 in UTF-8), so that a text from outside stays on its log line for
// any reader. Every record is written so; false (and `out` untouched) when
// there is none.
bool escape_controls(std::string_view text, std::string& out);

}  // namespace talmira::log
