// Feedback reports and speech transcription against the local HTTPS test
// service: the checks in their order, the files read from disk, and the
// multipart upload as the service's own parser read it off the wire.
#include "service/feedback.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "support/base64_reference.h"

#include "app/dispatch.h"
#include "fixtures/upload_routes.h"
#include "service/session_harness.h"
#include "service/speech.h"
#include "service/upload_decode.h"
#include "support/shell_state.h"

namespace talmira {
namespace {

using nlohmann::json;
using testing::LoggedPart;
using testing::LoggedRequest;
using testing::ScriptedReply;

std::string encode(std::string_view bytes) { return testing::base64_reference(bytes); }

// Only the two markers are real; bytes 4 to 7, where a WAV header keeps its size, stay filler, so
// no caller may expect a playable recording. A size below 8 makes the second replace throw
// std::out_of_range.
std::string wav(std::size_t size = 64) {
  std::string b(size, '\x07');
  b.replace(0, 4, "RIFF");
  b.replace(8, 4, "WAVE");
  return b;
}

// Only the eight-byte signature is real and the rest is filler without any PNG chunks. The tests
// therefore pass only while the screenshot check does not parse what follows the signature.
std::string png(std::size_t size = 40) {
  std::string b(size, '\x05');
  b.replace(0, 8, std::string_view("\x89PNG\r\n\x1a\n", 8));
  return b;
}

// Here n counts units, not bytes: repeat("ж", 20'000) is 20,000 characters but 40,000 bytes of
// UTF-8. That difference lets the limit tests tell a character count from a byte count.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Expected when a report has neither message, transcript nor voice note left after trimming. A
// screenshot or attached files do not count as content.
const std::string kContentMessage = "Опишите вопрос или проблему текстом либо запишите голосовое сообщение.";

// Each test builds its own harness, so the temp folder, the path grants and the service's request
// log start fresh. Within one test they are shared by successive submits, and request counts add
// up unless the log is cleared.
struct FeedbackHarness : testing::SessionHarness {
  testing::TempDir files;
  PathGrants grants;

  FeedbackHarness() { testing::add_upload_routes(service); }

  // A file in the temp folder, granted as an attachment.
  std::string attach(const std::string& name, const std::string& bytes) {
    // The same string is written, granted and returned, so a path put into a payload matches its
    // grant exactly.
    auto p = (files.path() / name).string();
    testing::write_file(p, bytes);
    grant_path(grants, PathKind::Attachment, p);
    return p;
  }

