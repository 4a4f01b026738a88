import { useEffect, useRef, useState, type FocusEvent } from "react";
import { CircleAlert, CircleCheck, Info, X } from "lucide-react";
import { useLatest } from "../bridge";
import { IconButton, cx } from "../primitives";
import { useApp, type Toast } from "../shared/appContext";
import { PausableTimer } from "./PausableTimer";

export const TOAST_LIFETIME_MS = 6_000;

const ICONS = { error: CircleAlert, success: CircleCheck, info: Info } as const;
const ICON_COLOURS = { error: "text-danger", success: "text-success", info: "text-cobalt" } as const;

interface ToastItemProps {
  toast: Toast;
  paused: boolean;
  onDismiss: (id: number) => void;
  onFocusInside: (id: number) => void;
}

function ToastItem({ toast, paused, onDismiss, onFocusInside }: ToastItemProps) {
  const dismiss = useLatest(onDismiss);
  const timer = useRef<PausableTimer | null>(null);

  useEffect(() => {
    if (toast.tone === "error") return;
    const t = new PausableTimer(TOAST_LIFETIME_MS, () => dismiss.current(toast.id));
    timer.current = t;
    return () => t.cancel();
  }, [toast.id, toast.tone, dismiss]);

  useEffect(() => {
    const t = timer.current;
    if (!t) return;
    if (paused) t.pause();
    else t.resume();
  }, [paused]);

  const Icon = ICONS[toast.tone];
  return (
    <div
      onFocus={() => onFocusInside(toast.id)}
      className={cx(
        "fade-in pointer-events-auto flex items-start gap-2.5 rounded-lg border bg-surface py-2.5 pr-2 pl-3 shadow-float",
        toast.tone === "error" ? "border-danger-line" : "border-line",
      )}
    >
      <Icon aria-hidden="true" size={18} className={cx("mt-px shrink-0", ICON_COLOURS[toast.tone])} />
      <p className="min-w-0 flex-1 text-base break-words">
        {toast.tone === "error" && <span className="sr-only">Ошибка: </span>}
        {toast.text}
      </p>
      <IconButton label="Скрыть уведомление" size="sm" icon={<X size={16} />} onClick={() => dismiss.current(toast.id)} className="-my-0.5" />
    </div>
  );
}

/**
 * The toasts at the bottom right, oldest at the top; paused while pointed at
 * or while the keyboard focus is inside. The focus is held as the id of the
 * toast that has it: the web view sends no focusout when a focused element is
 * removed, so the pause ends with the toast that held the focus.
 */
export function ToastStack() {
  const { toasts, dismissToast } = useApp();
  const [hovered, setHovered] = useState(false);
  const [focusedId, setFocusedId] = useState<number | null>(null);
  const focused = focusedId !== null && toasts.some((t) => t.id === focusedId);
  const paused = hovered || focused;

  const onBlur = (e: FocusEvent<HTMLDivElement>) => {
    if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocusedId(null);
  };

  return (
    <div
      role="status"
      aria-live="polite"
      data-screenshot-exclude=""
      className="pointer-events-none fixed right-4 bottom-4 z-50 flex flex-col gap-2 sm:right-6 sm:bottom-6"
      style={{ width: "min(380px, calc(100vw - 32px))" }}
      onPointerEnter={() => setHovered(true)}
      onPointerLeave={() => setHovered(false)}
      onBlur={onBlur}
    >
      {toasts.map((t) => (
        <ToastItem key={t.id} toast={t} paused={paused} onDismiss={dismissToast} onFocusInside={setFocusedId} />
      ))}
    </div>
  );
}
