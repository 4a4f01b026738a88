// Readers of the event payloads the page relies on. The bridge hands a
// handler only a payload that reads as its record; anything else is dropped
// there and noted in the diagnostics, so no screen sees null or a text where
// it expects a record.
import type { AuthStatus, EngineStatus, NetStatusEvent } from "./types";

export type PayloadReader<P> = (value: unknown) => value is P;

type Fields = Record<string, unknown>;

/** A JSON object: not null, not an array. */
export function isRecord(value: unknown): value is Fields {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const isText = (v: unknown): v is string => typeof v === "string";
const isTextOrNull = (v: unknown) => v === null || isText(v);

function isUserInfo(v: unknown): boolean {
  return (
    isRecord(v) &&
    isText(v.id) &&
    isText(v.email) &&
    (v.full_name === undefined || isTextOrNull(v.full_name)) &&
    (v.email_verified === undefined || typeof v.email_verified === "boolean")
  );
}

function isOrganizationInfo(v: unknown): boolean {
  return isRecord(v) && isText(v.id) && isText(v.name);
}

export function isAuthStatus(value: unknown): value is AuthStatus {
  return (
    isRecord(value) &&
    typeof value.logged_in === "boolean" &&
    (value.user === null || isUserInfo(value.user)) &&
    (value.organization === null || isOrganizationInfo(value.organization)) &&
    typeof value.from_cache === "boolean"
  );
}

const ENGINE_STATES: ReadonlySet<unknown> = new Set(["starting", "ready", "restarting", "failed"]);

export function isEngineStatus(value: unknown): value is EngineStatus {
  return (
    isRecord(value) &&
    ENGINE_STATES.has(value.state) &&
    isTextOrNull(value.engine_version) &&
    isTextOrNull(value.message)
  );
}

export function isNetStatus(value: unknown): value is NetStatusEvent {
  return isRecord(value) && typeof value.online === "boolean";
}