  // Takes the route a real payload takes: the reader first, then feedback_submit with this
  // harness's session and grants. Cases for the checks must therefore have well-formed fields.
  Result<nlohmann::ordered_json> submit(json payload) {
    auto fields = read_feedback_payload("feedback_submit", std::move(payload));
    if (!fields.ok()) {
      // A refusal by the reader is recorded as a test failure, so it cannot pass for the check a
      // case expects. ASSERT macros need a void function, hence ADD_FAILURE and an empty error to
      // return.
      ADD_FAILURE() << fields.error().text;
      return AppError{};
    }
    return feedback_submit(sctx, grants, std::move(fields).value());
  }
};

// The smallest report the tests send, which passes every check. Tests overwrite or erase single
// keys, so a refusal can be traced to the key they changed.
json minimal() { return json{{"client_feedback_id", "fb-1"}, {"category", "bug"}, {"message", "Не считается"}}; }

// The part as the service read it: name, file name, content type, content.
std::tuple<std::string, std::string, std::string, std::string> view(const LoggedPart& p) {
  return {p.name, p.file_name, p.content_type, p.content};
}

// Takes everything after the first equals sign, which is the one after "boundary" once the prefix
// check holds. With no header, find gives npos, npos + 1 wraps to 0 and the result is an empty
// string rather than an exception.
std::string boundary(const LoggedRequest& r) {
  auto ct = r.header("content-type").value_or("");
  EXPECT_EQ(ct.rfind("multipart/form-data; boundary=", 0), 0u) << ct;
  return ct.substr(ct.find('=') + 1);
}

// --- the payload reader ---------------------------------------------------------

TEST(FeedbackPayloadTest, ReadsKnownKeysAndRefusesWrongShapes) {
  // Null stands for absent in the optional fields, and unknown keys are ignored. "Category"
  // holding 5 shows that keys match by exact case: taken for the category, the number would have
  // been refused.
  auto full = read_feedback_payload(
      "feedback_submit",
      json{{"client_feedback_id", "id"}, {"category", "howto"}, {"transcript", nullptr}, {"context_json", "{}"},
           {"support_conversation_json", nullptr}, {"screenshot_png_base64", "x"}, {"audio_wav_base64", "y"},
           {"attachment_paths", {"/a", "/b"}}, {"Category", 5}, {"extra", {1, 2}}});
  ASSERT_TRUE(full.ok()) << full.error().text;
  EXPECT_EQ(full->category, "howto");
  EXPECT_EQ(full->message, "");  // absent: the empty text
  EXPECT_FALSE(full->transcript);
  EXPECT_EQ(full->context_json, "{}");
  EXPECT_EQ(full->attachment_paths, (std::vector<std::string>{"/a", "/b"}));

  struct Case {
    json payload;
    const char* names;  // a fragment of the refusal
  };
  json no_category = minimal();
  no_category.erase("category");
  auto with = [](const char* key, json v) {
    json p = minimal();
    p[key] = std::move(v);
    return p;
  };
  // The text fields differ in what they forgive: an absent message is fine but a null one is
  // refused, while a null transcript is accepted. One element of the wrong type refuses the whole
  // path list, and a payload that is no object is refused by the name of the struct.
  const Case refused[] = {
      {no_category, "missing field `category`"},
      {with("category", nullptr), "field `category`"},
      {with("client_feedback_id", 7), "field `client_feedback_id`"},
      {with("message", nullptr), "field `message`"},
      {with("transcript", 1), "field `transcript`"},
      {with("attachment_paths", nullptr), "field `attachment_paths`"},
      {with("attachment_paths", json{"/a", 2}), "field `attachment_paths`"},
      {json("text"), "struct FeedbackPayload"},
  };
  for (const auto& c : refused) {
    auto r = read_feedback_payload("feedback_submit", c.payload);
    ASSERT_FALSE(r.ok()) << c.payload.dump();
    EXPECT_NE(r.error().text.find(c.names), std::string::npos) << r.error().text;
    EXPECT_NE(r.error().text.find("invalid arguments for command feedback_submit"), std::string::npos);
  }
}

// Runs the two commands through the dispatcher to show the two shapes of failure a caller must
// tell apart: a plain string when the payload cannot be read, and an object with code, kind and
// message when a check fails.
TEST(FeedbackPayloadTest, DispatchedCommandsAnswerThroughTheirBodies) {
  testing::TempDir tmp;
  auto state = testing::make_shell_state(tmp / "data");
  // A refused payload is the shell's text; a failed check is an error record.
  Reply refused = run_command("feedback_submit", json{{"payload", {{"client_feedback_id", "a"}}}}, *state);
  EXPECT_FALSE(refused.ok);
  ASSERT_TRUE(refused.value.is_string());
  EXPECT_NE(refused.value.get<std::string>().find("category"), std::string::npos);
  Reply bad_id = run_command("feedback_submit", json{{"payload", {{"client_feedback_id", ""}, {"category", "bug"}}}},
                             *state);
  EXPECT_EQ(bad_id.value["message"], "Некорректный идентификатор обращения.");
  Reply speech = run_command("speech_transcribe", json{{"audio_base64", "QQ=="}}, *state);
  EXPECT_EQ(speech.value["code"], "INVALID_INPUT");
  EXPECT_EQ(speech.value["kind"], "validation");
}

// --- the checks, in order ------------------------------------------------------

TEST(FeedbackSubmitTest, ChecksInOrderAndNothingSentOnFailure) {
  // One harness serves the whole table, including its accepted cases, which is why the loop clears
  // the log before each submit.
  FeedbackHarness h;
  const std::string granted = h.attach("a.txt", "abc");
  // Starts from a payload that passes, so a case without its own message still has content. Cases
  // about missing content have to blank the message explicitly.
  auto with = [](std::initializer_list<std::pair<const char*, json>> fields) {
    json p = minimal();
    for (const auto& [k, v] : fields) p[k] = v;
    return p;
  };
  // An empty message means that the text is not compared, as in the case of the path that was not
  // granted, where the code alone is checked.
  struct Case {
    const char* what;
    json payload;
    std::string code;  // empty: accepted
    std::string message;
  };
  // Trimming comes before counting: two spaces, 20,000 letters and a line break make 20,003
  // characters and still pass.
  const std::string long_name = "Сообщение слишком длинное (не более 20000 символов).";
  // A transcript that is blank after trimming counts as absent and is never measured, so 20,001
  // spaces pass where 20,001 letters are refused.
  const std::string long_transcript = "Расшифровка слишком длинное (не более 20000 символов).";
  // An id may have 1 to 64 characters. The hyphen in "fb-1" is accepted, while a full stop and
  // Cyrillic letters are not.
  const std::string bad_id = "Некорректный идентификатор обращения.";
  // The category is matched exactly, without trimming or folding case, so both "Bug" and " bug"
  // are refused.
  const std::string bad_category = "Выберите тип обращения.";
  // Shared by context_json and support_conversation_json. Any single JSON value will do, even a
  // string, up to 524,288 bytes: a quote, 524,286 letters and a quote pass, one letter more fails.
  // The cases with a NUL byte give std::string an explicit length, as the literal would otherwise
  // end at the NUL and the text would be valid.
  const std::string bad_json = "Некорректные технические данные обращения.";
  // With a good signature the length decides: 32 bytes are refused and 33 accepted, with or
  // without the data URL prefix.
  const std::string bad_png = "Снимок экрана повреждён. Сделайте снимок ещё раз.";
  // Together the cases fix this order: id, category, message, transcript, the two JSON texts,
  // voice, screenshot, content, number of files, path grants. Moving a check changes which error a
  // report with two faults gets. The order between the two JSON texts is not tested, since both
  // give the same message.
  const Case cases[] = {
      {"id of 64", with({{"client_feedback_id", std::string(64, 'a')}}), "", ""},
      {"id of 65", with({{"client_feedback_id", std::string(65, 'a')}}), "INVALID_INPUT", bad_id},
      {"empty id", with({{"client_feedback_id", ""}}), "INVALID_INPUT", bad_id},
      {"id with a full stop", with({{"client_feedback_id", "fb.1"}}), "INVALID_INPUT", bad_id},
      {"Cyrillic id", with({{"client_feedback_id", "фб"}}), "INVALID_INPUT", bad_id},
      {"id checked before category", with({{"client_feedback_id", ""}, {"category", "Bug"}}), "INVALID_INPUT", bad_id},
      {"capital category", with({{"category", "Bug"}}), "INVALID_INPUT", bad_category},
      {"category after a space", with({{"category", " bug"}}), "INVALID_INPUT", bad_category},
      {"other categories", with({{"category", "improvement"}}), "", ""},
      {"20000 Cyrillic", with({{"message", repeat("ж", 20'000)}}), "", ""},
      {"20001 Cyrillic", with({{"message", repeat("ж", 20'001)}}), "INVALID_INPUT", long_name},
      {"20000 after trimming", with({{"message", "  " + repeat("ж", 20'000) + "\n"}}), "", ""},
      {"long transcript", with({{"transcript", repeat("ж", 20'001)}}), "INVALID_INPUT", long_transcript},
      {"blank transcript is absent", with({{"message", ""}, {"transcript", " \t\u00a0"}}), "INVALID_INPUT",
       kContentMessage},
      {"transcript alone", with({{"message", ""}, {"transcript", "есть"}}), "", ""},
      {"context {}", with({{"context_json", "{}"}}), "", ""},
      {"context []", with({{"context_json", " [] "}}), "", ""},
      {"context string", with({{"context_json", "\"строка\""}}), "", ""},
      {"unclosed brace", with({{"context_json", "{"}}), "INVALID_INPUT", bad_json},
      {"trailing text", with({{"support_conversation_json", "{} x"}}), "INVALID_INPUT", bad_json},
      {"byte order mark before the value", with({{"context_json", "\uFEFF{}"}}), "INVALID_INPUT", bad_json},
      {"NUL byte after the value", with({{"context_json", std::string("{}\0<html>", 9)}}), "INVALID_INPUT", bad_json},
      {"NUL byte alone", with({{"support_conversation_json", std::string("[]\0", 3)}}), "INVALID_INPUT", bad_json},
      {"context of 524288", with({{"context_json", std::string("\"").append(524'286, 'a').append("\"")}}), "", ""},
      {"context of 524289", with({{"context_json", std::string("\"").append(524'287, 'a').append("\"")}}),
       "INVALID_INPUT", bad_json},
      {"bad voice data", with({{"audio_wav_base64", "QR=="}}), "INVALID_INPUT", "Некорректные данные файла."},
      {"screenshot of 32", with({{"screenshot_png_base64", encode(png(32))}}), "INVALID_INPUT", bad_png},
      {"screenshot of 33", with({{"screenshot_png_base64", "data:image/png;base64," + encode(png(33))}}), "", ""},
      {"blank message with a screenshot and files",
       with({{"message", "   "}, {"screenshot_png_base64", encode(png())}, {"attachment_paths", {granted}}}),
       "INVALID_INPUT", kContentMessage},
      {"voice note, empty message", with({{"message", ""}, {"audio_wav_base64", encode(wav())}}), "", ""},
      {"six paths, first not granted", with({{"attachment_paths", {"/nope", granted, granted, granted, granted, granted}}}),
       "TOO_MANY_FILES", "Можно приложить не более 5 файлов."},
      // Two faults at once: the earlier check answers.
      {"category before message", with({{"category", "Bug"}, {"message", repeat("ж", 20'001)}}), "INVALID_INPUT",
       bad_category},
      {"message before transcript", with({{"message", repeat("ж", 20'001)}, {"transcript", repeat("ж", 20'001)}}),
       "INVALID_INPUT", long_name},
      {"transcript before context", with({{"transcript", repeat("ж", 20'001)}, {"context_json", "{"}}),
       "INVALID_INPUT", long_transcript},
      {"conversation before voice", with({{"support_conversation_json", "{"}, {"audio_wav_base64", "QR=="}}),
       "INVALID_INPUT", bad_json},
      {"voice before screenshot", with({{"audio_wav_base64", "QR=="}, {"screenshot_png_base64", encode(png(32))}}),
       "INVALID_INPUT", "Некорректные данные файла."},
      {"screenshot before content", with({{"message", ""}, {"screenshot_png_base64", encode(png(32))}}),
       "INVALID_INPUT", bad_png},
      {"content before count", with({{"message", ""}, {"attachment_paths", std::vector<std::string>(6, granted)}}),
       "INVALID_INPUT", kContentMessage},
      {"blank transcript is not length-tested", with({{"transcript", std::string(20'001, ' ')}}), "", ""},
      {"a path twice counts twice", with({{"attachment_paths", {granted, granted}}}), "", ""},
      {"path not granted", with({{"attachment_paths", {granted, "/etc/passwd"}}}), "PATH_NOT_ALLOWED", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, reports sent by earlier accepted cases would still be counted, and the checks
    // for one or no request would fail.
    h.service.clear_log();
    auto r = h.submit(c.payload);
    if (c.code.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(h.service.count("/v1/feedback"), 1u);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
    // A status belongs to an HTTP answer. These refusals are made before any request, so it has to
    // stay unset.
    EXPECT_FALSE(r.error().status);
    EXPECT_EQ(h.service.count("/v1/feedback"), 0u);
    if (c.code == "TOO_MANY_FILES") {
      EXPECT_EQ(r.error().serialize()["details"], json({{"max_files", 5}}));
    }
  }
}

TEST(FeedbackSubmitTest, AttachmentFailuresNameTheFile) {
  FeedbackHarness h;
  std::vector<std::string> five;
  // Five files are the most a report may have, so the count check passes and the failure comes
  // from the files themselves.
  for (int i = 1; i <= 5; ++i) five.push_back(h.attach("файл" + std::to_string(i) + ".txt", "x"));
  // The grant was given while the file existed and outlives it. The missing file is therefore
  // reported as not found and not as PATH_NOT_ALLOWED.
  std::filesystem::remove(five[2]);
  json p = minimal();
  p["attachment_paths"] = five;
  auto missing = h.submit(p);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, "INVALID_INPUT");
  EXPECT_EQ(missing.error().message, "Файл «файл3.txt» не найден. Выберите его заново.");

  auto folder = (h.files.path() / "папка").string();
  std::filesystem::create_directory(folder);
  // The folder itself is granted, so that the refusal concerns what it is and not where it lies.
  grant_path(h.grants, PathKind::Attachment, folder);
  p["attachment_paths"] = {five[0], folder};
  EXPECT_EQ(h.submit(p).error().message, "«папка» — это не файл.");

  // Over the limit by its metadata: refused before it is read.
  auto big = h.attach("большой.bin", "");
  // Growing the file by truncate sets its size without writing ten megabytes. The limit is 10 ×
  // 1024 × 1024 = 10,485,760 bytes, and this is one byte more.
  ASSERT_EQ(::truncate(big.c_str(), 10'485'761), 0);
  // A braced list with a single string becomes a JSON array of one element, which is the shape the
  // payload reader requires.
  p["attachment_paths"] = {big};
  auto too_big = h.submit(p);
  EXPECT_EQ(too_big.error().code, "FILE_TOO_LARGE");
  EXPECT_EQ(too_big.error().message, "Файл «большой.bin» слишком большой: допускается не более 10 МБ.");
  EXPECT_EQ(too_big.error().serialize()["details"], json({{"limit_bytes", 10485760}}));
  ASSERT_EQ(::truncate(big.c_str(), 10'485'760), 0);  // exactly at the limit passes
  EXPECT_TRUE(h.submit(p).ok());

  // A file the metadata calls regular whose reading fails.
  grant_path(h.grants, PathKind::Attachment, "/proc/self/mem");
  p["attachment_paths"] = {"/proc/self/mem"};
  auto unreadable = h.submit(p);
  EXPECT_EQ(unreadable.error().kind, ErrorKind::Internal);
  EXPECT_EQ(unreadable.error().code, "IO_ERROR");
  // Only the beginning is compared, since rfind with position 0 can match nowhere else. What
  // follows the colon is left open and is printed if the check fails.
  EXPECT_EQ(unreadable.error().message.rfind("Не удалось прочитать файл «mem»: ", 0), 0u) << unreadable.error().message;
  EXPECT_EQ(h.service.count("/v1/feedback"), 1u);  // only the report at the limit went out
}

// What the name held when it was looked at may not be what is opened: a
// FIFO or a folder put in the place of a file answers at once that it is no
// file (a blocking open of the FIFO would wait for a writer for good), a
// file grown past the limit stays too large, and a file is read whole
// whatever size its name reported.
TEST(FeedbackAttachmentTest, WhatIsOpenedIsCheckedAgain) {
  using namespace std::chrono_literals;
  testing::TempDir tmp;
  PathGrants grants;
  const std::string fifo = (tmp.path() / "канал.txt").string();
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would never return.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = (tmp.path() / "папка.txt").string();
  std::filesystem::create_directory(folder);
  const std::string grown = (tmp.path() / "выросший.bin").string();
  testing::write_file(grown, "");
  ASSERT_EQ(::truncate(grown.c_str(), 10'485'761), 0);
  const std::string notes = (tmp.path() / "заметки.txt").string();
  // The text takes 40 bytes in UTF-8 while the stat below reports one. A reader that sized its
  // buffer by the reported size would return a fragment.
  testing::write_file(notes, "пять слов в этом файле");

  // Each name looked like a regular file of one byte.
  AttachmentFiles looked_small;
  // Replaces only the look by name; the other members of AttachmentFiles keep their defaults. Each
  // path thus passes the first check as a small regular file, and what is then opened has to be
  // judged by itself. Returning 0 means success, as with stat(2).
  looked_small.stat = [](const std::string&, struct stat& out) {
    out = {};
    out.st_mode = S_IFREG | 0644;
    out.st_size = 1;
    return 0;
  };
  struct Case {
    std::string path;
    std::string code;     // empty: read
    std::string message;  // or the content read
  };
  const Case cases[] = {
      {fifo, "INVALID_INPUT", "«канал.txt» — это не файл."},
      {folder, "INVALID_INPUT", "«папка.txt» — это не файл."},
      {grown, "FILE_TOO_LARGE", "Файл «выросший.bin» слишком большой: допускается не более 10 МБ."},
      {notes, "", "пять слов в этом файле"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    grant_path(grants, PathKind::Attachment, c.path);
    // The read runs in its own thread and answers through a promise, so a read that hangs becomes
    // a failed expectation after 30 seconds instead of a test that never ends.
    std::promise<Result<FeedbackAttachment>> answer;
    auto got = answer.get_future();
    // The lambda captures by reference, so the thread must be joined before this iteration's
    // variables go away. For that reason no ASSERT, which would return early, may stand between
    // here and the join.
    std::thread reader([&] { answer.set_value(read_attachment(grants, c.path, looked_small)); });
    const bool answered = got.wait_for(30s) == std::future_status::ready;
    if (!answered) {
      // The reader waits for a writer to the FIFO: be one, so that it ends.
      int writer = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    // Destroying a thread that is still joinable ends the whole process, so the join comes before
    // any check that may leave the test.
    reader.join();
    EXPECT_TRUE(answered) << "the read never answered";
    auto r = got.get();
    if (c.code.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r.value().content, c.message);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(FeedbackNamesTest, PartFileNamesAndContentTypes) {
  struct Case {
    const char* display;
    const char* part_name;
    const char* type;
  };
  // The type comes from the last extension in any letter case; a name that merely begins with a
  // dot has none. In part names a quote, a backslash and control characters become one underscore
  // each: backslash, DEL and U+0085 turn "x\y", two controls and "z" into "x_y__z". The replacing
  // precedes the trimming, so a lone tab gives "_" while a name of spaces trims to nothing and
  // becomes "file".
  const Case cases[] = {
      {"Отчёт за май.xlsx", "Отчёт за май.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"photo.JPG", "photo.JPG", "image/jpeg"},
      {"a.XLSX", "a.XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"README", "README", "application/octet-stream"},
      {".log", ".log", "application/octet-stream"},
      {".xlsx", ".xlsx", "application/octet-stream"},
      {"archive.tar.gz", "archive.tar.gz", "application/octet-stream"},
      {"notes.", "notes.", "application/octet-stream"},
      {"a\"b\tc.txt", "a_b_c.txt", "text/plain"},
      {"x\\y\x7f\u0085z.csv", "x_y__z.csv", "text/csv"},
      {" \u3000 ", "file", "application/octet-stream"},
      {"\t", "_", "application/octet-stream"},
      {" пробел.pdf", "пробел.pdf", "application/pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attachment_part_name(c.display), c.part_name) << c.display;
    EXPECT_EQ(attachment_content_type(c.display), c.type) << c.display;
  }
  EXPECT_EQ(attachment_part_name(std::string(250, 'a')), std::string(200, 'a'));
  // The cut counts characters, not bytes: 250 letters of two bytes each become 200 letters, or 400
  // bytes, and no letter is split.
  EXPECT_EQ(attachment_part_name(repeat("я", 250)), repeat("я", 200));
  EXPECT_EQ(attachment_display_name("/home/u/Отчёт.xlsx"), "Отчёт.xlsx");
  EXPECT_EQ(attachment_display_name("/"), "file");
  // A Linux file name may hold bytes that are not UTF-8. The stray byte becomes U+FFFD, which
  // keeps the name valid as text.
  EXPECT_EQ(attachment_display_name("/home/u/bad\xff.txt"), "bad\uFFFD.txt");
}

TEST(FeedbackFormTest, StopsAtAPartThatCannotBeMadeAndLeavesTheDataAlone) {
  FeedbackFormData data;
  data.text_fields = {{"category", "bug"}};
  data.audio = wav();
  // The first attachment is sound and the second has a content type without a slash. One part that
  // cannot be made must fail the whole form, not drop out of it quietly.
  data.attachments = {{"a.txt", "abc", "text/plain"}, {"b.bin", "xyz", "not a type"}};
  auto form = feedback_form(data);
  ASSERT_FALSE(form.ok());
  EXPECT_EQ(form.error().kind, ErrorKind::Internal);
  EXPECT_EQ(form.error().message, "Не удалось подготовить файл к отправке.");
  data.attachments.pop_back();
  // Builds two forms from the same data. If the first build moved the bytes out, the second would
  // carry empty parts, and a form could not be made again for a repeated request.
  auto twice = feedback_form(data), again = feedback_form(data);
  ASSERT_TRUE(twice.ok() && again.ok());
  // One text field, the recording and the remaining attachment, in that order, which is what the
  // indexes below rely on.
  ASSERT_EQ(twice->parts.size(), 3u);
  EXPECT_EQ(twice->parts[2].data, "abc");
  EXPECT_EQ(again->parts[1].data, *data.audio);
  EXPECT_EQ(data.attachments[0].content, "abc");
}

// --- the upload as the service received it --------------------------------------

TEST(FeedbackUploadTest, PartsInOrderWithNamesTypesAndBytes) {
  FeedbackHarness h;
  auto t = h.signed_in();
  const std::string audio = wav(5000), shot = png(3000);
  std::string sheet(70'000, '\0');
  // As 7 is odd, i * 7 modulo 256 runs through all 256 byte values before repeating. The content
  // thus includes NUL, CR and LF, which a text-minded upload would damage.
  for (std::size_t i = 0; i < sheet.size(); ++i) sheet[i] = static_cast<char>(i * 7);
  auto first = h.attach("Отчёт за май.xlsx", sheet);
  // The content has a line that starts with two hyphens after a CRLF, like a multipart delimiter.
  // The service must still read it as data.
  auto second = h.attach("a\"b\tc.log", "строка\r\n--граница\r\n");
  // The part name is cut to 200 letters and loses ".txt", yet the expected type below is still
  // text/plain: the type has to be taken from the full name, before the cut.
  auto third = h.attach(std::string(246, 'n') + ".txt", "");  // a 250-character name
  json p = minimal();
  p["message"] = "  Не считается цена набора \n";
  p["transcript"] = " расшифровка ";
  p["context_json"] = " {\"screen\":\"preview\"} ";
  p["support_conversation_json"] = "[]";
  p["audio_wav_base64"] = "data:audio/wav;base64," + encode(audio);
  p["screenshot_png_base64"] = encode(shot);
  // The first path appears twice and must arrive as two parts, each in its own place. Four entries
  // stay within the limit of five.
  p["attachment_paths"] = {first, second, third, first};

  auto r = h.submit(p);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->dump(), R"({"feedback_id":"fb-1","status":"received"})");

  auto sent = h.service.requests_to("/v1/feedback");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bearer(), t.access_token);
  using P = std::tuple<std::string, std::string, std::string, std::string>;
  const std::string xlsx = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  // Text parts have neither a file name nor a content type. Message, transcript and context arrive
  // trimmed, and the attachments follow the order of the paths.
  const std::vector<P> expected = {
      {"category", "", "", "bug"},
      {"message", "", "", "Не считается цена набора"},
      {"client_feedback_id", "", "", "fb-1"},
      {"transcript", "", "", "расшифровка"},
      {"context_json", "", "", "{\"screen\":\"preview\"}"},
      {"support_conversation_json", "", "", "[]"},
      {"audio", "audio.wav", "audio/wav", audio},
      {"screenshot", "screenshot.png", "image/png", shot},
      {"attachments", "Отчёт за май.xlsx", xlsx, sheet},
      {"attachments", "a_b_c.log", "text/plain", "строка\r\n--граница\r\n"},
      {"attachments", std::string(200, 'n'), "text/plain", ""},
      {"attachments", "Отчёт за май.xlsx", xlsx, sheet},
  };
  std::vector<P> got;
  for (const auto& part : sent[0].parts) got.push_back(view(part));
  // Stops here on a different count, because the loop below indexes both lists by the length of
  // one.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "part " << i;
}

TEST(FeedbackUploadTest, MinimalReportAndVoiceOnlyReport) {
  FeedbackHarness h;
  ASSERT_TRUE(h.submit(minimal()).ok());
  json voice = minimal();
  voice.erase("message");
  voice["transcript"] = "   ";
  voice["audio_wav_base64"] = encode(wav());
  ASSERT_TRUE(h.submit(voice).ok());
  auto sent = h.service.requests_to("/v1/feedback");
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::string> names0, names1;
  for (const auto& part : sent[0].parts) names0.push_back(part.name);
  for (const auto& part : sent[1].parts) names1.push_back(part.name);
  EXPECT_EQ(names0, (std::vector<std::string>{"category", "message", "client_feedback_id"}));
  EXPECT_EQ(names1, (std::vector<std::string>{"category", "message", "client_feedback_id", "audio"}));
  // The message part is sent even when it is empty, whereas the blank transcript leaves no part at
  // all.
  EXPECT_EQ(sent[1].parts[1].content, "");
}

TEST(FeedbackUploadTest, RetryAfterRenewalSendsTheSamePartsUnderANewBoundary) {
  FeedbackHarness h;
  auto stale = h.signed_in();
  // The client is not told, so it still holds the token and sends it. This makes the 401 arrive
  // after a complete upload, the case in which the body has to be sent a second time.
  h.service.tokens().revoke_access(stale.access_token);  // the service now answers 401
  json p = minimal();
  p["audio_wav_base64"] = encode(wav(2000));
  p["attachment_paths"] = {h.attach("a.csv", "1;2\n")};
  auto r = h.submit(p);
  ASSERT_TRUE(r.ok()) << r.error().message;

  auto sent = h.service.requests_to("/v1/feedback");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(h.service.tokens().refresh_count(), 1);
  EXPECT_EQ(sent[0].bearer(), stale.access_token);
  ASSERT_TRUE(sent[1].bearer());
  EXPECT_NE(*sent[1].bearer(), stale.access_token);
  EXPECT_EQ(h.cached_token(), sent[1].bearer());
  // Different boundaries show that the form was built anew for the second request, while the
  // comparison below shows that its parts stayed the same.
  EXPECT_NE(boundary(sent[0]), boundary(sent[1]));
  // Category, message, client id, audio and one attachment make five.
  ASSERT_EQ(sent[0].parts.size(), 5u);
  ASSERT_EQ(sent[1].parts.size(), sent[0].parts.size());
  for (std::size_t i = 0; i < sent[0].parts.size(); ++i) EXPECT_EQ(view(sent[0].parts[i]), view(sent[1].parts[i]));
}

TEST(SpeechTest, RetryAfterRenewalSendsTheRecordingAgain) {
  FeedbackHarness h;
  auto stale = h.signed_in();
  h.service.tokens().revoke_access(stale.access_token);
  const std::string audio = wav(3000);
  auto r = speech_transcribe(h.sctx, encode(audio));
  ASSERT_TRUE(r.ok()) << r.error().message;
  auto sent = h.service.requests_to("/v1/speech/transcribe");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(boundary(sent[0]), boundary(sent[1]));
  for (const auto& req : sent) {
    // The recording is the only part, in contrast to a report, which sends text fields ahead of
    // it.
    ASSERT_EQ(req.parts.size(), 1u);
    EXPECT_EQ(view(req.parts[0]), std::make_tuple("audio", "audio.wav", "audio/wav", audio));
  }
  EXPECT_EQ(sent[1].bearer(), h.cached_token());
}

TEST(SignedOutTest, FeedbackAndSpeechGoWithoutAToken) {
  FeedbackHarness h;
  // Guards the premise: with a session left over, the missing authorization header below would
  // prove nothing.
  ASSERT_FALSE(h.auth.logged_in());
  auto fb = h.submit(minimal());
  ASSERT_TRUE(fb.ok()) << fb.error().message;
  // The spaces and the line break around the data URL must be trimmed before its prefix is
  // recognised.
  auto sp = speech_transcribe(h.sctx, "  data:audio/wav;base64," + encode(wav()) + "\n");
  ASSERT_TRUE(sp.ok()) << sp.error().message;
  EXPECT_EQ((*sp)["text"], testing::kTranscript);
  EXPECT_EQ((*sp)["duration_sec"], testing::kTranscriptSeconds);
  EXPECT_EQ(sp->begin().key(), "text");
  auto all = h.service.requests();
  // Exactly two requests in the whole log also rules out any sign-in or renewal call made on the
  // way.
  ASSERT_EQ(all.size(), 2u);
  for (const auto& req : all) EXPECT_FALSE(req.header("authorization")) << req.path;
  EXPECT_EQ(h.service.tokens().refresh_count(), 0);
}

// --- replies ---------------------------------------------------------------------

TEST(RepliesTest, FeedbackAndSpeechReplies) {
  struct Case {
    const char* body;
    const char* result;  // nullptr: INTERNAL
  };
  // An id may be text or a number, but its absence or null is an error. 18446744073709551615 is
  // the largest unsigned 64-bit integer; handled as a double or a signed number it would lose its
  // digits. A status that is missing or no string falls back to "received".
  const Case feedback[] = {
      {R"({"feedback_id":1234})", R"({"feedback_id":"1234","status":"received"})"},
      // A number is the text the JSON writer gives it: integers as digits,
      // however large; a fraction stays one.
      {R"({"feedback_id":-7})", R"({"feedback_id":"-7","status":"received"})"},
      {R"({"feedback_id":18446744073709551615})", R"({"feedback_id":"18446744073709551615","status":"received"})"},
      {R"({"feedback_id":12.0})", R"({"feedback_id":"12.0","status":"received"})"},
      {R"({"feedback_id":"f-9","status":"queued"})", R"({"feedback_id":"f-9","status":"queued"})"},
      {R"({"feedback_id":"f-9","status":3})", R"({"feedback_id":"f-9","status":"received"})"},
      {R"({"id":"f-9"})", nullptr},
      {R"({"feedback_id":null})", nullptr},
      {R"([{"feedback_id":"f"}])", nullptr},
  };
  for (const auto& c : feedback) {
    auto r = read_feedback_reply(json::parse(c.body));
    if (c.result) {
      ASSERT_TRUE(r.ok()) << c.body;
      EXPECT_EQ(r->dump(), c.result);
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().code, "INTERNAL");
      EXPECT_EQ(r.error().message, "Сервер «Тальмира» вернул некорректный ответ. Попробуйте позже.");
    }
  }
  // The text must be a string, or the reply is refused. The duration is optional: a missing or
  // non-numeric one becomes 0.0, and the integer 12 is returned as 12.0.
  const Case speech[] = {
      {R"({"text":"привет"})", R"({"text":"привет","duration_sec":0.0})"},
      {R"({"text":"a","duration_sec":12})", R"({"text":"a","duration_sec":12.0})"},
      {R"({"text":"a","duration_sec":1.25})", R"({"text":"a","duration_sec":1.25})"},
      {R"({"text":"a","duration_sec":"3"})", R"({"text":"a","duration_sec":0.0})"},
      {R"({"text":null})", nullptr},
      {R"({"text":5})", nullptr},
      {R"({})", nullptr},
      {R"(["text"])", nullptr},
  };
  for (const auto& c : speech) {
    auto r = read_speech_reply(json::parse(c.body));
    if (c.result) {
      ASSERT_TRUE(r.ok()) << c.body;
      // Comparing the dumped text also fixes the order of the keys and the fraction on whole
      // numbers, which comparing JSON values would let pass.
      EXPECT_EQ(r->dump(), c.result);
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().code, "INTERNAL");
    }
  }
}

TEST(RepliesTest, ServiceRepliesAndFailuresReachTheCaller) {
  FeedbackHarness h;
  h.service.script("POST", "/v1/feedback", ScriptedReply::json(200, R"({"feedback_id":1234})"));
  auto numbered = h.submit(minimal());
  ASSERT_TRUE(numbered.ok());
  EXPECT_EQ((*numbered)["feedback_id"], "1234");
  h.service.script("POST", "/v1/feedback",
                   ScriptedReply::json(413, R"({"error":{"code":"PAYLOAD_TOO_LARGE","message":"Слишком много"}})"));
  auto refused = h.submit(minimal());
  ASSERT_FALSE(refused.ok());
  // An answer from the service keeps its own code and carries the HTTP status, unlike the local
  // checks, which leave the status unset.
  EXPECT_EQ(refused.error().kind, ErrorKind::Http);
  EXPECT_EQ(refused.error().code, "PAYLOAD_TOO_LARGE");
  EXPECT_EQ(refused.error().status, 413);
  h.service.script("POST", "/v1/speech/transcribe", ScriptedReply::json(200, R"({"text":null})"));
  // A reply with status 200 is still an error when its body cannot be used: the null text must not
  // reach the caller as an empty transcript.
  EXPECT_EQ(speech_transcribe(h.sctx, encode(wav())).error().code, "INTERNAL");
}

}  // namespace
}  // namespace talmira
