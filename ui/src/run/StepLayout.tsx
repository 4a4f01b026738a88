import { useEffect, useRef, type ReactNode } from "react";
import { cx } from "../primitives/cx";

export interface StepLayoutProps {
  title: ReactNode;
  lead?: ReactNode;
  /** The step's body. */
  children?: ReactNode;
  footer?: ReactNode;
  width?: "normal" | "wide";
}

const WIDTHS = { normal: "max-w-[1040px]", wide: "max-w-[1180px]" } as const;

/**
 * The frame of every step screen: a heading that takes the keyboard focus, a
 * lead, the body that scrolls, and a footer that stays at the bottom of the
 * run area (in short windows the whole area scrolls and the footer sticks).
 */
export function StepLayout({ title, lead, children, footer, width = "normal" }: StepLayoutProps) {
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    heading.current?.focus({ preventScroll: true });
  }, []);
  const max = WIDTHS[width];
  return (
    <section className="flex h-full min-h-0 flex-col short:h-auto">
      <div className="relative min-h-0 flex-1 overflow-auto short:flex-none short:overflow-visible">
        <div className={cx("mx-auto w-full px-8 pt-6 pb-8 below-wide:px-6 below-narrow:px-4", max)}>
          <h1 ref={heading} tabIndex={-1} className="text-2xl font-semibold focus:outline-none">
            {title}
          </h1>
          {lead != null && <p className="mt-1.5 max-w-[720px] text-md text-ink-2">{lead}</p>}
          {children != null && <div className="mt-6">{children}</div>}
        </div>
      </div>
      {footer != null && (
        <footer className="shrink-0 border-t border-line bg-surface short:sticky short:bottom-0 short:z-10">
          <div className={cx("mx-auto flex w-full flex-wrap items-center gap-3 px-8 py-3 below-wide:px-6 below-narrow:px-4 [&>:last-child]:ml-auto", max)}>
            {footer}
          </div>
        </footer>
      )}
    </section>
  );
}

/** The footer's explanation (gate reasons, hints), read out politely when it changes. */
export function StepFooterNote({ text }: { text: ReactNode }) {
  return (
    <p aria-live="polite" className="min-w-[200px] flex-1 text-sm text-muted">
      {text}
    </p>
  );
}
