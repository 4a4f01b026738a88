/** The error record of every failed command, as the page holds it. */
export interface AppError {
  kind: string;
  code: string;
  message: string;
  details?: Record<string, unknown>;
  status?: number;
}

export const UNEXPECTED_ERROR_MESSAGE = "Непредвиденная ошибка.";

export function isAppError(value: unknown): value is AppError {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.kind === "string" && typeof v.code === "string" && typeof v.message === "string";
}

function internal(message: string): AppError {
  return { kind: "internal", code: "INTERNAL", message };
}

/**
 * Normalises any rejection value; the first matching rule wins: a core error
 * record passes unchanged, a text (the shell's own refusals) becomes its
 * message, a runtime error keeps its message, anything else gets a fixed text.
 */
export function toAppError(value: unknown): AppError {
  if (isAppError(value)) return value;
  if (typeof value === "string") return internal(value);
  if (value instanceof Error) return internal(value.message);
  return internal(UNEXPECTED_ERROR_MESSAGE);
}

/** Both codes mean that the engine session of a run is gone. */
export function isSessionLostError(error: AppError): boolean {
  return error.code === "SESSION_NOT_FOUND" || error.code === "ENGINE_RESTARTED";
}
