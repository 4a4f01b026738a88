// Memory of one large feedback report: a 6.5 MiB voice note and five
// attachments of 10 MiB sent to the local HTTPS test service, signed out
// (one sending) and with a rejected access token (a renewal and a resend).
// Each run prints the process's peak resident size and how many copies of
// the files that peak stands for: the report keeps one copy, the form of the
// current sending attempt a second, and nothing else may hold a third.
//
// The service runs in a child process forked before any thread starts, so
// what it receives is not counted here.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "fixtures/test_service.h"
#include "fixtures/upload_routes.h"
#include "platform/app_handle.h"
#include "service/auth.h"
#include "service/feedback.h"
#include "service/net.h"
#include "core/storage.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kVoiceBytes = 6'815'744;
constexpr std::size_t kAttachmentBytes = 10'485'760;
constexpr int kAttachments = 5;
constexpr const char* kKeystoreService = "ru.talmira.feedback-bench";

class NullApp : public AppHandle {
 public:
  Result<void, std::string> emit(const std::string&, const nlohmann::ordered_json&) override { return {}; }
};

class MemoryStore : public platform::CredentialStore {
 public:
  Result<std::optional<std::string>, platform::StoreFailure> read(const std::string& target) override {
    std::lock_guard lock(mu_);
    auto it = secrets_.find(target);
    if (it == secrets_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void, platform::StoreFailure> write(const std::string& target, const std::string&, const std::string&,
                                             const std::string& secret) override {
    std::lock_guard lock(mu_);
    secrets_[target] = secret;
    return {};
  }
  Result<void, platform::StoreFailure> remove(const std::string& target) override {
    std::lock_guard lock(mu_);
    secrets_.erase(target);
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> secrets_;
};

// --- the service in a child process ----------------------------------------------

struct ServiceChild {
  pid_t pid = -1;
  int hold_fd = -1;  // closing it tells the child to stop
  std::string base_url;
  std::string ca_file;
};

ServiceChild start_service_child() {
  int info[2], hold[2];
  if (::pipe(info) != 0 || ::pipe(hold) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(info[0]);
    ::close(hold[1]);
    {
      testing::TestService service;
      service.tokens().add_account(testing::TestAccount{"bench@clinic.ru", "pw", "", ""});
      auto first = service.tokens().issue("bench@clinic.ru");  // "access-1", "refresh-1"
      service.tokens().revoke_access(first.access_token);
      // Each accepted token is revoked after use, so every signed-in report
      // is first refused with 401 and then renewed; the log is not kept.
      service.on("POST", "/v1/feedback", [&service, route = testing::feedback_route(service)](
                                             const testing::LoggedRequest& req) {
        testing::ScriptedReply reply = route(req);
        if (auto token = req.bearer(); token && reply.status == 201) service.tokens().revoke_access(*token);
        service.clear_log();
        return reply;
      });
      std::string line = service.base_url() + "\n" + service.ca_file().string() + "\n";
      if (::write(info[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
      ::close(info[1]);
      char c;
      while (::read(hold[0], &c, 1) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(info[1]);
  ::close(hold[0]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(info[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(info[0]);
  ServiceChild child{pid, hold[1], {}, {}};
  auto nl = text.find('\n');
  if (nl == std::string::npos) std::abort();
  child.base_url = text.substr(0, nl);
  child.ca_file = text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
  return child;
}

void stop_service_child(ServiceChild& child) {
  ::close(child.hold_fd);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
}

ServiceChild* g_service = nullptr;

// --- resident size -------------------------------------------------------------------

std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::size_t len = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, len, field) == 0) return std::stoul(line.substr(len + 1));
  return 0;
}

// Resets the peak ("VmHWM") to the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string encode(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct Report {
  fs::path dir;
  PathGrants grants;
  json payload;

  Report() {
    char tmpl[] = "/tmp/talmira-feedback-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::vector<std::string> paths;
    for (int i = 1; i <= kAttachments; ++i) {
      fs::path p = dir / ("вложение" + std::to_string(i) + ".xlsx");
      std::string bytes(kAttachmentBytes, static_cast<char>('a' + i));
      std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      grant_path(grants, PathKind::Attachment, p.string());
      paths.push_back(p.string());
    }
    std::string voice(kVoiceBytes, '\x11');
    voice.replace(0, 4, "RIFF");
    voice.replace(8, 4, "WAVE");
    payload = {{"client_feedback_id", "bench-1"},
               {"category", "bug"},
               {"message", "Большой отчёт"},
               {"audio_wav_base64", "data:audio/wav;base64," + encode(voice)},
               {"attachment_paths", paths}};
  }
  ~Report() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_FeedbackUploadMemory(benchmark::State& state, bool signed_in) {
  ApiClientOptions options;
  options.extra_ca_file = g_service->ca_file;
  auto api = ApiClient::create(g_service->base_url, g_service->base_url, "0.0.0", options);
  if (!api.ok()) {
    state.SkipWithError("client");
    return;
  }
  auto app = std::make_shared<NullApp>();
  NetState net;
  auto store = std::make_shared<MemoryStore>();
  AuthState auth(kKeystoreService, store);
  char tmpl[] = "/tmp/talmira-feedback-bench-data-XXXXXX";
  fs::path data_dir = ::mkdtemp(tmpl);
  Storage storage(data_dir);
  ServiceContext ctx{ApiContext{api.value(), net, *app}, auth, storage};
  if (signed_in) {
    // A session whose cached token the service no longer honours.
    (void)store->write(std::string("refresh_token.") + kKeystoreService, "refresh_token", "", "refresh-1");
    auth.seed_token("access-1", runtime::Clock::now() + std::chrono::hours(1));
    auth.seed_signed_in(true);
  }
  Report report;
  const double files_mib = (kVoiceBytes + kAttachments * kAttachmentBytes) / 1048576.0;
  double worst_copies = 0, worst_peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto fields = read_feedback_payload("feedback_submit", report.payload);  // the page's texts stay outside
    if (!fields.ok()) {
      state.SkipWithError("payload");
      break;
    }
    reset_peak();
    const double base_mib = status_kib("VmRSS:") / 1024.0;
    state.ResumeTiming();
    auto r = feedback_submit(ctx, report.grants, std::move(fields).value());
    state.PauseTiming();
    const double peak_mib = status_kib("VmHWM:") / 1024.0;
    if (!r.ok()) {
      state.SkipWithError(r.error().code.c_str());
      break;
    }
    const double copies = (peak_mib - base_mib) / files_mib;
    worst_copies = std::max(worst_copies, copies);
    worst_peak = std::max(worst_peak, peak_mib);
    std::printf("feedback upload (%s): peak RSS %.1f MiB, %.1f MiB above the %.1f MiB before sending, "
                "%.1f MiB of files: %.2f copies\n",
                signed_in ? "401, renewal, resend" : "signed out", peak_mib, peak_mib - base_mib, base_mib,
                files_mib, copies);
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = worst_peak;
  state.counters["file_copies"] = worst_copies;
  std::error_code ec;
  fs::remove_all(data_dir, ec);
}

}  // namespace
}  // namespace talmira

int main(int argc, char** argv) {
  talmira::ServiceChild child = talmira::start_service_child();  // before any thread exists
  talmira::g_service = &child;
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("BM_FeedbackUploadMemory/signed_out", talmira::BM_FeedbackUploadMemory, false)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_FeedbackUploadMemory/renewed", talmira::BM_FeedbackUploadMemory, true)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  talmira::stop_service_child(child);
  return 0;
}
