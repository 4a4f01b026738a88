#include "base/log.h"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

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

  void replace(std::vector<spdlog::sink_ptr> sinks) {
    std::lock_guard lock(mu_);
    sinks_ = std::move(sinks);
  }

 private:
  std::vector<spdlog::sink_ptr> current() {
    std::lock_guard lock(mu_);
    return sinks_;
  }
  std::mutex mu_;
  std::vector<spdlog::sink_ptr> sinks_;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::shared_ptr<ForwardingSink> sink = std::make_shared<ForwardingSink>();
  spdlog::level::level_enum level = spdlog::level::info;
};

Registry& registry() {
  // Never destroyed: loggers may be used from threads still running at exit.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

spdlog::logger& get(const std::string& target) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return *it->second;
  auto logger = std::make_shared<spdlog::logger>(target, r.sink);
  logger->set_level(r.level);
  logger->flush_on(spdlog::level::warn);
  auto& ref = *logger;
  r.loggers.emplace(target, std::move(logger));
  return ref;
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
  registry().sink->replace(std::move(sinks));
}

namespace {

// Flushes the sinks every second, so that lines below warning level reach
// the file even when the program ends without flushing (a crash); and once
// more at exit.
void start_flushing() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit([] { registry().sink->flush(); });
    std::thread([] {
      ::pthread_setname_np(::pthread_self(), "log-flush");
      for (;;) {
        std::this_thread::sleep_for(kFlushPeriod);
        registry().sink->flush();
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

void set_level(spdlog::level::level_enum level) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.level = level;
  for (auto& [name, logger] : r.loggers) logger->set_level(level);
}

void flush() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (auto& [name, logger] : r.loggers) logger->flush();
}

struct Capture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Record> records;
  mutable std::mutex read_mu;

  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(read_mu);
    records.push_back(Record{std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                             std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}
};

Capture::Capture() : sink_(std::make_shared<Sink>()) { set_sinks({sink_}); }
Capture::~Capture() { set_sinks({}); }

std::vector<Record> Capture::records() const {
  std::lock_guard lock(sink_->read_mu);
  return sink_->records;
}

bool Capture::contains(const std::string& needle) const {
  for (const auto& r : records())
    if (r.text.find(needle) != std::string::npos) return true;
  return false;
}

void Capture::clear() {
  std::lock_guard lock(sink_->read_mu);
  sink_->records.clear();
}

}  // namespace talmira::log
