#include "service/net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/commands/net.h"
#include "base/log.h"
#include "service/service_harness.h"

namespace talmira {
namespace {

using testing::ApiHarness;
using testing::RecordingApp;
using testing::ScriptedReply;
using namespace std::chrono_literals;

TEST(SetOnlineTest, FirstReportAlwaysAnnouncedLaterOnlyChanges) {
  log::Capture capture;
  NetState net;
  RecordingApp app;
  auto seen = net.notifier.version();

  set_online(net, app, false);  // same as the initial value, but the first report
  EXPECT_EQ(app.count("net://status"), 1u);
  EXPECT_EQ(app.events()[0].payload, nlohmann::json({{"online", false}}));
  // The notifier's version moves although its value stays false, so whoever watches the version
  // also learns of the first report.
  EXPECT_NE(net.notifier.version(), seen);
  EXPECT_TRUE(net.known.load());
  // The first offline report is announced to the page but writes no log line; the change from
  // online to offline further down does.
  EXPECT_FALSE(capture.contains("network:"));

  // A repeated value must leave both the event count and the version as they were.
  seen = net.notifier.version();
  set_online(net, app, false);
  EXPECT_EQ(app.count("net://status"), 1u);
  EXPECT_EQ(net.notifier.version(), seen);

  set_online(net, app, true);
  set_online(net, app, true);
  EXPECT_EQ(app.count("net://status"), 2u);
  EXPECT_EQ(app.events()[1].payload, nlohmann::json({{"online", true}}));
  EXPECT_TRUE(net.notifier.get());
  // Two online reports were made, but only the first was a change, so one line is expected.
  int online_lines = 0;
  for (const auto& r : capture.records())
    if (r.text == "network: online" && r.target == "talmira_lib::net") ++online_lines;
  EXPECT_EQ(online_lines, 1);

  set_online(net, app, false);
  EXPECT_TRUE(capture.contains("network: offline"));
  EXPECT_EQ(app.count("net://status"), 3u);
}

TEST(SetOnlineTest, RefusedEmitStillUpdatesTheNotifier) {
  log::Capture capture;
  NetState net;
  RecordingApp app;
  // The app refuses the event, so emitting fails. That is logged and must not keep the notifier at
  // the old value.
  app.refuse("net://status");
  set_online(net, app, true);
  EXPECT_TRUE(net.notifier.get());
  EXPECT_TRUE(capture.contains("failed to emit net://status: "));
}

TEST(SetOnlineTest, OppositeReportsAtOnceEndInOneValueEverywhere) {
  // Two reports of opposite values race; whichever wins, the flag, the
  // notifier and the last event the page got must all say the same.
  int disagreements = 0;
  for (int round = 0; round < 1000; ++round) {
    NetState net;
    RecordingApp app;
    // With false already announced, either order is valid. If true comes last, the end value is
    // true; if false comes last, true is announced first and then false. This report also
    // guarantees that the event list is not empty.
    set_online(net, app, false);
    std::atomic<int> ready{0};
    auto report = [&](bool value) {
      ready.fetch_add(1);
      // Each thread spins until both have counted themselves in, so that the two calls start as
      // close together as possible.
      while (ready.load() < 2) {
      }
      set_online(net, app, value);
    };
    std::thread up(report, true);
    std::thread down(report, false);
    up.join();
    down.join();
    bool flag = net.online.load();
    auto events = app.events_named("net://status");
    ASSERT_FALSE(events.empty());
    // The flag is the yardstick: the notifier and the last event must both match it. An event sent
    // out of step with the flag would show up here even if the number of events were right.
    if (net.notifier.get() != flag || events.back().payload != nlohmann::json({{"online", flag}})) ++disagreements;
  }
  EXPECT_EQ(disagreements, 0);
}

TEST(CheckConnectivityTest, OnlyA2xxHealthReplyCountsAsOnline) {
  ApiHarness h;
  // The order makes the flag go both ways: 204 turns it on, 301 turns it off, and 200 at the end
  // turns it on again after failures.
  const std::vector<std::pair<int, bool>> cases = {{204, true}, {301, false}, {404, false}, {503, false}, {200, true}};
  for (const auto& [status, want] : cases) {
    ScriptedReply reply = ScriptedReply::json(status, "");
    // The reply has neither a body nor a content type, so the status alone must decide.
    reply.content_type.clear();
    // The redirect points to the same service, so following it would leave a request to /elsewhere
    // in the log, which is checked after the loop.
    if (status == 301) reply.headers = {{"Location", h.service.base_url() + "/elsewhere"}};
    h.service.script("GET", "/healthz", reply);
    EXPECT_EQ(check_connectivity(h.ctx), want) << status;
    EXPECT_EQ(h.net.online.load(), want) << status;
  }
  EXPECT_EQ(h.service.count("/elsewhere"), 0u);
  auto probe = h.service.requests_to("/healthz").at(0);
  EXPECT_EQ(probe.method, "GET");
  EXPECT_FALSE(probe.header("authorization"));
}

TEST(CheckConnectivityTest, AnEndlessHealthBodyIsDroppedUnreadAndTheStatusDecides) {
  // A slow body that never ends: the probe reads a little of it, then the
  // status answers, long before its time-out.
  ApiHarness h;
  // Both durations are 30 s, so an answer within 15 s cannot be due to a time-out.
  NetState patient(NetConfig{std::chrono::milliseconds(30000), std::chrono::milliseconds(30000)});
  ApiContext ctx{h.api, patient, *h.app};
  // The callback holds its own copy of the pointer, so the counter lives as long as the service
  // keeps the callback.
  auto sent = std::make_shared<std::atomic<std::size_t>>(0);
  ScriptedReply endless = ScriptedReply::json(200, "");
  // Returning true means that more follows. At 16,384 bytes every 5 ms or slower, at most about
  // 3.3 million bytes are produced in a second.
  endless.stream = [sent](std::string& piece) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    piece.assign(16384, ' ');
    *sent += piece.size();
    return true;
  };
  h.service.script("GET", "/healthz", endless);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(check_connectivity(ctx));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(patient.online.load());
  EXPECT_LT(took, std::chrono::milliseconds(15000)) << "read on until the time-out";
  // The extra 4 MiB leave room for bytes that the service has produced but the probe never read,
  // such as those waiting in socket buffers.
  EXPECT_LT(sent->load(), kMaxProbeBody + (std::size_t{4} << 20));
}

TEST(CheckConnectivityTest, SlowHealthReplyCountsAsOffline) {
  ApiHarness h;
  NetState quick(NetConfig{std::chrono::milliseconds(400), std::chrono::milliseconds(30000)});
  ApiContext ctx{h.api, quick, *h.app};
  // Starting from online makes the test prove that the failed probe turns the flag off; false is
  // also its initial value.
  set_online(quick, *h.app, true);
  ScriptedReply slow = ScriptedReply::json(200, "{}");
  slow.delay = 5s;  // beyond the probe time-out
  h.service.script("GET", "/healthz", slow);
  EXPECT_FALSE(check_connectivity(ctx));
  EXPECT_FALSE(quick.online.load());
}

TEST(CheckConnectivityTest, ProbeFailureIsLoggedAtDebug) {
  log::Capture capture;
  // The line is written at debug level, so the level is lowered for this test and set back to info
  // before the checks.
  log::set_level(spdlog::level::debug);
  ApiHarness h;
  // The address is a local port not in use, so the probe fails while connecting and not on a
  // reply.
  ApiClient closed = testing::make_client("https://127.0.0.1:" + std::to_string(testing::unused_local_port()),
                                          h.service.ca_file().string());
  ApiContext ctx{closed, h.net, *h.app};
  EXPECT_FALSE(check_connectivity(ctx));
  log::set_level(spdlog::level::info);
  EXPECT_TRUE(capture.contains("healthz failed: connect: "));
}

TEST(EnsureOnlineTest, TrustsTheFlagElseProbesOnce) {
  ApiHarness h;
  // Known reachable: no probe at all.
  set_online(h.net, *h.app, true);
  EXPECT_TRUE(ensure_online(h.ctx).ok());
  EXPECT_EQ(h.service.count("/healthz"), 0u);

  // Offline flag, service up: one probe decides.
  set_online(h.net, *h.app, false);
  EXPECT_TRUE(ensure_online(h.ctx).ok());
  EXPECT_EQ(h.service.count("/healthz"), 1u);
  EXPECT_TRUE(h.net.online.load());

  // Offline flag, probe fails: the OFFLINE record.
  set_online(h.net, *h.app, false);
  h.service.script("GET", "/healthz", ScriptedReply::json(503, "{}"));
  auto r = ensure_online(h.ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Network);
  EXPECT_EQ(r.error().code, "OFFLINE");
  EXPECT_EQ(r.error().message, "Нет связи с сервером «Тальмира». Проверьте подключение к интернету.");
  // The count covers the whole test: one probe from the case before and one from this case.
  EXPECT_EQ(h.service.count("/healthz"), 2u);
}

TEST(NetCheckTest, AnswersTheProbeAndAnnouncesIt) {
  ApiHarness h;
  auto r = net_check(h.ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), nlohmann::json({{"online", true}}));
  EXPECT_EQ(h.app->count("net://status"), 1u);
  EXPECT_EQ(h.service.count("/healthz"), 1u);
}

