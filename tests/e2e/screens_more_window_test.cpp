// The voice note, the assistant, the history and the unconfirmed address in
// the real window, against the real core and the local HTTPS test service
// (see window_program.h). Each scenario runs in a child process of this
// test program; pictures go to E2E_OUT.
#include <gtest/gtest.h>

#include <cstdint>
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

// A voice note through the web view's own microphone path: WebKit's fake
// capture device stands in for the microphone, the core grants it to the
// main window, the page records two seconds, makes the WAV, has it
// transcribed by the service and sends the report with the note alone.
void voice_phase(const fs::path& home) {
  testing::TestService service;
  testing::AccountRoutes routes(service);
  testing::add_upload_routes(service);
  auto store = std::make_shared<testing::FakeCredentialStore>();
  ProgramOptions options;
  options.mock_capture_devices = true;
  run_program(home, service, store, [&](WebKitWebView* view, GtkWindow*, StateRegistry&) {
    work_without_signing_in(view);
    ASSERT_TRUE(until_page(view, "__t.press('Обратная связь')"));
    ASSERT_TRUE(until_page(view, "__t.field('#feedback-message')")) << page_text(view);
    ASSERT_EQ(page(view, "document.querySelector('input[name=feedback-category][value=bug]').click(); return true;"), json(true));
    ASSERT_TRUE(until_page(view, "__t.press('Записать голосовое сообщение')"));
    ASSERT_TRUE(until_page(view, "__t.text().includes('Идёт запись')", 20s)) << page_text(view);
    // Sending waits for the recording to end.
    EXPECT_EQ(page(view, "return __t.button('Отправить').disabled;"), json(true));
    ASSERT_TRUE(until_page(view, "__t.text().includes('Идёт запись 0:02')", 20s)) << page_text(view);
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
    const double seconds = static_cast<double>(le32(wav, 40)) / 32000.0;
    EXPECT_GE(seconds, 1.8) << wav.size();
    EXPECT_LE(seconds, 3.5) << wav.size();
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

TEST(MoreScreensPhase, Run) {
  const char* home = std::getenv("SCREENS_HOME");
  const char* phase = std::getenv("SCREENS_PHASE");
  if (home == nullptr || phase == nullptr) GTEST_SKIP() << "run by the ScreensWindow tests";
  const std::string p = phase;
  if (p == "voice") voice_phase(home);
  else FAIL() << "unknown phase " << p;
}

int run_child(const fs::path& home, const std::string& phase) {
  return e2e::run_child(home, phase, "MoreScreensPhase.*");
}

TEST(ScreensWindow, VoiceNoteRecordedTranscribedAndSent) {
  testing::TempDir home;
  EXPECT_EQ(run_child(home.path(), "voice"), 0);
}

}  // namespace
}  // namespace talmira
