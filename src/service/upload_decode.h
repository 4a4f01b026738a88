// Binary uploads the page sends as text (Base64, or a "data:" URL around
// it), turned back into bytes under a byte limit; the voice-recording check;
// and the one way a file part of a multipart form is made.
//
// All functions are pure and thread-safe; none logs. Log target of the
// module: talmira_lib::validate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "service/api.h"

namespace talmira {

inline constexpr std::uint64_t kAudioLimit = 6'815'744;        // 6.5 MiB
inline constexpr std::uint64_t kScreenshotLimit = 10'485'760;  // 10 MiB
inline constexpr std::uint64_t kAttachmentLimit = 10'485'760;  // 10 MiB
inline constexpr std::string_view kAudioFileName = "audio.wav";
inline constexpr std::string_view kAudioContentType = "audio/wav";

// Strict standard Base64 (RFC 4648 section 4) of `text`, skipping the ASCII
// white space tab, LF, FF, CR and space anywhere in it: the count of other
// characters must be a multiple of 4, "=" only as the last one or two of
// them, the unused low bits of the last symbol zero. Nothing for any
// violation; an empty text gives zero bytes.
std::optional<std::string> decode_base64_strict(std::string_view text);

// The page's text (Base64 or a "data:" URL of it) as bytes: trimmed, the
// part after the first "," of a data URL kept, ASCII white space dropped,
// size-tested from its length before decoding and exactly after.
// Errors: validation INVALID_INPUT "Некорректные данные файла.", or
// file_too_large(file_name, limit).
Result<std::string> decode_upload(std::string_view text, std::string_view file_name, std::uint64_t limit);

// validation FILE_TOO_LARGE naming the file (cut to 120 characters) and the
// limit in MiB with one truncated decimal ("10", "6,5"); details
// {"limit_bytes": limit}.
AppError file_too_large(std::string_view file_name, std::uint64_t limit);

// decode_upload as "audio.wav" under 6.5 MiB, then the WAV header check
// ("RIFF" at 0, "WAVE" at 8, at least 44 bytes).
Result<std::string> decode_audio(std::string_view text);

// True when the text is a media type: type "/" subtype, both tokens,
// followed by any number of ";" parameters (token "=" token or quoted text).
bool is_media_type(std::string_view text);

// A file part (name still empty) carrying the bytes under the file name and
// the content type; internal INTERNAL "Не удалось подготовить файл к
// отправке." when the content type is no media type.
Result<FormPart> file_part(std::string bytes, std::string file_name, std::string_view content_type);

// Adds a part made by file_part to the form under `name`.
void add_file_part(MultipartForm& form, std::string name, FormPart part);

}  // namespace talmira
