export type DiagnosticKind = "command" | "error" | "action" | "screen";

/** One recorded event; keys in this order, `code` and `ms` only when set. */
export interface DiagnosticEntry {
  t: string;
  kind: DiagnosticKind;
  name: string;
  code?: string;
  ms?: number;
}

export interface DiagnosticExtra {
  code?: unknown;
  ms?: unknown;
}

const NAME_PATTERN = /^[A-Za-z0-9_.:/-]{1,64}$/;
const CODE_PATTERN = /^[A-Z0-9_]{1,48}$/;

export function isDiagnosticName(name: unknown): name is string {
  return typeof name === "string" && NAME_PATTERN.test(name);
}

export function isDiagnosticCode(code: unknown): code is string {
  return typeof code === "string" && CODE_PATTERN.test(code);
}

/**
 * A bounded in-memory record of the last commands, errors, user actions and
 * screens. Never persisted: a reload starts it empty.
 */
export class DiagnosticsLog {
  readonly capacity: number;
  private list: DiagnosticEntry[] = [];
  private lastCode: string | null = null;
  private readonly now: () => Date;

  constructor(capacity = 80, now: () => Date = () => new Date()) {
    this.capacity = capacity;
    this.now = now;
  }

  get entries(): readonly DiagnosticEntry[] {
    return this.list;
  }

  get lastErrorCode(): string | null {
    return this.lastCode;
  }

  push(kind: DiagnosticKind, name: string, extra: DiagnosticExtra = {}): void {
    if (!isDiagnosticName(name)) return;
    const entry: DiagnosticEntry = { t: this.now().toISOString(), kind, name };
    if (isDiagnosticCode(extra.code)) {
      entry.code = extra.code;
      if (kind === "command" || kind === "error") this.lastCode = extra.code;
    }
    if (typeof extra.ms === "number" && Number.isFinite(extra.ms)) {
      entry.ms = Math.round(extra.ms);
    }
    this.list.push(entry);
    if (this.list.length > this.capacity) {
      this.list.splice(0, this.list.length - this.capacity);
    }
  }

  /** The last `count` entries, oldest first. */
  snapshot(count = 40): DiagnosticEntry[] {
    if (count <= 0) return [];
    return this.list.slice(-count).map((e) => ({ ...e }));
  }

  lastError(): string | null {
    return this.lastCode;
  }
}

/** The one log of the page. */
export const diagnostics = new DiagnosticsLog();
