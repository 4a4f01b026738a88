#include "base/log.h"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>

#include <spdlog/sinks/rotating_file_sink.h>

#include "base/mutex.h"

namespace talmira::log {
namespace {

constexpr auto kFlushPeriod = std::chrono::seconds(1);

}  // namespace

namespace {

// The length of the control character at `i`, 0 when there is none: the
// C0 controls and DEL, and, as UTF-8, the C1 controls (U+0085 among them)
// and the line and paragraph separators U+2028 and U+2029, which readers
// that split on Unicode line breaks take for the end of a line.
std::size_t control_at(std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7f) return 1;
  auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
  if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) return 2;
  if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) return 3;
  return 0;
}

}  // namespace

bool escape_controls(std::string_view text, std::string& out) {
  std::size_t first = 0;
  while (first < text.size() && control_at(text, first) == 0) ++first;
  if (first == text.size()) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.assign(text.substr(0, first));
  for (std::size_t i = first; i < text.size();) {
    std::size_t n = control_at(text, i);
    auto c = static_cast<unsigned char>(text[i]);
    if (n == 0) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (n == 1) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      // As its code point: U+0080..U+009F, U+2028, U+2029.
      unsigned cp = n == 2 ? static_cast<unsigned char>(text[i + 1])
                           : (0x2000u | (static_cast<unsigned char>(text[i + 2]) - 0x80u));
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
    }
    i += n == 0 ? 1 : n;
  }
  return true;
}

namespace {

// The one sink every logger writes to. It forwards to the sinks installed
// now; replacing them never touches a logger's own sink list, which spdlog
// does not guard against concurrent logging.
class ForwardingSink : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    auto sinks = current();
    if (sinks.empty()) return;
    // Texts from outside (an engine's version or error text, a file name)
    // reach the log inside the message: a line feed in one must not start
    // a line of its own.
    std::string escaped;
    const spdlog::details::log_msg* out = &msg;
    spdlog::details::log_msg copy;
    if (escape_controls(std::string_view(msg.payload.data(), msg.payload.size()), escaped)) {
      copy = msg;
      copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
      out = &copy;
    }
    for (auto& s : sinks)
      if (s->should_log(out->level)) s->log(*out);
  }
  void flush() override {
    for (auto& s : current()) s->flush();
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void replace(std::vector<spdlog::sink_ptr> sinks) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    sinks_ = std::move(sinks);
  }

 private:
  std::vector<spdlog::sink_ptr> current() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return sinks_;
  }
  Mutex mu_;
  std::vector<spdlog::sink_ptr> sinks_ GUARDED_BY(mu_);
};

// The loggers by target, all writing to the one forwarding sink.
class Registry {
 public:
  // The logger of `target`, made on first use.
  spdlog::logger& get(const std::string& target) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = loggers_.find(target);
    if (it != loggers_.end()) return *it->second;
    auto logger = std::make_shared<spdlog::logger>(target, sink_);
    logger->set_level(level_);
    logger->flush_on(spdlog::level::warn);
    auto& ref = *logger;
    loggers_.emplace(target, std::move(logger));
    return ref;
  }

  void set_level(spdlog::level::level_enum level) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    level_ = level;
    for (auto& [name, logger] : loggers_) logger->set_level(level);
  }

  void flush() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (auto& [name, logger] : loggers_) logger->flush();
  }

  ForwardingSink& sink() { return *sink_; }

 private:
  const std::shared_ptr<ForwardingSink> sink_ = std::make_shared<ForwardingSink>();
  Mutex mu_;
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers_ GUARDED_BY(mu_);
  spdlog::level::level_enum level_ GUARDED_BY(mu_) = spdlog::level::info;
};

Registry& registry() {
  // Never destroyed: loggers may be used from threads still running at exit.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

spdlog::logger& get(const std::string& target) { return registry().get(target); }

void set_sinks(std::vector<spdlog::sink_ptr> sinks) { registry().sink().replace(std::move(sinks)); }

namespace {

// Flushes the sinks every second, so that lines below warning level reach
// the file even when the program ends without flushing (a crash); and once
// more at exit.
void start_flushing() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit([] { registry().sink().flush(); });
    std::thread([] {
      ::pthread_setname_np(::pthread_self(), "log-flush");
      for (;;) {
        std::this_thread::sleep_for(kFlushPeriod);
        registry().sink().flush();
      }
    }).detach();
  });
}

}  // namespace

bool init_file(const std::string& path, std::size_t max_bytes) {
  try {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, max_bytes, 1);
    set_sinks({sink});
    try {
      start_flushing();
    } catch (const std::system_error&) {
      // No thread for it: lines are still flushed at warning level and at exit.
    }
    return true;
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
}

void set_level(spdlog::level::level_enum level) { registry().set_level(level); }

void flush() { registry().flush(); }

// Keeps each line's logger, level and message; no formatter (the records
// are the message itself).
struct Capture::Sink : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) EXCLUDES(mu_) override {
    MutexLock lock(mu_);
    records_.push_back(Record{std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                              std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  std::vector<Record> records() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return records_;
  }
  void clear() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    records_.clear();
  }

 private:
  mutable Mutex mu_;
  std::vector<Record> records_ GUARDED_BY(mu_);
};

Capture::Capture() : sink_(std::make_shared<Sink>()) { set_sinks({sink_}); }
Capture::~Capture() { set_sinks({}); }

std::vector<Record> Capture::records() const { return sink_->records(); }

bool Capture::contains(const std::string& needle) const {
  for (const auto& r : records())
    if (r.text.find(needle) != std::string::npos) return true;
  return false;
}

void Capture::clear() { sink_->clear(); }

}  // namespace talmira::log
