import { useEffect, useId, useRef, type ReactNode } from "react";
import { X } from "lucide-react";
import { useLatest } from "../bridge";
import { cx } from "./cx";
import { IconButton } from "./Button";

export type DialogWidth = "sm" | "md" | "lg";

const WIDTHS: Record<DialogWidth, number> = { sm: 440, md: 600, lg: 820 };

export interface DialogProps {
  open: boolean;
  onClose: () => void;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  width?: DialogWidth;
}

/**
 * A modal dialog of the web view. Escape and the close button only ask the
 * caller to close; its content is mounted only while it is open. The focus
 * goes to the content's control marked data-autofocus, else to the first
 * control; closing (rather than removing) the dialog gives it back to where
 * it was.
 */
export function Dialog({ open, onClose, title, description, children, footer, width = "md" }: DialogProps) {
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId();
  const descriptionId = useId();
  // The listeners below live as long as the element; they read the close
  // action and the open flag of the latest committed render.
  const onCloseRef = useLatest(onClose);
  const openRef = useLatest(open);

  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (open && !el.open) {
      el.showModal();
      // React focuses an autoFocus control while it mounts, before the
      // dialog is shown; showing it then moves the focus to its first
      // control. A control marked data-autofocus gets it back.
      el.querySelector<HTMLElement>("[data-autofocus]")?.focus();
    }
    if (!open && el.open) el.close();
  }, [open]);

  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const onCancel = (e: Event) => {
      e.preventDefault();
      onCloseRef.current();
    };
    // The web view may still close the dialog on a repeated Escape; the
    // caller hears about it like any other close request.
    const onNativeClose = () => {
      if (openRef.current) onCloseRef.current();
    };
    el.addEventListener("cancel", onCancel);
    el.addEventListener("close", onNativeClose);
    return () => {
      el.removeEventListener("cancel", onCancel);
      el.removeEventListener("close", onNativeClose);
    };
  }, [onCloseRef, openRef]);

  const size = WIDTHS[width];
  return (
    <dialog
      ref={ref}
      data-screenshot-exclude=""
      aria-labelledby={titleId}
      aria-describedby={description != null ? descriptionId : undefined}
      className={cx(
        "m-auto flex-col overflow-hidden rounded-xl border border-line bg-surface p-0 text-graphite shadow-float open:flex",
      )}
      style={{ width: `min(${size}px, calc(100vw - 48px))`, maxHeight: "calc(100vh - 48px)" }}
    >
      {open && (
        <>
          <header className="flex items-start gap-3 px-5 pt-4 pb-3">
            <div className="min-w-0 flex-1">
              <h2 id={titleId} className="text-lg font-semibold">
                {title}
              </h2>
              {description != null && (
                <p id={descriptionId} className="mt-0.5 text-sm text-muted">
                  {description}
                </p>
              )}
            </div>
            <IconButton label="Закрыть" size="sm" icon={<X size={18} />} onClick={() => onCloseRef.current()} className="-mr-2" />
          </header>
          <div className="min-h-0 flex-auto overflow-auto px-5 pb-4">{children}</div>
          {footer != null && (
            <footer className="flex justify-end gap-2 border-t border-line bg-canvas/60 px-5 py-3">{footer}</footer>
          )}
        </>
      )}
    </dialog>
  );
}
