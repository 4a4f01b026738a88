import { useEffect } from "react";
import { client, type EngineStatus } from "../bridge";

/**
 * Asks for the engine status every `intervalMs` while `active`, and stores
 * each answer. An answer that comes back after the poll ended is stale and
 * dropped; a failure is ignored.
 */
export function useEnginePoll(active: boolean, store: (status: EngineStatus) => void, intervalMs: number): void {
  useEffect(() => {
    if (!active) return;
    let live = true;
    const id = setInterval(() => {
      client.engineStatus().then(
        (status) => {
          if (live) store(status);
        },
        () => undefined,
      );
    }, intervalMs);
    return () => {
      live = false;
      clearInterval(id);
    };
  }, [active, store, intervalMs]);
}
