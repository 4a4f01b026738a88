import { diagnostics } from "./diagnostics";
import { toAppError } from "./errors";
import { bridge, type Unsubscribe } from "./ipc";
import { isAuthStatus, isEngineStatus, isNetStatus, isRecord, type PayloadReader } from "./payloads";
import type {
  ApiReply,
  AppInfo,
  AuthStatus,
  CloseBlockedEvent,
  EngineProgress,
  EngineStatus,
  FeedbackSubmitResult,
  FileDragEvent,
  FileRole,
  GenerateStageEvent,
  HistoryEntry,
  NetCheckResult,
  NetStatusEvent,
  PickedFile,
  Settings,
  TranscribeResult,
} from "./types";

type Args = Record<string, unknown>;

function monotonicNow(): number {
  return performance.now();
}

/**
 * Invokes one core command and resolves with its JSON result unchanged, or
 * rejects with an `AppError`. Every call is timed and recorded under its log
 * name; a log name the diagnostics refuse loses only the record.
 */
export async function callCommand<T = unknown>(command: string, args?: Args | null, logName: string = command): Promise<T> {
  const started = monotonicNow();
  try {
    const result = await bridge().invoke(command, args ?? {});
    diagnostics.push("command", logName, { ms: monotonicNow() - started });
    return result as T;
  } catch (raw) {
    const error = toAppError(raw);
    diagnostics.push("command", logName, { code: error.code, ms: monotonicNow() - started });
    throw error;
  }
}

/** "api:" + method + ":" + path, a long identifier in the last segment hidden. */
export function apiLogName(method: string, path: string): string {
  return `api:${method}:${path.replace(/\/[A-Za-z0-9_-]{16,}$/, "/:id")}`;
}

export interface RegisterFields {
  email: string;
  password: string;
  organization_name: string;
  full_name: string | null;
  [key: string]: unknown;
}

export type EventHandler<P> = (payload: P) => void;
export type Subscribe<P> = (handler: EventHandler<P>) => Promise<Unsubscribe>;

/** The code under which a payload that does not read is noted. */
export const BAD_EVENT_PAYLOAD = "BAD_EVENT_PAYLOAD";

/**
 * Subscribes to one event. A payload that does not read as the event's
 * record never reaches the handler: it is noted in the diagnostics and
 * dropped.
 */
function subscriber<P>(event: string, reads: PayloadReader<P>): Subscribe<P> {
  return async (handler) =>
    bridge().listen(event, (payload) => {
      if (reads(payload)) handler(payload);
      else diagnostics.push("error", `event:${event}`, { code: BAD_EVENT_PAYLOAD });
    });
}

const anyRecord = <P>(value: unknown): value is P => isRecord(value);

export interface CommandClient {
  engine<T = unknown>(method: string, params: Args, requestId?: string | null): Promise<T>;
  authRegister(fields: RegisterFields): Promise<unknown>;
  authVerifyEmail(email: string, code: string): Promise<AuthStatus>;
  authResendCode(email: string): Promise<unknown>;
  authLogin(email: string, password: string): Promise<AuthStatus>;
  authLogout(): Promise<AuthStatus>;
  authStatus(refresh: boolean): Promise<AuthStatus>;
  api<T = ApiReply>(method: string, path: string, body?: unknown, idempotencyKey?: string | null, query?: unknown): Promise<T>;
  generateOutputs<T = unknown>(sessionId: string, outputDir: string, mode: string): Promise<T>;
  memorySync<T = unknown>(): Promise<T>;
  feedbackSubmit(payload: unknown): Promise<FeedbackSubmitResult>;
  speechTranscribe(audioBase64: string): Promise<TranscribeResult>;
  appInfo(): Promise<AppInfo>;
  netCheck(): Promise<NetCheckResult>;
  engineStatus(): Promise<EngineStatus>;
  openPath(path: string): Promise<null>;
  revealPath(path: string): Promise<null>;
  pickFiles(role: FileRole): Promise<PickedFile[]>;
  pickFolder(defaultPath?: string | null): Promise<string | null>;
  pickSavePath(defaultName: string): Promise<string | null>;
  settingsGet(): Promise<Settings>;
  settingsSet(settings: Settings): Promise<Settings>;
  historyList(): Promise<HistoryEntry[]>;
  on: {
    engineProgress: Subscribe<EngineProgress>;
    engineStatus: Subscribe<EngineStatus>;
    authChanged: Subscribe<AuthStatus>;
    netStatus: Subscribe<NetStatusEvent>;
    fileDrag: Subscribe<FileDragEvent>;
    generateStage: Subscribe<GenerateStageEvent>;
    closeBlocked: Subscribe<CloseBlockedEvent>;
  };
}

const orNull = (v: unknown) => (v === undefined ? null : v);

export const client: CommandClient = {
  engine: (method, params, requestId) =>
    callCommand("engine_call", { method, params, request_id: orNull(requestId) }, `engine:${method}`),
  authRegister: (fields) => callCommand("auth_register", fields),
  authVerifyEmail: (email, code) => callCommand("auth_verify_email", { email, code }),
  authResendCode: (email) => callCommand("auth_resend_code", { email }),
  authLogin: (email, password) => callCommand("auth_login", { email, password }),
  authLogout: () => callCommand("auth_logout"),
  authStatus: (refresh) => callCommand("auth_status", { refresh }),
  api: (method, path, body, idempotencyKey, query) =>
    callCommand(
      "api_request",
      { method, path, body: orNull(body), idempotency_key: orNull(idempotencyKey), query: orNull(query) },
      apiLogName(method, path),
    ),
  generateOutputs: (sessionId, outputDir, mode) =>
    callCommand("generate_outputs", { session_id: sessionId, output_dir: outputDir, mode }, `generate_outputs:${mode}`),
  memorySync: () => callCommand("memory_sync"),
  feedbackSubmit: (payload) => callCommand("feedback_submit", { payload }),
  speechTranscribe: (audioBase64) => callCommand("speech_transcribe", { audio_base64: audioBase64 }),
  appInfo: () => callCommand("app_info"),
  netCheck: () => callCommand("net_check"),
  engineStatus: () => callCommand("engine_status"),
  openPath: (path) => callCommand("open_path", { path }),
  revealPath: (path) => callCommand("reveal_path", { path }),
  pickFiles: (role) => callCommand("pick_files", { role }),
  pickFolder: (defaultPath) => callCommand("pick_folder", { default_path: orNull(defaultPath) }),
  pickSavePath: (defaultName) => callCommand("pick_save_path", { default_name: defaultName }),
  settingsGet: () => callCommand("settings_get"),
  settingsSet: (settings) => callCommand("settings_set", { settings }),
  historyList: () => callCommand("history_list"),
  on: {
    engineProgress: subscriber("engine://progress", anyRecord<EngineProgress>),
    engineStatus: subscriber("engine://status", isEngineStatus),
    authChanged: subscriber("auth://changed", isAuthStatus),
    netStatus: subscriber("net://status", isNetStatus),
    fileDrag: subscriber("files://drag", anyRecord<FileDragEvent>),
    generateStage: subscriber("generate://stage", anyRecord<GenerateStageEvent>),
    closeBlocked: subscriber("app://close-blocked", anyRecord<CloseBlockedEvent>),
  },
};
