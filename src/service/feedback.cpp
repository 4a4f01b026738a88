/*
 * Takes a feedback report from the page's JSON to a multipart request and reads the reply.
 * read_feedback_payload only checks shapes and moves the texts out; feedback_submit then checks
 * the values, decodes the audio and screenshot, reads the attachments and gathers the result in
 * one FeedbackFormData. From then on that data is const and shared with the form builder, so a
 * form can be built again from the same bytes. The first check that fails ends the command with
 * its error, and the request is made only after the last one.
 */
#include "service/feedback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "base/strict_json.h"
#include "base/text.h"
#include "service/upload_decode.h"

namespace talmira {
namespace {

using nlohmann::json;

AppError invalid(std::string_view message) {
  return AppError::make(ErrorKind::Validation, "INVALID_INPUT", message);
}

AppError invalid_owned(std::string message) {
  return AppError::make_owned(ErrorKind::Validation, "INVALID_INPUT", std::move(message));
}

// --- the payload ---------------------------------------------------------------

struct PayloadReader {
  std::string_view command;
  // A reference, so the const readers below can still move strings out of it. A text read once has
  // been moved away, so a key is to be read one time.
  json& object;

  // A missing category gives "invalid arguments for command X: argument `payload`: missing field
  // `category` (field `category` of struct FeedbackPayload)", with X the command's name.
  PayloadError fail(std::string_view key, std::string_view what) const {
    return PayloadError{
        fmt::format("invalid arguments for command {}: argument `payload`: {} (field `{}` of struct FeedbackPayload)",
                    command, what, key)};
  }
  PayloadError wrong_type(std::string_view key, std::string_view expected, const json& got) const {
    return fail(key, fmt::format("invalid type: {}, expected {}", got.type_name(), expected));
  }

  // nullptr means the key is absent; a key holding null gives a pointer to a null value, which
  // lets the readers below treat the two differently.
  json* find(std::string_view key) const {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }

