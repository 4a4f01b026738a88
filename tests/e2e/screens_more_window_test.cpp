// The voice note, the assistant, the history and the unconfirmed address in
// the real window, against the real core and the local HTTPS test service
// (see window_program.h). Each scenario runs in a child process of this
// test program; pictures go to E2E_OUT.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "core/run_history.h"
#include "e2e/window_program.h"
#include "fixtures/account_routes.h"
#include "fixtures/test_service.h"
#include "fixtures/upload_routes.h"
#include "support/fake_credential_store.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace e2e;

std::map<std::string, testing::LoggedPart> parts_of(const testing::LoggedRequest& req) {
  std::map<std::string, testing::LoggedPart> out;
  for (const auto& p : req.parts) out[p.name] = p;
  return out;
}

std::uint32_t le32(const std::string& b, std::size_t at) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
}
std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// From the sign-in screen into the program without an account.
void work_without_signing_in(WebKitWebView* view) {
  ASSERT_TRUE(until_page(view, "__t.press('Работать без входа')")) << page_text(view);
  ASSERT_TRUE(until_page(view, "__t.press('Продолжить без входа')")) << page_text(view);
  ASSERT_TRUE(until_page(view, "__t.button('История')")) << page_text(view);
}

// Signs in on the sign-in screen with e-mail and password.
void sign_in(WebKitWebView* view, const std::string& email, const std::string& password) {
  ASSERT_TRUE(until_page(view, "__t.field('[id$=\"-password\"]')")) << page_text(view);
  ASSERT_EQ(page(view, "return __t.type('[id$=\"-email\"]', " + json(email).dump() + ") && __t.type('[id$=\"-password\"]', " +
                           json(password).dump() + ");"),
            json(true));
  ASSERT_TRUE(until_page(view, "__t.press('Войти')"));
  ASSERT_TRUE(until_page(view, "__t.button('История') && !__t.field('[id$=\"-password\"]')")) << page_text(view);
}

// Stamps, by the page's clock, when its recorder was asked to start, when
// it started, when it was asked to stop and when it stopped, into
// window.__recording.
constexpr const char* kStampRecorder = R"JS(
const stamps = (window.__recording = {});
const now = () => performance.now();
const start = MediaRecorder.prototype.start, stop = MediaRecorder.prototype.stop;
MediaRecorder.prototype.start = function (...args) {
  stamps.start_called = now();
  stamps.chunk_bytes = 0;
  this.addEventListener("start", () => { stamps.started = now(); });
  this.addEventListener("dataavailable", (e) => { stamps.chunk_bytes += e.data ? e.data.size : 0; });
  this.addEventListener("stop", () => { stamps.stopped = now(); });
  return start.apply(this, args);
};
// What the page hands the decoder, and how long the decoded sound is.
const decode = AudioContext.prototype.decodeAudioData;
AudioContext.prototype.decodeAudioData = function (data, ...rest) {
  stamps.decode_bytes = data.byteLength;
  return Promise.resolve(decode.call(this, data, ...rest)).then((b) => { stamps.decoded = b.duration; return b; });
};
MediaRecorder.prototype.stop = function (...args) {
  if (stamps.stop_called === undefined) stamps.stop_called = now();
  return stop.apply(this, args);
};
return true;
)JS";

