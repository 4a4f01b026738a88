import { useEffect, useLayoutEffect, useRef, type RefObject } from "react";
import type { Subscribe } from "./client";

/**
 * A stable reference whose value is replaced by each committed render's
 * value, for long-lived callbacks that must see the current state.
 */
export function useLatest<T>(value: T): RefObject<T> {
  const ref = useRef(value);
  useLayoutEffect(() => {
    ref.current = value;
  });
  return ref;
}

/**
 * Subscribes once per mount; the handler called is always the one of the
 * latest render. A subscription that resolves after unmount is ended at once,
 * and a failed one simply leaves the handler unattached.
 */
export function useEventSubscription<P>(subscribe: Subscribe<P>, handler: (payload: P) => void): void {
  const latest = useLatest(handler);
  const subscribeRef = useRef(subscribe);
  useEffect(() => {
    let unmounted = false;
    let unsubscribe: (() => Promise<void>) | null = null;
    const end = (u: () => Promise<void>) => {
      u().catch(() => undefined);
    };
    subscribeRef
      .current((payload) => {
        if (!unmounted) latest.current(payload);
      })
      .then(
        (u) => {
          if (unmounted) end(u);
          else unsubscribe = u;
        },
        () => undefined,
      );
    return () => {
      unmounted = true;
      if (unsubscribe) end(unsubscribe);
    };
  }, [latest]);
}