  Result<std::string, PayloadError> required_text(std::string_view key) const {
    json* v = find(key);
    if (v == nullptr) return fail(key, fmt::format("missing field `{}`", key));
    if (!v->is_string()) return wrong_type(key, "a string", *v);
    return std::move(v->get_ref<std::string&>());
  }
  // Only absence gives the default. A null is present and not a string, so it is refused with
  // "invalid type: null, expected a string".
  Result<std::string, PayloadError> defaulted_text(std::string_view key) const {
    json* v = find(key);
    if (v == nullptr) return std::string();
    if (!v->is_string()) return wrong_type(key, "a string", *v);
    return std::move(v->get_ref<std::string&>());
  }
  Result<std::optional<std::string>, PayloadError> optional_text(std::string_view key) const {
    json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return wrong_type(key, "a string or null", *v);
    return std::optional<std::string>(std::move(v->get_ref<std::string&>()));
  }
  Result<std::vector<std::string>, PayloadError> text_list(std::string_view key) const {
    json* v = find(key);
    if (v == nullptr) return std::vector<std::string>();
    if (!v->is_array()) return wrong_type(key, "a sequence", *v);
    std::vector<std::string> out;
    out.reserve(v->size());
    for (json& item : *v) {
      // The error carries the list's key and the item's type: ["a", 5] is refused with "invalid
      // type: number, expected a sequence of strings".
      if (!item.is_string()) return wrong_type(key, "a sequence of strings", item);
      out.push_back(std::move(item.get_ref<std::string&>()));
    }
    return out;
  }
};

// --- attachments -------------------------------------------------------------------

// The text with every malformed UTF-8 sequence made U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    std::int32_t start = i;
    UChar32 c;
    // U8_NEXT moves `i` past what it read and gives a negative `c` for a malformed sequence, so
    // the loop advances on each turn and good sequences are copied byte for byte.
    U8_NEXT(s, i, length, c);
    if (c < 0) out += "\uFFFD";
    else out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

// A quote or line break would end the quoted name in a part header, and a separator would make it
// look like a path. Negative values pass the `<= 0x1F` test as well, so a caller must sort out
// malformed input first.
bool replaced_in_part_name(UChar32 c) {
  return c == '"' || c == '/' || c == '\\' || c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

struct ExtensionType {
  std::string_view extension;
  std::string_view content_type;
};

constexpr ExtensionType kContentTypes[] = {
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"zip", "application/zip"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"wav", "audio/wav"},
    {"mp3", "audio/mpeg"},
};

AppError not_found(std::string_view display) {
  return invalid_owned(fmt::format("Файл «{}» не найден. Выберите его заново.", display));
}

AppError read_failed(std::string_view display, int err) {
  return io_error(fmt::format("Не удалось прочитать файл «{}»", display), IoFailure::from_errno(err));
}

// Closes the descriptor on each way out of read_attachment, the early error returns included; a
// failed open leaves -1 and nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

AppError bad_reply() {
  return AppError::make(ErrorKind::Internal, "INTERNAL", "Сервер «Тальмира» вернул некорректный ответ. Попробуйте позже.");
}

}  // namespace

Result<FeedbackPayload, PayloadError> read_feedback_payload(std::string_view command, json payload) {
  if (!payload.is_object())
    return PayloadError{fmt::format("invalid arguments for command {}: argument `payload` must be struct "
                                    "FeedbackPayload, got {}",
                                    command, payload.type_name())};
  // Refers to the local `payload`, which therefore has to live until the last field is read.
  // Fields are read in this order and the first bad one decides the error.
  PayloadReader r{command, payload};
  FeedbackPayload p;
  p.client_feedback_id = TRY(r.required_text("client_feedback_id"));
  p.category = TRY(r.required_text("category"));
  p.message = TRY(r.defaulted_text("message"));
  p.transcript = TRY(r.optional_text("transcript"));
  p.context_json = TRY(r.optional_text("context_json"));
  p.support_conversation_json = TRY(r.optional_text("support_conversation_json"));
  p.screenshot_png_base64 = TRY(r.optional_text("screenshot_png_base64"));
  p.audio_wav_base64 = TRY(r.optional_text("audio_wav_base64"));
  p.attachment_paths = TRY(r.text_list("attachment_paths"));
  return p;
}

// --- single fields ------------------------------------------------------------------

Status check_text_length(std::string_view label, std::string_view text) {
  if (utf8_length(text) <= kMaxTextChars) return ok_status();
  return invalid_owned(fmt::format("{} слишком длинное (не более {} символов).", label, kMaxTextChars));
}

// Blank text counts as absent, so a transcript of spaces neither becomes a part nor satisfies the
// rule that a report must say something.
std::optional<std::string> trim_optional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_unicode_view(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The size is tested first, so an oversized text is turned away before either parser runs over it;
// exactly 524288 bytes still pass that test.
Status check_json_text(std::string_view text) {
  // The JSON reader skips a leading byte order mark and stops at a NUL byte;
  // the text is sent on as it is, so either would reach the service with the
  // value.
  if (text.size() > kMaxJsonTextBytes || text.starts_with("\xEF\xBB\xBF") || !strict_json::read_whole(text) ||
      !json::accept(text))
    return invalid("Некорректные технические данные обращения.");
  return ok_status();
}

Result<std::optional<std::string>> decode_screenshot(const std::optional<std::string>& text) {
  if (!text) return std::optional<std::string>();
  std::string_view trimmed = trim_unicode_view(*text);  // no copy of a long text
  if (trimmed.empty()) return std::optional<std::string>();
  std::string bytes = TRY(decode_upload(trimmed, "screenshot.png", kScreenshotLimit));
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (bytes.size() < 33 || std::string_view(bytes).substr(0, 8) != kSignature)
    return invalid("Снимок экрана повреждён. Сделайте снимок ещё раз.");
  return std::optional<std::string>(std::move(bytes));
}

AppError too_many_files() {
  AppError e = AppError::make_owned(ErrorKind::Validation, "TOO_MANY_FILES",
                                    fmt::format("Можно приложить не более {} файлов.", kMaxAttachments));
  e.add_detail("max_files", kMaxAttachments);
  return e;
}

// --- attachments ---------------------------------------------------------------------

std::string attachment_display_name(std::string_view path) {
  // The last component that names something; "." components do not.
  std::string_view last;
  // Empty and "." components never replace `last`, so "/docs/report.pdf/./" gives "report.pdf".
  // With no slash left, `end` is the size and `i` passes it, which ends the loop.
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t slash = path.find('/', i);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view component = path.substr(i, end - i);
    if (!component.empty() && component != ".") last = component;
    i = end + 1;
  }
  if (last.empty() || last == "..") return "file";
  return lossy_utf8(last);
}

std::string attachment_part_name(std::string_view display_name) {
  std::string cleaned;
  cleaned.reserve(display_name.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(display_name.data());
  const auto length = static_cast<std::int32_t>(display_name.size());
  std::int32_t i = 0;
  while (i < length) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // The sign is tested first because a malformed sequence gives a negative `c`, for which
    // replaced_in_part_name would answer true; such bytes are copied unchanged. A name from
    // attachment_display_name has none left.
    if (c >= 0 && replaced_in_part_name(c)) cleaned += '_';
    else cleaned.append(display_name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  // Trimmed after the replacement, so a leading tab stays as an underscore while leading spaces
  // go; `a"b\c.txt` becomes `a_b_c.txt`. The cut to 200 comes last and can cost the extension, so
  // the content type is looked up by the display name instead.
  std::string_view trimmed = trim_unicode_view(cleaned);
  if (trimmed.empty()) return "file";
  return take_chars(trimmed, 200);
}

std::string_view attachment_content_type(std::string_view display_name) {
  constexpr std::string_view kDefault = "application/octet-stream";
  auto dot = display_name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".png" gets the default, while
  // "scan.v2.PNG" is looked up as "png".
  if (dot == std::string_view::npos || dot == 0) return kDefault;
  std::string ext(display_name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& entry : kContentTypes)
    if (entry.extension == ext) return entry.content_type;
  return kDefault;
}

AttachmentFiles AttachmentFiles::system() {
  AttachmentFiles files;
  // Gives 0 on success and errno otherwise. stat follows symbolic links, so the type and size are
  // those of the target.
  files.stat = [](const std::string& path, struct stat& out) { return ::stat(path.c_str(), &out) == 0 ? 0 : errno; };
  return files;
}

Result<FeedbackAttachment> read_attachment(const PathGrants& grants, std::string_view path,
                                           const AttachmentFiles& files) {
  // Comes before the stat and the open below, so a path without a grant is refused without either.
  TRY_STATUS(require_allowed_path(grants, PathKind::Attachment, path));
  // The granted key names the file read, so no other text can reach it.
  const std::string key = *path_key(path);
  const std::string display = attachment_display_name(key);
  const auto not_a_file = [&display] { return invalid_owned(fmt::format("«{}» — это не файл.", display)); };

  // The checks in their order by the name first: found, a file, within the
  // limit; then the same checks of what was opened.
  struct stat st {};
  if (files.stat(key, st) != 0) return not_found(display);
  if (!S_ISREG(st.st_mode)) return not_a_file();
  if (static_cast<std::uint64_t>(st.st_size) > kAttachmentLimit) return file_too_large(display, kAttachmentLimit);

  // What the name holds by now may not be what was looked at: opened
  // without blocking, so a FIFO put in its place cannot hold the command
  // (and the service lane) waiting for a writer, and the descriptor itself
  // must be a regular file within the limit. Reading a regular file is not
  // changed by O_NONBLOCK.
  Fd file{::open(key.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return read_failed(display, errno);
  // `st` is filled anew, so the size tested next and used for the buffer is that of the opened
  // file.
  if (::fstat(file.fd, &st) != 0) return read_failed(display, errno);
  if (!S_ISREG(st.st_mode)) return not_a_file();
  if (static_cast<std::uint64_t>(st.st_size) > kAttachmentLimit) return file_too_large(display, kAttachmentLimit);

  // Room for the size the descriptor gave and one byte more, which shows a
  // file that grew since; such a file is read on, but never past the limit.
  std::string content;
  // For a file of 1000 bytes the buffer is 1001: one read can fill 1000, the next returns 0 and
  // the loop ends without growing it.
  content.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      // A full buffer larger than the limit already proves the file too large; it holds exactly
      // kAttachmentLimit + 1 bytes, so there is no need to read on.
      if (content.size() > kAttachmentLimit) break;
      // A full buffer of 1001 bytes grows to 65536, as 2002 is below that floor; later ones
      // double. The cap of one byte over the limit bounds the memory and still lets the test after
      // the loop see the excess.
      content.resize(std::min<std::size_t>(std::max<std::size_t>(content.size() * 2, 65'536), kAttachmentLimit + 1));
    }
    ssize_t got = ::read(file.fd, content.data() + filled, content.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return read_failed(display, errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kAttachmentLimit) return file_too_large(display, kAttachmentLimit);
  // Drops the unused tail, which resize had filled with NUL bytes that would otherwise be sent.
  content.resize(filled);
  return FeedbackAttachment{attachment_part_name(display), std::move(content),
                            std::string(attachment_content_type(display))};
}

// --- the form and the command -------------------------------------------------------

Result<MultipartForm> feedback_form(const FeedbackFormData& data) {
  MultipartForm form;
  for (const auto& [name, text] : data.text_fields) form.add_text(name, text);
  if (data.audio) add_file_part(form, "audio", TRY(file_part(*data.audio, "audio.wav", "audio/wav")));
  if (data.screenshot)
    add_file_part(form, "screenshot", TRY(file_part(*data.screenshot, "screenshot.png", "image/png")));
  for (const auto& a : data.attachments)
    add_file_part(form, "attachments", TRY(file_part(a.content, a.file_name, a.content_type)));
  return form;
}

Result<nlohmann::ordered_json> read_feedback_reply(const json& body) {
  if (!body.is_object()) return bad_reply();
  auto id = body.find("feedback_id");
  if (id == body.end()) return bad_reply();
  std::string feedback_id;
  // The answer carries the id as text: a reply of {"feedback_id": 42} becomes {"feedback_id":
  // "42", "status": "received"}.
  if (id->is_string()) feedback_id = id->get<std::string>();
  else if (id->is_number()) feedback_id = id->dump();
  else return bad_reply();
  auto status = body.find("status");
  nlohmann::ordered_json out;
  out["feedback_id"] = std::move(feedback_id);
  out["status"] = status != body.end() && status->is_string() ? status->get<std::string>() : std::string("received");
  return out;
}

Result<nlohmann::ordered_json> feedback_submit(const ServiceContext& ctx, const PathGrants& grants,
                                               FeedbackPayload payload) {
  // Refers into `payload`, as `category` does, so neither field may be moved from before it is
  // copied into the form's text fields.
  const std::string& id = payload.client_feedback_id;
  if (id.empty() || id.size() > 64 || !is_valid_id(id)) return invalid("Некорректный идентификатор обращения.");

  const std::string& category = payload.category;
  if (category != "bug" && category != "improvement" && category != "howto" && category != "other")
    return invalid("Выберите тип обращения.");

  std::string message = trim_unicode(payload.message);
  TRY_STATUS(check_text_length("Сообщение", message));

  std::optional<std::string> transcript = trim_optional(payload.transcript);
  if (transcript) TRY_STATUS(check_text_length("Расшифровка", *transcript));

  std::optional<std::string> context = trim_optional(payload.context_json);
  if (context) TRY_STATUS(check_json_text(*context));
  std::optional<std::string> conversation = trim_optional(payload.support_conversation_json);
  if (conversation) TRY_STATUS(check_json_text(*conversation));

  // The encoded texts are dropped as soon as they are decoded.
  std::optional<std::string> audio;
  if (payload.audio_wav_base64) {
    std::string_view text = trim_unicode_view(*payload.audio_wav_base64);
    // `text` points into the payload's string, so the reset below must wait until decode_audio is
    // done.
    if (!text.empty()) audio = TRY(decode_audio(text));
    payload.audio_wav_base64.reset();
  }
  std::optional<std::string> screenshot = TRY(decode_screenshot(payload.screenshot_png_base64));
  payload.screenshot_png_base64.reset();

  // Comes after trimming and decoding, when blank inputs have become absent. A screenshot,
  // attachments or technical data alone do not make a report.
  if (message.empty() && !transcript && !audio)
    return invalid("Опишите вопрос или проблему текстом либо запишите голосовое сообщение.");

  if (payload.attachment_paths.size() > kMaxAttachments) return too_many_files();
  auto data = std::make_shared<FeedbackFormData>();
  data->attachments.reserve(payload.attachment_paths.size());
  for (const std::string& path : payload.attachment_paths) data->attachments.push_back(TRY(read_attachment(grants, path)));

  data->text_fields.emplace_back("category", category);
  // The message part is there even when empty, as for a voice-only report; the optional texts
  // below get a part only when present.
  data->text_fields.emplace_back("message", std::move(message));
  data->text_fields.emplace_back("client_feedback_id", id);
  if (transcript) data->text_fields.emplace_back("transcript", std::move(*transcript));
  if (context) data->text_fields.emplace_back("context_json", std::move(*context));
  if (conversation) data->text_fields.emplace_back("support_conversation_json", std::move(*conversation));
  data->audio = std::move(audio);
  data->screenshot = std::move(screenshot);

  // The builder captures this pointer, so the data lives as long as the builder does, and const
  // keeps one attempt from changing what the next sends.
  std::shared_ptr<const FeedbackFormData> shared = std::move(data);
  ApiRequest request = ApiRequest::make(HttpMethod::Post, "/v1/feedback")
                           .set_body(ApiBody::multipart(make_form_builder([shared] { return feedback_form(*shared); })));
  request.auth = AuthMode::Optional;
  request.timeout = kFeedbackTimeout;
  ApiResponse response = TRY(call(ctx, request));
  return read_feedback_reply(response.body);
}

}  // namespace talmira