// A voice note through the web view's own microphone path: WebKit's fake
// capture device stands in for the microphone, the core grants it to the
// main window, the page records two seconds, makes the WAV, has it
// transcribed by the service and sends the report with the note alone.
void voice_phase(const fs::path& home) {
  testing::TestService service;
  testing::AccountRoutes routes(service);
  testing::add_upload_routes(service);
  auto store = std::make_shared<testing::FakeCredentialStore>();
  std::vector<PermissionAsked> asked;
  ProgramOptions options;
  options.mock_capture_devices = true;
  options.permission_log = &asked;
  run_program(home, service, store, [&](WebKitWebView* view, GtkWindow*, StateRegistry&) {
    ASSERT_NO_FATAL_FAILURE(work_without_signing_in(view));
    ASSERT_TRUE(until_page(view, "__t.press('Обратная связь')"));
    ASSERT_TRUE(until_page(view, "__t.field('#feedback-message')")) << page_text(view);
    ASSERT_EQ(page(view, "document.querySelector('input[name=feedback-category][value=bug]').click(); return true;"), json(true));
    // When the page's recorder really started and stopped, by the page's clock.
    ASSERT_EQ(page(view, kStampRecorder), json(true));
    ASSERT_TRUE(until_page(view, "__t.press('Записать голосовое сообщение')"));
    ASSERT_TRUE(until_page(view, "__t.text().includes('Идёт запись')", 60s)) << page_text(view);
    // The microphone came through the core's grant to the main window.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].label, "main");
    EXPECT_EQ(asked[0].kind, platform::PermissionKind::Microphone);
    EXPECT_FALSE(asked[0].refused);
    // Sending waits for the recording to end.
    EXPECT_EQ(page(view, "return __t.button('Отправить').disabled;"), json(true));
    // Two seconds or more on the recording's clock: the page shows each
    // second for a second, and on a busy machine a look at it can come
    // later than that and never see 0:02 itself.
    ASSERT_TRUE(until_page(view,
                           "(() => { const m = /Идёт запись (\\d+):(\\d\\d)/.exec(__t.text());"
                           " return !!m && Number(m[1]) * 60 + Number(m[2]) >= 2; })()",
                           60s))
        << page_text(view);
    save_view(view, "voice-recording.png");
    ASSERT_TRUE(until_page(view, "__t.press('Остановить')"));

    // The note is played back from the WAV and its transcript can be edited.
    ASSERT_TRUE(until_page(view, "__t.field('#feedback-transcript')", 60s)) << page_text(view);
    EXPECT_EQ(page(view, "return document.querySelector('#feedback-transcript').value;"), json(testing::kTranscript));
    EXPECT_EQ(page(view, "const a = document.querySelector('audio[aria-label=\"Прослушать голосовое сообщение\"]');"
                         " return !!a && a.src.startsWith('blob:');"),
              json(true));
    save_view(view, "voice-recorded.png");

    auto speech = service.requests_to("/v1/speech/transcribe");
    ASSERT_EQ(speech.size(), 1u);
    auto sp = parts_of(speech[0]);
    ASSERT_TRUE(sp.count("audio"));
    const std::string wav = sp["audio"].content;
    EXPECT_EQ(sp["audio"].content_type, "audio/wav");
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(wav, 4), wav.size() - 8);
    EXPECT_EQ(le16(wav, 20), 1);       // PCM
    EXPECT_EQ(le16(wav, 22), 1);       // mono
    EXPECT_EQ(le32(wav, 24), 16000u);  // 16 kHz
    EXPECT_EQ(le32(wav, 28), 32000u);
    EXPECT_EQ(le16(wav, 34), 16);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(le32(wav, 40), wav.size() - 44);
    // Everything the recorder gave: every chunk goes to the decoder and all
    // of the decoded sound into the WAV. As long as the recorder ran: at
    // most from the call that started it to its end, give or take the
    // encoder's last frame; at least the span from its start to the press
    // of the stop button less one of the recorder's fragments (about a
    // second of sound each): the web view's recorder now and then hands
    // over its last fragment empty.
    const double seconds = static_cast<double>(le32(wav, 40)) / 32000.0;
    const json span = page(view, "return window.__recording;");
    ASSERT_TRUE(span.is_object() && span.contains("started") && span.contains("stopped") &&
                span.contains("stop_called") && span.contains("decoded") && span.contains("decode_bytes"))
        << span.dump();
    EXPECT_EQ(span["decode_bytes"], span["chunk_bytes"]) << span.dump();
    EXPECT_NEAR(seconds, span["decoded"].get<double>(), 0.02) << span.dump();
    const double shortest = (span["stop_called"].get<double>() - span["started"].get<double>()) / 1000.0;
    const double longest = (span["stopped"].get<double>() - span["start_called"].get<double>()) / 1000.0;
    std::printf("voice note: %.3f s of sound, the recorder ran %.3f to %.3f s\n", seconds, shortest, longest);
    // It showed 0:02 or more before the stop; the page counts from its call to start
    // the recorder, which on a busy machine can come seconds before the
    // recorder says it started.
    EXPECT_GE((span["stop_called"].get<double>() - span["start_called"].get<double>()) / 1000.0, 2.0) << span.dump();
    EXPECT_GE(seconds, shortest - 1.1) << span.dump();
    EXPECT_LE(seconds, longest + 0.25) << span.dump();
    // The fake microphone's tone made it into the samples: not silence.
    int peak = 0;
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2)
      peak = std::max(peak, std::abs(static_cast<int>(static_cast<std::int16_t>(le16(wav, i)))));
    EXPECT_GT(peak, 1000);
    if (const char* out = std::getenv("E2E_OUT")) testing::write_file(fs::path(out) / "voice-note.wav", wav);

    // A report with only the voice note: the message is empty.
    ASSERT_TRUE(until_page(view, "__t.press('Отправить')"));
    ASSERT_TRUE(until_page(view, "__t.text().includes('Номер обращения')", 60s)) << page_text(view);
    auto sent = service.requests_to("/v1/feedback");
    ASSERT_EQ(sent.size(), 1u);
    auto fp = parts_of(sent[0]);
    EXPECT_EQ(fp["message"].content, "");
    EXPECT_EQ(fp["transcript"].content, testing::kTranscript);
    ASSERT_TRUE(fp.count("audio"));
    EXPECT_EQ(fp["audio"].content, wav);
  }, options);
}

