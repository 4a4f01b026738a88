// The one error value of the core, and the result type that carries it.
//
// Every operation that can fail returns Result<T>: either its value or an
// AppError. Errors are values; nothing here throws. The message of an
// AppError is Russian text the page shows unchanged; technical causes go to
// the log, machine-readable facts into `details`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace talmira {

enum class ErrorKind : std::uint8_t {
  Engine,
  Network,
  Http,
  Auth,
  Validation,
  NotAllowed,
  Internal,
};

// "engine", "network", "http", "auth", "validation", "not_allowed", "internal".
std::string_view error_kind_name(ErrorKind kind);
std::optional<ErrorKind> error_kind_from_name(std::string_view name);

// A failure of the file system or of a low-level operation on files. Either
// an operating-system error number or a failure raised by the program itself.
struct IoFailure {
  int os_error = 0;   // errno value; 0 for a failure of the program's own
  std::string text;   // own failure text when os_error == 0

  static IoFailure from_errno(int err);
  static IoFailure custom(std::string text);
  // "<system description> (os error N)" or the own text.
  std::string describe() const;
};

struct AppError {
  ErrorKind kind = ErrorKind::Internal;
  std::string code;
  std::string message;
  std::optional<std::uint16_t> status;
  std::optional<std::map<std::string, nlohmann::json>> details;  // sorted by key

  static AppError make(ErrorKind kind, std::string_view code, std::string_view message);
  // Takes over an already formatted message.
  static AppError make_owned(ErrorKind kind, std::string_view code, std::string message);

  // Adds (or replaces) a detail; chains: err.with_detail("a", x).with_detail("b", y).
  AppError with_detail(std::string_view key, std::string value) &&;
  AppError& add_detail(std::string_view key, nlohmann::json value) &;

  // JSON form: "code", "details" (when present), "kind", "message", "status"
  // (when present), in byte order of the names.
  nlohmann::json serialize() const;

  bool operator==(const AppError&) const = default;
};

// kind Internal, code "IO_ERROR", message "<context>: <failure text>".
AppError io_error(std::string_view context, const IoFailure& failure);

// The answer of work for which no thread could be had (the system is out of
// threads, or too many commands wait their turn): internal "INTERNAL".
AppError overloaded_error();

// The text cut to n Unicode scalar values with "…" appended when longer.
std::string truncate_chars(std::string_view text, std::size_t n);
// The first n Unicode scalar values of the text.
std::string take_chars(std::string_view text, std::size_t n);

// ---------------------------------------------------------------------------
// Result<T, E>: a value or an error (AppError by default).

template <class E>
struct Unexpected {
  E error;
};

template <class T, class E = AppError>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)
  Result(Unexpected<E> u) : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(E error) : err_(std::move(error)) {}  // NOLINT(implicit)
  Result(Unexpected<E> u) : err_(std::move(u.error)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}

  E& error() & { return *err_; }
  const E& error() const& { return *err_; }
  E&& error() && { return std::move(*err_); }

 private:
  std::optional<E> err_;
};

using Status = Result<void>;
template <class T>
using IoResult = Result<T, IoFailure>;

inline Status ok_status() { return Status(); }

}  // namespace talmira

// Early return on failure. TRY yields the value:
//   auto text = TRY(read_text(path));
// TRY_STATUS is for results without a value:
//   TRY_STATUS(write(path, text));
// Both pass the error upward unchanged (the enclosing function's error type
// must be constructible from it).
#define TALMIRA_CONCAT_INNER(a, b) a##b
#define TALMIRA_CONCAT(a, b) TALMIRA_CONCAT_INNER(a, b)

#define TRY(expr)                                              \
  ({                                                           \
    auto TALMIRA_CONCAT(try_r_, __LINE__) = (expr);            \
    if (!TALMIRA_CONCAT(try_r_, __LINE__).ok())                \
      return std::move(TALMIRA_CONCAT(try_r_, __LINE__)).error(); \
    std::move(TALMIRA_CONCAT(try_r_, __LINE__)).value();       \
  })

#define TRY_STATUS(expr)                                       \
  do {                                                         \
    auto try_status_r_ = (expr);                               \
    if (!try_status_r_.ok()) return std::move(try_status_r_).error(); \
  } while (0)
