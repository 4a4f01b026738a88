// Speech transcription: one voice recording sent to the service, its
// transcript read back. Log target: talmira_lib::feedback.
//
// speech_transcribe blocks the calling thread until the reply is read:
// call it from a task thread, never from the GTK thread.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "service/api.h"

namespace talmira {

inline constexpr std::chrono::seconds kSpeechTimeout{90};

// A form with the one file part "audio" ("audio.wav", "audio/wav") holding
// a copy of the recording; the shared bytes are left as they are.
Result<MultipartForm> speech_form(const std::shared_ptr<const std::string>& recording);

// {"text", "duration_sec"} from the service's reply: "text" must be a
// string; "duration_sec" any number as a double, else 0.0.
// Error: internal INTERNAL "Сервер «Тальмира» вернул некорректный ответ. ..."
Result<nlohmann::ordered_json> read_speech_reply(const nlohmann::json& body);

// Decodes the recording (decode_audio) and sends it as POST
// "/v1/speech/transcribe", multipart, the token only while signed in, 90 s.
// Every attempt of the request (a resend after a renewed token included)
// gets a fresh form over the one shared copy of the bytes.
Result<nlohmann::ordered_json> speech_transcribe(const ServiceContext& ctx, std::string audio_base64);

}  // namespace talmira
