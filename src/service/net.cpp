/*
 * Tracks whether the service can be reached and decides when to ask it again. ensure_online
 * accepts a true flag as it stands and otherwise runs check_connectivity, whose result goes
 * through set_online into NetState::report. There the flags, the event and the notifier change
 * under one lock. start_probe instead spawns the installed launcher and does not wait.
 */
#include "service/net.h"

#include "service/api.h"
#include "platform/app_handle.h"
#include "base/log.h"
#include "runtime/task.h"
#include "core/util.h"

namespace talmira {

void NetState::set_probe_launcher(std::function<void()> launcher) {
  MutexLock lock(launcher_mu_);
  launcher_ = std::move(launcher);
}

void NetState::start_probe() {
  std::function<void()> launcher;
  {
    MutexLock lock(launcher_mu_);
    // Copied rather than moved out, so that later probes still find it; the spawn then runs
    // without the lock.
    launcher = launcher_;
  }
  if (launcher) runtime::spawn(std::move(launcher));
}

nlohmann::ordered_json write_net_status(bool online) { return nlohmann::ordered_json{{"online", online}}; }

void NetState::report(AppHandle& app, bool now_online) {
  MutexLock lock(report_mu_);
  bool previous = online.exchange(now_online);
  bool was_known = known.exchange(true);
  // A first report is published even if the flag stays the same: an initial "offline" finds
  // previous and was_known both false, so it sends the event without a log line. The same report
  // again returns early.
  if (previous != now_online) {
    log::get("talmira_lib::net").info("network: {}", now_online ? "online" : "offline");
  } else if (was_known) {
    return;
  }
  emit_event(app, "net://status", write_net_status(now_online));
  notifier.set(now_online);
}

void set_online(NetState& net, AppHandle& app, bool online) { net.report(app, online); }

bool check_connectivity(const ApiContext& ctx) {
  bool reachable = false;
  auto base = api_base_url(ctx.api);
  if (base.ok()) {
    HttpExchange ex;
    ex.method = HttpMethod::Get;
    ex.url = std::string(base.value()) + "/healthz";
    ex.timeout = ctx.net.config.probe_timeout;
    ex.max_body = kMaxProbeBody;  // dropped unread: the status decides
    auto reply = ctx.api.perform(ex);
    if (reply.ok()) {
      reachable = reply->status >= 200 && reply->status <= 299;
    } else {
      auto& logger = log::get("talmira_lib::api");
      if (logger.should_log(spdlog::level::debug))
        logger.debug("healthz failed: {}", describe_transport_error(reply.error()));
    }
  }
  // Also reached when the base address was refused or the request failed, so those count as
  // offline.
  set_online(ctx.net, ctx.app, reachable);
  return reachable;
}

Result<void> ensure_online(const ApiContext& ctx) {
  if (ctx.net.online.load()) return {};
  if (check_connectivity(ctx)) return {};
  return AppError::make(ErrorKind::Network, "OFFLINE",
                        "Нет связи с сервером «Тальмира». Проверьте подключение к интернету.");
}

}  // namespace talmira
