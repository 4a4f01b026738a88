#include "base/log.h"

#include <filesystem>
#include <map>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace talmira::log {
namespace {

// The one sink every logger writes to. It forwards to the sinks installed
// now; replacing them never touches a logger's own sink list, which spdlog
// does not guard against concurrent logging.
class ForwardingSink : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    for (auto& s : current())
      if (s->should_log(msg.level)) s->log(msg);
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

bool init_file(const std::string& path, std::size_t max_bytes) {
  try {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, max_bytes, 1);
    set_sinks({sink});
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
