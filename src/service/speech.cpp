/*
 * Turns a Base64 recording into one multipart request and reduces the reply to two known fields. A
 * recording that does not decode ends the call before any request is built, and the reply passes
 * through read_speech_reply, so callers see a fixed shape or an error.
 */
#include "service/speech.h"

#include "service/auth_errors.h"
#include "service/upload_decode.h"

namespace talmira {

namespace {
AppError bad_reply() { return bad_reply_error(); }
}  // namespace

Result<MultipartForm> speech_form(const std::shared_ptr<const std::string>& recording) {
  MultipartForm form;
  FormPart part = TRY(file_part(std::string(*recording), std::string(kAudioFileName), kAudioContentType));
  add_file_part(form, "audio", std::move(part));
  return form;
}

Result<nlohmann::ordered_json> read_speech_reply(const nlohmann::json& body) {
  if (!body.is_object()) return bad_reply();
  auto text = body.find("text");
  if (text == body.end() || !text->is_string()) return bad_reply();
  double duration = 0.0;
  auto d = body.find("duration_sec");
  // A missing or non-numeric duration does not spoil the transcript: 3 becomes 3.0, while the
  // string "3" leaves 0.0.
  if (d != body.end() && d->is_number()) duration = d->get<double>();
  nlohmann::ordered_json out;
  out["text"] = *text;
  out["duration_sec"] = duration;
  return out;
}

Result<nlohmann::ordered_json> speech_transcribe(const ServiceContext& ctx, std::string audio_base64) {
  auto decoded = decode_audio(audio_base64);
  // Swapping with an empty string lets go of the large buffer before the blocking request, where
  // clear() could keep its capacity.
  std::string().swap(audio_base64);  // the text is not needed past this point
  if (!decoded.ok()) return std::move(decoded).error();
  auto recording = std::make_shared<const std::string>(std::move(decoded).value());

  // The lambda captures the shared pointer by value, so the bytes live as long as the builder
  // does, and a form moved away by one attempt takes nothing from the next.
  ApiRequest request = ApiRequest::make(HttpMethod::Post, "/v1/speech/transcribe")
                           .set_body(ApiBody::multipart(make_form_builder([recording] { return speech_form(recording); })));
  request.auth = AuthMode::Optional;
  request.timeout = kSpeechTimeout;
  ApiResponse response = TRY(call(ctx, request));
  return read_speech_reply(response.body);
}

}  // namespace talmira
