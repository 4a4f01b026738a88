/*
 * Each error pairs a kind and a fixed code with a Russian message; a bad reply and a failed
 * renewal share Internal and INTERNAL, so the message alone tells them apart.
 */
#include "service/auth_errors.h"

namespace talmira {

AppError auth_required_error() {
  return AppError::make(ErrorKind::Auth, "AUTH_REQUIRED", "Войдите в аккаунт «Тальмира», чтобы продолжить.");
}

AppError session_ended_error() {
  return AppError::make(ErrorKind::Auth, "UNAUTHORIZED", "Сеанс входа завершён. Войдите в аккаунт ещё раз.");
}

AppError bad_reply_error() {
  return AppError::make(ErrorKind::Internal, "INTERNAL", "Сервер «Тальмира» вернул некорректный ответ. Попробуйте позже.");
}

AppError renewal_failed_error() {
  return AppError::make(ErrorKind::Internal, "INTERNAL", "Не удалось обновить вход в аккаунт. Попробуйте ещё раз.");
}

}  // namespace talmira