// The same microphone refused (as the system does when the user forbids
// it): the page says so in Russian, nothing is sent, the form stays usable.
void voice_refused_phase(const fs::path& home) {
  testing::TestService service;
  testing::AccountRoutes routes(service);
  testing::add_upload_routes(service);
  auto store = std::make_shared<testing::FakeCredentialStore>();
  std::vector<PermissionAsked> asked;
  ProgramOptions options;
  options.mock_capture_devices = true;
  options.refuse_every_permission = true;
  options.permission_log = &asked;
  run_program(home, service, store, [&](WebKitWebView* view, GtkWindow*, StateRegistry&) {
    ASSERT_NO_FATAL_FAILURE(work_without_signing_in(view));
    ASSERT_TRUE(until_page(view, "__t.press('Обратная связь')"));
    ASSERT_TRUE(until_page(view, "__t.press('Записать голосовое сообщение')")) << page_text(view);
    ASSERT_TRUE(until_page(view, "__t.text().includes('Нет доступа к микрофону.')", 60s)) << page_text(view);
    EXPECT_TRUE(until_page(view, "__t.button('Записать голосовое сообщение')"));
    save_view(view, "voice-refused.png");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, platform::PermissionKind::Microphone);
    EXPECT_EQ(service.count("/v1/speech/transcribe"), 0u);
  }, options);
}

