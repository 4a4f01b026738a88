// The checks the sign-in and registration forms make before anything is
// sent. The core checks again and sets the upper limits.

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export const EMAIL_MESSAGE = "Укажите почту в формате name@clinic.ru.";
export const PASSWORD_HINT = "Не короче 8 символов.";
export const PASSWORD_MISSING = "Введите пароль.";
export const ORGANIZATION_MESSAGE = "Укажите название клиники или компании.";

export type AuthFormMode = "login" | "register";

export interface AuthFields {
  email: string;
  password: string;
  organization: string;
}

export interface AuthFieldErrors {
  email?: string;
  password?: string;
  organization?: string;
}

/** The messages of the fields that do not pass; empty when all pass. */
export function validateAuthFields(mode: AuthFormMode, f: AuthFields): AuthFieldErrors {
  const errors: AuthFieldErrors = {};
  if (!EMAIL.test(f.email.trim())) errors.email = EMAIL_MESSAGE;
  if (mode === "register") {
    if (f.password.length < 8) errors.password = PASSWORD_HINT;
    if (f.organization.trim().length < 2) errors.organization = ORGANIZATION_MESSAGE;
  } else if (f.password.length === 0) {
    errors.password = PASSWORD_MISSING;
  }
  return errors;
}