TEST(NetCheckTest, WithoutAcceptedBaseIsOfflineWithoutRequest) {
  log::Capture capture;
  log::set_level(spdlog::level::debug);
  ApiHarness h;
  // The service is running at this address, so an empty request log shows that the client refused
  // the base and not that nobody answered.
  ApiClient refused = ApiClient::create(h.service.base_url(), std::nullopt, "1", {}).value();
  ApiContext ctx{refused, h.net, *h.app};
  auto r = net_check(ctx);
  log::set_level(spdlog::level::info);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), nlohmann::json({{"online", false}}));
  EXPECT_EQ(h.service.requests().size(), 0u);
  EXPECT_FALSE(capture.contains("healthz failed"));
  EXPECT_EQ(h.app->count("net://status"), 1u);  // the first report
}

TEST(AppInfoTest, MembersInOrderFromTheStateAtTheCall) {
  NetState net;
  RecordingApp app;
  ApiClient api = ApiClient::create("http://refused.example", std::nullopt, "0.1.0", {}).value();
  std::string version = "0.1.0";
  std::string os = "Debian GNU/Linux 12 (bookworm) 6.1.0";
  // The last directory name holds two bytes that are not UTF-8. Each appears as one replacement
  // character in the expected text, before the "x".
  std::filesystem::path data = std::string("/home/u/.local/share/ru.talmira.desktop/\xff\xfe" "x");
  std::filesystem::path out = "/home/u/Documents/Тальмира";
  // The ordered type keeps the members in the order given here, which matters because the result
  // is compared as text.
  nlohmann::ordered_json engine = {{"state", "starting"}, {"engine_version", nullptr},
                                   {"message", "Запускаем модуль обработки…"}};
  AppInfoSources sources{version, os, data, out, api, net, engine};

  auto r = app_info(sources);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dump(),
            R"({"app_version":"0.1.0","windows_version":"Debian GNU/Linux 12 (bookworm) 6.1.0",)"
            R"("data_dir":"/home/u/.local/share/ru.talmira.desktop/��x","api_base_url":"http://refused.example",)"
            R"("online":false,"default_output_dir":"/home/u/Documents/Тальмира",)"
            R"("engine":{"state":"starting","engine_version":null,"message":"Запускаем модуль обработки…"}})");

  // The same sources object is used again, so it must refer to the live network state and not hold
  // a copy from its creation.
  set_online(net, app, true);
  EXPECT_EQ(app_info(sources)->at("online"), true);
}

TEST(AppInfoTest, PathTextReplacesBytesThatAreNotUtf8) {
  // The literals are split after \xff because "b" is a hex digit and would extend the escape. A
  // sequence cut short, such as the first two of three bytes, gives one replacement; the three
  // bytes of an encoded surrogate are each replaced.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain/путь", "plain/путь"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xe2\x82", "\xEF\xBF\xBD"},              // cut short: one replacement
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(path_display_text(raw), want);
}

}  // namespace
}  // namespace talmira