// The support chat for a signed-in user with a confirmed address: each
// question sends the whole conversation, the answers are shown, and the
// conversation handed to feedback goes with the report.
void assistant_phase(const fs::path& home) {
  testing::TestService service;
  testing::AccountRoutes routes(service);
  testing::add_upload_routes(service);
  service.tokens().add_account({"vera@clinic.ru", "верный-пароль-1",
                                R"({"id":"v1","email":"vera@clinic.ru","full_name":"Вера","email_verified":true})",
                                R"({"id":"7","name":"Клиника «Улыбка»"})"});
  auto store = std::make_shared<testing::FakeCredentialStore>();
  const std::string reply = "Загрузите выгрузку из 1С на первом шаге.";
  const std::string first = "Куда сохраняются файлы?";
  const std::string second = "А если папки нет?";
  run_program(home, service, store, [&](WebKitWebView* view, GtkWindow*, StateRegistry&) {
    ASSERT_NO_FATAL_FAILURE(sign_in(view, "vera@clinic.ru", "верный-пароль-1"));
    ASSERT_TRUE(until_page(view, "__t.press('Помощник')"));
    const std::string input = "__t.field('#assistant-panel textarea')";
    ASSERT_TRUE(until_page(view, input + " && !" + input + ".disabled && " + input + ".placeholder === 'Ваш вопрос'"))
        << page_text(view);
    save_view(view, "assistant-open.png");

    // A suggestion is sent at once; the second question is typed.
    ASSERT_TRUE(until_page(view, "__t.press(" + json(first).dump() + ")"));
    ASSERT_TRUE(until_page(view, "__t.text().split(" + json(reply).dump() + ").length === 2", 60s)) << page_text(view);
    ASSERT_EQ(page(view, "return __t.type('#assistant-panel textarea', " + json("  " + second + "  ").dump() + ");"),
              json(true));
    ASSERT_TRUE(until_page(view, "__t.press('Отправить вопрос')"));
    ASSERT_TRUE(until_page(view, "__t.text().split(" + json(reply).dump() + ").length === 3", 60s)) << page_text(view);
    EXPECT_EQ(page(view, "return " + input + ".value;"), json(""));
    save_view(view, "assistant-answered.png");

    auto chats = service.requests_to("/v1/support/chat");
    ASSERT_EQ(chats.size(), 2u);
    for (const auto& c : chats) {
      ASSERT_TRUE(c.bearer().has_value());
      EXPECT_TRUE(service.tokens().access_valid(*c.bearer()));
    }
    json one = json::parse(chats[0].body, nullptr, false);
    json two = json::parse(chats[1].body, nullptr, false);
    EXPECT_EQ(one["messages"], json::parse(R"([{"role":"user","content":)" + json(first).dump() + "}]")) << chats[0].body;
    EXPECT_EQ(two["messages"], json::array({{{"role", "user"}, {"content", first}},
                                            {{"role", "assistant"}, {"content", reply}},
                                            {{"role", "user"}, {"content", second}}}))
        << chats[1].body;
    EXPECT_EQ(two["context"]["screen"], "run:home") << chats[1].body;
    EXPECT_TRUE(two["context"]["app_version"].is_string() && !two["context"]["app_version"].get<std::string>().empty())
        << chats[1].body;

    // Handed to feedback: the dialog counts the messages and sends them.
    ASSERT_TRUE(until_page(view, "__t.press('Передать разработчику')"));
    ASSERT_TRUE(until_page(view, "__t.text().replace(/\\u00a0/g, ' ').includes('Переписка с помощником: 4 сообщения')")) << page_text(view);
    EXPECT_EQ(page(view, "return document.querySelector('input[name=feedback-category][value=other]').checked;"), json(true));
    EXPECT_EQ(page(view, "return __t.visible(document.querySelector('#assistant-panel'));"), json(false));
    ASSERT_EQ(page(view, "return __t.type('#feedback-message', 'Помощник не знает про папки');"), json(true));
    save_view(view, "assistant-handed-over.png");
    ASSERT_TRUE(until_page(view, "__t.press('Отправить')"));
    ASSERT_TRUE(until_page(view, "__t.text().includes('Номер обращения')", 60s)) << page_text(view);
    auto sent = service.requests_to("/v1/feedback");
    ASSERT_EQ(sent.size(), 1u);
    auto fp = parts_of(sent[0]);
    json conversation = json::parse(fp["support_conversation_json"].content, nullptr, false);
    EXPECT_EQ(conversation, json::array({{{"role", "user"}, {"content", first}},
                                         {{"role", "assistant"}, {"content", reply}},
                                         {{"role", "user"}, {"content", second}},
                                         {{"role", "assistant"}, {"content", reply}}}))
        << fp["support_conversation_json"].content;
    EXPECT_EQ(fp["category"].content, "other");
  });
}

