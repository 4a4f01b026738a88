/*
 * Runs a program under WebKitWebDriver and talks to the driver in JSON over HTTP. Session starts
 * the driver as a Child on a free loopback port, polls its status address, and asks for a session
 * that launches the given binary. Scripts and the polling wait go through command, which sends one
 * request under the session's id and turns a reply other than 200 into an exception. Child owns a
 * process in a group of its own and ends that group when destroyed.
 */
#include "e2e/webdriver.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace talmira::e2e {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {
// libcurl may hand over a reply in several pieces, so each is appended; returning fewer bytes than
// were given would abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}
}  // namespace

HttpReply http(const std::string& method, const std::string& url, const std::optional<json>& body,
               std::chrono::milliseconds timeout) {
  HttpReply r;
  CURL* c = curl_easy_init();
  if (!c) return r;
  // `sent` has to live until the transfer is over, because CURLOPT_POSTFIELDS keeps the pointer
  // and does not copy the text.
  std::string text, sent = body ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // Every host bypasses the proxy, so that proxy variables in the environment cannot divert the
  // loopback requests.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &text);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, sent.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(sent.size()));
  }
  if (curl_easy_perform(c) == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    // Parsing without exceptions: a reply that is not JSON gives a discarded value, while the
    // status is still reported.
    r.body = json::parse(text, nullptr, false);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
  // The child gets this process's environment with `env` laid over it: a name in both takes the
  // value from `env`.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  // These pointers lead into the strings of `env_strings`, and later of `all`; neither vector may
  // change before the spawn.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  for (auto& s : all) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's pid, which lets the destructor signal the
  // child's own children through the negative pid.
  posix_spawnattr_setpgroup(&attr, 0);
  if (posix_spawnp(&pid_, program.c_str(), nullptr, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  if (pid_ < 0) throw std::runtime_error("cannot start " + program);
}

Child::~Child() {
  // Once the exit status has been collected the pid may belong to another process, so nothing is
  // signalled then.
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGTERM);
    if (!wait_for(5s)) {
      kill(-pid_, SIGKILL);
      wait_for(5s);
    }
  }
}

bool Child::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  // waitpid gives the status out once, so it is kept here. Death by a signal reads as 128 plus its
  // number: SIGTERM, 15, gives 143.
  if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return !status_;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The process is looked at before the clock, so even a zero limit collects an exit that has
  // already happened.
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0 here, which makes bind pick a free one; getsockname then tells which.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

Session::Session(const std::filesystem::path& binary, const std::map<std::string, std::string>& env) {
  int port = free_port();
  base_ = "http://127.0.0.1:" + std::to_string(port);
  driver_ = std::make_unique<Child>("WebKitWebDriver", std::vector<std::string>{"--port=" + std::to_string(port)}, env);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (true) {
    auto r = http("GET", base_ + "/status", std::nullopt, 1s);
    if (r.status == 200) break;
    if (std::chrono::steady_clock::now() > deadline || !driver_->running())
      throw std::runtime_error("WebKitWebDriver did not come up");
    std::this_thread::sleep_for(20ms);
  }
  json caps = {{"capabilities",
                {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", json::array()}}}}}}}};
  auto r = http("POST", base_ + "/session", caps, 60s);
  if (r.status != 200 || !r.body.contains("value") || !r.body["value"].contains("sessionId"))
    throw std::runtime_error("no session: " + r.body.dump());
  id_ = r.body["value"]["sessionId"].get<std::string>();
}

// The session is deleted while the driver still runs: `driver_` is destroyed only after this body,
// and its Child then ends the process.
Session::~Session() {
  if (!id_.empty()) http("DELETE", base_ + "/session/" + id_, std::nullopt, 10s);
}

json Session::command(const std::string& method, const std::string& path, const std::optional<json>& body) {
  auto r = http(method, base_ + "/session/" + id_ + path, body, 60s);
  if (r.status != 200) throw std::runtime_error(method + " " + path + ": " + std::to_string(r.status) + " " + r.body.dump());
  return r.body["value"];
}

namespace {
// A script's failure names the script, so that a test that runs many tells
// which one it was.
json run_script(Session& s, const char* path, const std::string& body, const json& args) {
  try {
    return s.command("POST", path, json{{"script", body}, {"args", args}});
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string(e.what()) + " (script: " + body.substr(0, 160) + ")");
  }
}
}  // namespace

json Session::script(const std::string& body, const json& args) { return run_script(*this, "/execute/sync", body, args); }

json Session::async_script(const std::string& body, const json& args) { return run_script(*this, "/execute/async", body, args); }

// An exception from the script counts as "not yet", since the page may be loading. Only a JSON
// true ends the wait, not a truthy value such as 1. The limit is checked between scripts, and one
// script alone may take up to command's 60 seconds.
bool Session::wait_until(const std::string& body, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      if (script(body) == json(true)) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace talmira::e2e
