// The page's only contact with the shell's page bridge. Nothing else in the
// page reads `window.__TALMIRA_IPC__`.

export const BRIDGE_MISSING_MESSAGE = "«Тальмира» запускается только как программа для Linux.";

/** What the shell delivers to a registered callback for one event. */
export interface EventRecord {
  event: string;
  id: unknown;
  payload: unknown;
}

/** The object the shell defines at document start. */
export interface TalmiraIpc {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  transformCallback(fn: (record: EventRecord) => void): unknown;
  unregisterCallback(id: unknown): void;
}

declare global {
  interface Window {
    __TALMIRA_IPC__?: TalmiraIpc;
  }
}

export type Unsubscribe = () => Promise<void>;

export interface BridgeHandle {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unsubscribe>;
}

let handle: BridgeHandle | null = null;

function isIpc(value: unknown): value is TalmiraIpc {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return (
    typeof v.invoke === "function" &&
    typeof v.transformCallback === "function" &&
    typeof v.unregisterCallback === "function"
  );
}

function makeHandle(ipc: TalmiraIpc): BridgeHandle {
  return {
    invoke: (cmd, args) => ipc.invoke(cmd, args),
    async listen(event, handler) {
      let active = true;
      const callbackId = ipc.transformCallback((record) => {
        if (active) handler(record?.payload);
      });
      let eventId: unknown;
      try {
        eventId = await ipc.invoke("plugin:event|listen", {
          event,
          target: { kind: "Any" },
          handler: callbackId,
        });
      } catch (err) {
        active = false;
        ipc.unregisterCallback(callbackId);
        throw err;
      }
      return async () => {
        if (!active) return;
        active = false;
        // The page-side listener goes first, so nothing arrives after this.
        ipc.unregisterCallback(callbackId);
        await ipc.invoke("plugin:event|unlisten", { event, eventId });
      };
    },
  };
}

/**
 * Resolves when the shell's page bridge is present and keeps its handle; a
 * second call resolves at once.
 */
export async function initBridge(): Promise<void> {
  if (handle) return;
  const ipc = typeof window === "undefined" ? undefined : window.__TALMIRA_IPC__;
  if (!isIpc(ipc)) throw new Error(BRIDGE_MISSING_MESSAGE);
  handle = makeHandle(ipc);
}

/** The bridge handle; throws until `initBridge` has succeeded. */
export function bridge(): BridgeHandle {
  if (!handle) throw new Error("bridge is not initialised");
  return handle;
}