// A signed-in user whose address is unconfirmed: the code dialog opens
// after the sign-in, the banner reminds once it is put off, and the code
// typed in the dialog confirms the address, after which the banner goes.
void verify_phase(const fs::path& home) {
  testing::TestService service;
  testing::AccountRoutes routes(service);
  routes.set_code("nina@clinic.ru", "305117");
  service.tokens().add_account({"nina@clinic.ru", "пароль-нины-2",
                                R"({"id":"n1","email":"nina@clinic.ru","full_name":"Нина","email_verified":false})",
                                R"({"id":"8","name":"Стоматология «Дента»"})"});
  auto store = std::make_shared<testing::FakeCredentialStore>();
  const std::string banner =
      "[...document.querySelectorAll('[role=status]')].find((e) => __t.visible(e) && "
      "e.textContent.includes('Подтвердите e-mail, чтобы включить подсказки ИИ'))";
  const std::string dialog = "[...document.querySelectorAll('dialog[open]')].find((d) => d.textContent.includes('Подтвердить позже'))";
  run_program(home, service, store, [&](WebKitWebView* view, GtkWindow*, StateRegistry&) {
    ASSERT_NO_FATAL_FAILURE(sign_in(view, "nina@clinic.ru", "пароль-нины-2"));
    ASSERT_TRUE(until_page(view, dialog)) << page_text(view);
    save_view(view, "verify-dialog-after-sign-in.png");
    ASSERT_TRUE(until_page(view, "__t.press('Подтвердить позже')"));
    ASSERT_TRUE(until_page(view, "!(" + dialog + ") && " + banner)) << page_text(view);
    // The assistant waits for the confirmation too.
    ASSERT_TRUE(until_page(view, "__t.press('Помощник')"));
    ASSERT_TRUE(until_page(view, "__t.text().includes('Помощник включится после подтверждения e-mail.')")) << page_text(view);
    save_view(view, "verify-banner.png");

    ASSERT_EQ(page(view, "(" + banner + ").querySelector('button').click(); return true;"), json(true));
    ASSERT_TRUE(until_page(view, dialog + " && __t.field('input[autocomplete=\"one-time-code\"]')")) << page_text(view);
    EXPECT_EQ(page(view, "return __t.text().includes('nina@clinic.ru');"), json(true));
    ASSERT_EQ(page(view, "return __t.type('input[autocomplete=\"one-time-code\"]', '305-117');"), json(true));
    save_view(view, "verify-dialog-code.png");
    ASSERT_TRUE(until_page(view, "__t.press('Подтвердить')"));
    ASSERT_TRUE(until_page(view, "!(" + banner + ") && !(" + dialog + ") && __t.text().includes('E-mail подтверждён.')"))
        << page_text(view);
    ASSERT_TRUE(until_page(view, "__t.field('#assistant-panel textarea') && "
                                 "__t.field('#assistant-panel textarea').placeholder === 'Ваш вопрос'"))
        << page_text(view);
    save_view(view, "verify-done.png");

    // The code went alone, under the user's token; the status was read afresh.
    auto verify = service.requests_to("/v1/auth/verify-email");
    ASSERT_EQ(verify.size(), 1u);
    EXPECT_EQ(json::parse(verify[0].body, nullptr, false), json({{"code", "305117"}})) << verify[0].body;
    ASSERT_TRUE(verify[0].bearer().has_value());
    EXPECT_TRUE(service.tokens().access_valid(*verify[0].bearer()));
    json status = invoke(view, "auth_status", json::object());
    EXPECT_EQ(status["ok"]["user"]["email_verified"], true) << status.dump();
  });
}

