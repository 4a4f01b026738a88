// A small WebDriver client over libcurl, and the WebKitWebDriver process it
// talks to, for end-to-end tests of the real program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace talmira::e2e {

struct HttpReply {
  long status = 0;  // 0: transport failure
  nlohmann::json body;
};

HttpReply http(const std::string& method, const std::string& url, const std::optional<nlohmann::json>& body,
               std::chrono::milliseconds timeout);

// A child process with its own environment; killed (with its group) when
// the object goes away.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // Waits for the exit up to the deadline; the exit status, or nothing.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

int free_port();

class Session {
 public:
  // Starts WebKitWebDriver and a session on `binary`; throws std::runtime_error
  // when either does not come up before the deadline.
  Session(const std::filesystem::path& binary, const std::map<std::string, std::string>& env);
  ~Session();

  // POST/GET relative to the session: the "value" member of the reply.
  nlohmann::json command(const std::string& method, const std::string& path,
                         const std::optional<nlohmann::json>& body = std::nullopt);
  // Execute Script (sync) and Execute Async Script.
  nlohmann::json script(const std::string& body, const nlohmann::json& args = nlohmann::json::array());
  nlohmann::json async_script(const std::string& body, const nlohmann::json& args = nlohmann::json::array());
  // Polls a script until it returns true.
  bool wait_until(const std::string& script_body, std::chrono::milliseconds limit);

 private:
  std::string base_;
  std::string id_;
  std::unique_ptr<Child> driver_;
};

}  // namespace talmira::e2e
