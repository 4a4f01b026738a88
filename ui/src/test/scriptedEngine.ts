// Answers the page's `engine_call` per engine method, as the processing
// engine would through the core; a method may be held so that a test decides
// when and how each of its calls ends.
import type { FakeBridge } from "./fakeBridge";

export interface EngineCall {
  method: string;
  params: Record<string, unknown>;
  request_id: string | null;
}

export interface HeldCall extends EngineCall {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

type Reply = (params: Record<string, unknown>, call: EngineCall) => unknown;

const HOLD = Symbol("hold");

export class ScriptedEngine {
  calls: EngineCall[] = [];
  private replies = new Map<string, Reply | typeof HOLD>();
  private held: HeldCall[] = [];

  constructor(fake: FakeBridge) {
    fake.on("engine_call", (args) => this.handle(args));
  }

  /** Answers `method` with a value, or with what the function returns (a throw rejects). */
  on(method: string, reply: unknown): this {
    this.replies.set(method, typeof reply === "function" ? (reply as Reply) : () => reply);
    return this;
  }

  /** Opens a new session at each session.create ("s-1", "s-2", …) and closes sessions without a word. */
  opensSessions(): this {
    let n = 0;
    return this.on("session.create", () => ({ session_id: `s-${++n}` })).on("session.close", null);
  }

  /** Rejects every call of `method` with the core's error record. */
  fail(method: string, error: unknown): this {
    this.replies.set(method, () => {
      throw error;
    });
    return this;
  }

  hold(method: string): this {
    this.replies.set(method, HOLD);
    return this;
  }

  /** The oldest held call of `method`. */
  take(method: string): HeldCall {
    const i = this.held.findIndex((h) => h.method === method);
    if (i < 0) throw new Error(`no held call of ${method}`);
    return this.held.splice(i, 1)[0];
  }

  heldCount(method: string): number {
    return this.held.filter((h) => h.method === method).length;
  }

  callsOf(method: string): EngineCall[] {
    return this.calls.filter((c) => c.method === method);
  }

  methods(): string[] {
    return this.calls.map((c) => c.method);
  }

  private handle(args: Record<string, unknown>): unknown {
    const call: EngineCall = {
      method: String(args.method),
      params: (args.params ?? {}) as Record<string, unknown>,
      request_id: (args.request_id ?? null) as string | null,
    };
    this.calls.push(call);
    const reply = this.replies.get(call.method);
    if (reply === HOLD) {
      return new Promise((resolve, reject) => this.held.push({ ...call, resolve, reject }));
    }
    if (!reply) throw { kind: "engine", code: "INTERNAL", message: `no reply scripted for ${call.method}` };
    return reply(call.params, call);
  }
}
