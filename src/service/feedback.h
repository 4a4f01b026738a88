// Feedback reports: the page's payload read and checked field by field,
// the attached files read from disk, everything sent to the service as one
// multipart POST "/v1/feedback". Log target: talmira_lib::feedback.
//
// feedback_submit blocks the calling thread (file reads, the request):
// call it from a task thread, never from the GTK thread. Nothing of a
// report is kept: one that fails a check is not sent, one whose sending
// fails is not stored.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/paths.h"
#include "service/api.h"

namespace talmira {

inline constexpr std::size_t kMaxAttachments = 5;
inline constexpr std::size_t kMaxTextChars = 20'000;
inline constexpr std::size_t kMaxJsonTextBytes = 524'288;
inline constexpr std::chrono::seconds kFeedbackTimeout{180};

// The page's `payload` argument.
struct FeedbackPayload {
  std::string client_feedback_id;
  std::string category;
  std::string message;  // empty when absent
  std::optional<std::string> transcript;
  std::optional<std::string> context_json;
  std::optional<std::string> support_conversation_json;
  std::optional<std::string> screenshot_png_base64;
  std::optional<std::string> audio_wav_base64;
  std::vector<std::string> attachment_paths;
};

// The shell's argument error text for a payload of the wrong shape.
struct PayloadError {
  std::string text;
};

// Reads the payload object (taken over, so long texts are moved, not
// copied): the nine known keys by exact name, others skipped;
// client_feedback_id and category required, message absent = "",
// attachment_paths absent = []; the optional texts may be null; any other
// type, a null message or null attachment_paths refuses the payload.
Result<FeedbackPayload, PayloadError> read_feedback_payload(std::string_view command, nlohmann::json payload);

// One attached file ready to send.
struct FeedbackAttachment {
  std::string file_name;  // cleaned for the part header
  std::string content;
  std::string content_type;
};

// Everything the form is built from; shared read-only by every attempt.
struct FeedbackFormData {
  std::vector<std::pair<std::string, std::string>> text_fields;  // part name, text
  std::vector<FeedbackAttachment> attachments;
  std::optional<std::string> audio;       // WAV bytes
  std::optional<std::string> screenshot;  // PNG bytes
};

// A fresh form: the text parts in order, then "audio", "screenshot" and one
// "attachments" part per file. The data is copied, never changed.
Result<MultipartForm> feedback_form(const FeedbackFormData& data);

// Checks of single fields, in the words the page shows.
Status check_text_length(std::string_view label, std::string_view text);
std::optional<std::string> trim_optional(const std::optional<std::string>& text);
Status check_json_text(std::string_view text);
Result<std::optional<std::string>> decode_screenshot(const std::optional<std::string>& text);
AppError too_many_files();

// Names of an attached file: the last component of the path as text
// ("file" when there is none); the cleaned name for the part header; the
// content type by the extension of the display name.
std::string attachment_display_name(std::string_view path);
std::string attachment_part_name(std::string_view display_name);
std::string_view attachment_content_type(std::string_view display_name);

// What reading an attachment asks of the file system by name, replaceable
// in tests: stat(2) of the path, 0 or errno.
struct AttachmentFiles {
  std::function<int(const std::string& path, struct stat& out)> stat;

  static AttachmentFiles system();
};

// Reads one attached file granted as an attachment: its metadata by name
// first (an oversized file is never read), then it is opened without
// blocking and the descriptor checked again (a regular file within the
// limit) before the content is read.
Result<FeedbackAttachment> read_attachment(const PathGrants& grants, std::string_view path,
                                           const AttachmentFiles& files = AttachmentFiles::system());

// The command body: every check in order, the attachments one after
// another, then the request. Result {"feedback_id", "status"}.
Result<nlohmann::ordered_json> feedback_submit(const ServiceContext& ctx, const PathGrants& grants,
                                               FeedbackPayload payload);

// {"feedback_id", "status"} of the service's reply.
Result<nlohmann::ordered_json> read_feedback_reply(const nlohmann::json& body);

}  // namespace talmira