// The desktop of the test inside HOME: a spreadsheet program and a file
// manager as the default applications, each recording what it was asked to
// open into `log`.
void record_openings(const fs::path& home, const fs::path& log) {
  fs::path script = home / "record.sh";
  testing::write_file(script, "#!/bin/sh\nkind=\"$1\"; shift\nfor a in \"$@\"; do printf '%s %s\\n' \"$kind\" \"$a\"; done >> '" +
                                  log.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  fs::path apps = home / "data" / "applications";
  fs::create_directories(apps);
  auto entry = [&](const std::string& id, const std::string& kind, const std::string& types) {
    testing::write_file(apps / (id + ".desktop"), "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" +
                                                      script.string() + " " + kind + " %f\nMimeType=" + types +
                                                      "\nNoDisplay=true\n");
  };
  entry("talmira-test-sheet", "sheet", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet;");
  entry("talmira-test-files", "folder", "inode/directory;");
  fs::create_directories(home / "config");
  testing::write_file(home / "config" / "mimeapps.list",
                      "[Default Applications]\n"
                      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet=talmira-test-sheet.desktop\n"
                      "inode/directory=talmira-test-files.desktop\n");
}

// Past runs as the core keeps them: "history.json" in the data folder,
// newest first, each run's folder with its report; the middle run's folder
// was moved away since. The screen lists them in that order and opens a
// folder and a report through the core; the moved one gets the core's text.
void history_phase(const fs::path& home) {
  testing::TestService service;
  testing::AccountRoutes routes(service);
  auto store = std::make_shared<testing::FakeCredentialStore>();
  const fs::path log = home / "opened.log";
  record_openings(home, log);
  const fs::path results = home / "Документы" / "Пересчёты";
  auto run = [&](const std::string& id, const std::string& at, const std::string& folder, std::uint64_t materials,
                 bool keep) {
    HistoryEntry e;
    e.id = id;
    e.created_at = at;
    e.output_dir = (results / folder).string();
    e.report_path = (results / folder / "Отчёт.xlsx").string();
    e.threshold_pct = 5.0;
    e.stats.materials_changed = materials;
    e.stats.sets_recalculated = materials * 2;
    e.stats.techcards_affected = materials * 3;
    e.files.push_back({(home / "Выгрузка.xlsx").string(), (results / folder / "Выгрузка.xlsx").string()});
    if (keep) {
      fs::create_directories(e.output_dir);
      testing::write_file(e.report_path, "report");
    }
    return e;
  };
  std::vector<HistoryEntry> entries = {
      run("r3", "2026-12-14T08:05:00Z", "Пересчёт 14.12.2026", 12, true),
      run("r2", "2026-11-20T14:40:00Z", "Пересчёт 20.11.2026", 4, false),
      run("r1", "2026-11-02T09:15:00Z", "Пересчёт 02.11.2026", 1, true),
  };
  auto text = history_file_text(entries);
  ASSERT_TRUE(text.ok());
  fs::create_directories(data_dir_of(home));
  testing::write_file(data_dir_of(home) / std::string(kHistoryFile), *text);

  auto opened = [&] { return fs::exists(log) ? testing::read_file(log) : std::string(); };
  run_program(home, service, store, [&](WebKitWebView* view, GtkWindow*, StateRegistry&) {
    ASSERT_NO_FATAL_FAILURE(work_without_signing_in(view));
    ASSERT_TRUE(until_page(view, "__t.press('История')"));
    ASSERT_TRUE(until_page(view, "document.querySelectorAll('tbody tr').length === 3")) << page_text(view);
    json rows = page(view, "return [...document.querySelectorAll('tbody tr')].map((tr) => "
                           "[...tr.querySelectorAll('td')].slice(0, 4).map((td) => td.innerText.trim()));");
    ASSERT_EQ(rows.size(), 3u) << rows.dump();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_NE(rows[i][0].get<std::string>().find(entries[i].output_dir), std::string::npos) << rows.dump();
      EXPECT_EQ(rows[i][1], std::to_string(entries[i].stats.materials_changed)) << rows.dump();
      EXPECT_EQ(rows[i][3], std::to_string(entries[i].stats.techcards_affected)) << rows.dump();
    }
    EXPECT_NE(rows[0][0].get<std::string>().find("2026"), std::string::npos) << rows.dump();
    save_view(view, "history.png");

    auto press_in_row = [&](int row, const std::string& label) {
      // Joined by fmt: GCC 12 at -O3 takes operator+ on these temporaries
      // for a copy past a short string's buffer (a false warning).
      return page(view, fmt::format("const b = [...document.querySelectorAll('tbody tr')[{}].querySelectorAll('button')]"
                                    ".find((b) => b.textContent.trim() === {}); if (!b) return false; b.click(); "
                                    "return true;",
                                    row, json(label).dump()));
    };
    ASSERT_EQ(press_in_row(0, "Открыть папку"), json(true));
    ASSERT_TRUE(pump_until([&] { return opened().find("folder " + entries[0].output_dir + "\n") != std::string::npos; }))
        << opened();
    ASSERT_EQ(press_in_row(2, "Отчёт"), json(true));
    ASSERT_TRUE(pump_until([&] { return opened().find("sheet " + entries[2].report_path + "\n") != std::string::npos; }))
        << opened();

    // The run whose folder was moved away: the core's message, nothing opened.
    ASSERT_EQ(press_in_row(1, "Открыть папку"), json(true));
    ASSERT_TRUE(until_page(view, "__t.text().includes('Файл или папка не найдены. Возможно, они были перемещены или удалены.')"))
        << page_text(view);
    ASSERT_EQ(press_in_row(1, "Отчёт"), json(true));
    ASSERT_TRUE(until_page(view, "__t.text().split('Файл или папка не найдены.').length === 3")) << page_text(view);
    save_view(view, "history-moved.png");
    EXPECT_EQ(opened(), "folder " + entries[0].output_dir + "\nsheet " + entries[2].report_path + "\n");
  });
}

TEST(MoreScreensPhase, Run) {
  const char* home = std::getenv("SCREENS_HOME");
  const char* phase = std::getenv("SCREENS_PHASE");
  if (home == nullptr || phase == nullptr) GTEST_SKIP() << "run by the ScreensWindow tests";
  const std::string p = phase;
  if (p == "voice") voice_phase(home);
  else if (p == "voice-refused") voice_refused_phase(home);
  else if (p == "assistant") assistant_phase(home);
  else if (p == "verify") verify_phase(home);
  else if (p == "history") history_phase(home);
  else FAIL() << "unknown phase " << p;
}

int run_child(const fs::path& home, const std::string& phase) {
  return e2e::run_child(home, phase, "MoreScreensPhase.*");
}

TEST(ScreensWindow, VoiceNoteRecordedTranscribedAndSent) {
  testing::TempDir home;
  EXPECT_EQ(run_child(home.path(), "voice"), 0);
}

TEST(ScreensWindow, RefusedMicrophoneShownOnThePage) {
  testing::TempDir home;
  EXPECT_EQ(run_child(home.path(), "voice-refused"), 0);
}

TEST(ScreensWindow, AssistantSendsTheWholeConversation) {
  testing::TempDir home;
  EXPECT_EQ(run_child(home.path(), "assistant"), 0);
}

TEST(ScreensWindow, UnconfirmedAddressBannerAndDialog) {
  testing::TempDir home;
  EXPECT_EQ(run_child(home.path(), "verify"), 0);
}

TEST(ScreensWindow, HistoryOpensFoldersAndReportsThroughTheCore) {
  testing::TempDir home;
  EXPECT_EQ(run_child(home.path(), "history"), 0);
}

}  // namespace
}  // namespace talmira
