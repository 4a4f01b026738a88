/*
 * Turns failures into one error value and its JSON form, and cuts text on character boundaries. An
 * errno or the program's own text is held in an IoFailure, which io_error renders through describe
 * and folds into an AppError message. Details are attached afterwards, and serialize writes the
 * result with the same kind names that the reverse lookup matches against. No state is shared
 * between calls.
 */
#include "base/error.h"

#include <cstring>

#include "base/text.h"

namespace talmira {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Engine: return "engine";
    case ErrorKind::Network: return "network";
    case ErrorKind::Http: return "http";
    case ErrorKind::Auth: return "auth";
    case ErrorKind::Validation: return "validation";
    case ErrorKind::NotAllowed: return "not_allowed";
    case ErrorKind::Internal: return "internal";
  }
  return "internal";
}

// Searches by comparing with error_kind_name, so the spellings live in one place. A new kind must
// also join this list, or its name is not found. The match is exact: "Http" gives nullopt.
std::optional<ErrorKind> error_kind_from_name(std::string_view name) {
  for (auto k : {ErrorKind::Engine, ErrorKind::Network, ErrorKind::Http, ErrorKind::Auth,
                 ErrorKind::Validation, ErrorKind::NotAllowed, ErrorKind::Internal}) {
    if (error_kind_name(k) == name) return k;
  }
  return std::nullopt;
}

IoFailure IoFailure::from_errno(int err) { return IoFailure{err, {}}; }
IoFailure IoFailure::custom(std::string text) { return IoFailure{0, std::move(text)}; }

std::string IoFailure::describe() const {
  // Zero marks the program's own failure, so from_errno(0) describes itself as an empty text.
  if (os_error == 0) return text;
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* s = strerror_r(os_error, buf, sizeof buf);
  return std::string(s) + " (os error " + std::to_string(os_error) + ")";
}

AppError AppError::make(ErrorKind kind, std::string_view code, std::string_view message) {
  return AppError{kind, std::string(code), std::string(message), std::nullopt, std::nullopt};
}

AppError AppError::make_owned(ErrorKind kind, std::string_view code, std::string message) {
  return AppError{kind, std::string(code), std::move(message), std::nullopt, std::nullopt};
}

AppError AppError::with_detail(std::string_view key, std::string value) && {
  add_detail(key, nlohmann::json(std::move(value)));
  return std::move(*this);
}

AppError& AppError::add_detail(std::string_view key, nlohmann::json value) & {
  // The map is created with the first detail, so an error without any serialises with no "details"
  // member.
  if (!details) details.emplace();
  (*details)[std::string(key)] = std::move(value);
  return *this;
}

nlohmann::json AppError::serialize() const {
  // nlohmann::json keeps object members sorted by name.
  nlohmann::json j = nlohmann::json::object();
  j["kind"] = std::string(error_kind_name(kind));
  j["code"] = code;
  j["message"] = message;
  if (status) j["status"] = *status;
  if (details) {
    nlohmann::json d = nlohmann::json::object();
    for (const auto& [k, v] : *details) d[k] = v;
    j["details"] = std::move(d);
  }
  return j;
}

AppError io_error(std::string_view context, const IoFailure& failure) {
  std::string msg(context);
  msg += ": ";
  msg += failure.describe();
  return AppError::make_owned(ErrorKind::Internal, "IO_ERROR", std::move(msg));
}

AppError overloaded_error() {
  return AppError::make(ErrorKind::Internal, "INTERNAL",
                        "Программа сейчас перегружена и не смогла выполнить действие. Подождите немного и "
                        "попробуйте ещё раз.");
}

std::string take_chars(std::string_view text, std::size_t n) {
  return std::string(text.substr(0, utf8_prefix_bytes(text, n)));
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  // The cut is in bytes, the limit in characters: "привет" with n = 3 cuts at byte 6 of 12 and
  // gives "при…", four characters in all. A text of exactly n characters comes back unchanged.
  std::size_t cut = utf8_prefix_bytes(text, n);
  if (cut >= text.size()) return std::string(text);
  std::string out(text.substr(0, cut));
  out += "\u2026";
  return out;
}

}  // namespace talmira
