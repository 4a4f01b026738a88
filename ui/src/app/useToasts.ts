import { useCallback, useState } from "react";
import type { Toast, ToastTone } from "../shared/appContext";

export const MAX_TOASTS = 4;

// Toast ids grow for the life of the page and are never reused.
let nextToastId = 1;

/** The toast list: at most four, oldest first. */
export function useToasts() {
  const [toasts, setToasts] = useState<Toast[]>([]);

  const notify = useCallback((text: string, tone: ToastTone = "info") => {
    const toast: Toast = { id: nextToastId++, text, tone };
    setToasts((list) => [...list.slice(-(MAX_TOASTS - 1)), toast]);
  }, []);

  const dismissToast = useCallback((id: number) => {
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);

  return { toasts, notify, dismissToast };
}
