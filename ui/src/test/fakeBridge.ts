// A scriptable stand-in for the shell's page bridge: the same object shape,
// listener table and delivery path as the real one, with replies set per test.
import type { EventRecord, TalmiraIpc } from "../bridge/ipc";

export type Reply = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

interface Listener {
  event: string;
  handler: unknown;
  eventId: number;
}

export interface Deferred {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

export class FakeBridge {
  calls: Call[] = [];
  private replies = new Map<string, Reply>();
  private callbacks = new Map<unknown, (record: EventRecord) => void>();
  private listeners: Listener[] = [];
  private nextId = 1;
  private pending: Array<{ cmd: string; deferred: Deferred }> = [];

  readonly ipc: TalmiraIpc & { __deliver(handler: unknown, record: EventRecord): void };

  constructor() {
    this.ipc = Object.freeze({
      invoke: (cmd: string, args: Record<string, unknown>) => this.invoke(cmd, args),
      transformCallback: (fn: (record: EventRecord) => void) => {
        const id = this.nextId++;
        this.callbacks.set(id, fn);
        return id;
      },
      unregisterCallback: (id: unknown) => {
        this.callbacks.delete(id);
      },
      __deliver: (handler: unknown, record: EventRecord) => {
        this.callbacks.get(handler)?.(record);
      },
    });
  }

  install(): this {
    window.__TALMIRA_IPC__ = this.ipc;
    return this;
  }

  /** Forgets every call, reply, listener and pending answer. */
  reset(): void {
    this.calls = [];
    this.replies.clear();
    this.callbacks.clear();
    this.listeners = [];
    this.pending = [];
  }

  /** Answers `cmd` with the reply's value; a reply that throws rejects with what it threw. */
  on(cmd: string, reply: Reply): this;
  on(cmd: string, value: unknown): this;
  on(cmd: string, reply: unknown): this {
    this.replies.set(cmd, typeof reply === "function" ? (reply as Reply) : () => reply);
    return this;
  }

  /** Rejects `cmd` with this value (a core error record or the shell's text). */
  reject(cmd: string, reason: unknown): this {
    this.replies.set(cmd, () => {
      throw reason;
    });
    return this;
  }

  /** Holds every call of `cmd` until the test answers it through `takePending`. */
  hold(cmd: string): this {
    this.replies.set(cmd, HOLD);
    return this;
  }

  /** The oldest held call of `cmd`. */
  takePending(cmd: string): Deferred {
    const i = this.pending.findIndex((p) => p.cmd === cmd);
    if (i < 0) throw new Error(`no pending call of ${cmd}`);
    return this.pending.splice(i, 1)[0].deferred;
  }

  pendingCount(cmd: string): number {
    return this.pending.filter((p) => p.cmd === cmd).length;
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  listenerCount(event?: string): number {
    return this.listeners.filter((l) => event === undefined || l.event === event).length;
  }

  /** Delivers an event to every listener of it, as the shell does. */
  emit(event: string, payload: unknown): void {
    for (const l of [...this.listeners]) {
      if (l.event === event) this.ipc.__deliver(l.handler, { event, id: l.eventId, payload });
    }
  }

  private invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    if (cmd === "plugin:event|listen" && !this.replies.has(cmd)) {
      const eventId = this.nextId++;
      this.listeners.push({ event: String(args.event), handler: args.handler, eventId });
      return Promise.resolve(eventId);
    }
    if (cmd === "plugin:event|unlisten" && !this.replies.has(cmd)) {
      this.listeners = this.listeners.filter((l) => !(l.event === args.event && l.eventId === args.eventId));
      return Promise.resolve(null);
    }
    const reply = this.replies.get(cmd);
    if (reply === HOLD) {
      return new Promise((resolve, reject) => this.pending.push({ cmd, deferred: { resolve, reject } }));
    }
    if (!reply) return Promise.reject(`command ${cmd} not allowed`);
    try {
      return Promise.resolve(reply(args));
    } catch (err) {
      return Promise.reject(err);
    }
  }
}

const HOLD: Reply = () => undefined;
