import { useEffect } from "react";

/**
 * Calls `refresh` when the window gains focus while `active`, at most once
 * per `intervalMs`. The interval starts afresh each time `active` begins to
 * hold, so the first focus after that always refreshes.
 */
export function useFocusRefresh(active: boolean, refresh: () => void, intervalMs: number): void {
  useEffect(() => {
    if (!active) return;
    let last: number | null = null;
    const onFocus = () => {
      const now = Date.now();
      if (last !== null && now - last < intervalMs) return;
      last = now;
      refresh();
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [active, refresh, intervalMs]);
}
