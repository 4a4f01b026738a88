import { useEffect, useLayoutEffect, useRef, type ReactNode, type RefObject } from "react";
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

/** Room kept between a focused control and the footer stuck below it. */
const FOOTER_CLEARANCE = 4;

/** The nearest element around `el` that scrolls vertically, or null. */
function scrollerOf(el: HTMLElement): HTMLElement | null {
  for (let e = el.parentElement; e; e = e.parentElement) {
    const y = getComputedStyle(e).overflowY;
    if (y === "auto" || y === "scroll" || y === "overlay") return e;
  }
  return null;
}

/**
 * In a short window the footer sticks to the bottom of the run area, which
 * scrolls: the area keeps the footer's height as scroll padding, so that the
 * browser brings a focused control into view above it, and a control that
 * still ends under it once focused is scrolled clear.
 */
function useClearOfFooter(section: RefObject<HTMLElement | null>, footer: RefObject<HTMLElement | null>) {
  useLayoutEffect(() => {
    const f = footer.current;
    const s = section.current;
    if (!f || !s) return;
    let scroller: HTMLElement | null = null;
    const sticks = () => getComputedStyle(f).position === "sticky";
    const measure = () => {
      if (scroller) scroller.style.scrollPaddingBottom = "";
      scroller = sticks() ? scrollerOf(f) : null;
      if (scroller) scroller.style.scrollPaddingBottom = `${Math.ceil(f.getBoundingClientRect().height) + FOOTER_CLEARANCE}px`;
    };
    measure();
    let frame = 0;
    const onFocus = (e: FocusEvent) => {
      const target = e.target as HTMLElement;
      if (f.contains(target)) return;
      cancelAnimationFrame(frame);
      // After the browser's own scroll to the control.
      frame = requestAnimationFrame(() => {
        if (!scroller || !target.isConnected || document.activeElement !== target) return;
        const t = target.getBoundingClientRect();
        const b = f.getBoundingClientRect();
        if (t.height > 0 && t.bottom > b.top - FOOTER_CLEARANCE && t.top < b.bottom) scroller.scrollTop += t.bottom - b.top + FOOTER_CLEARANCE;
      });
    };
    s.addEventListener("focusin", onFocus);
    window.addEventListener("resize", measure);
    const watch = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    watch?.observe(f);
    return () => {
      cancelAnimationFrame(frame);
      s.removeEventListener("focusin", onFocus);
      window.removeEventListener("resize", measure);
      watch?.disconnect();
      if (scroller) scroller.style.scrollPaddingBottom = "";
    };
  }, [section, footer]);
}

/**
 * The frame of every step screen: a heading that takes the keyboard focus, a
 * lead, the body that scrolls, and a footer that stays at the bottom of the
 * run area (in short windows the whole area scrolls and the footer sticks).
 */
export function StepLayout({ title, lead, children, footer, width = "normal" }: StepLayoutProps) {
  const heading = useRef<HTMLHeadingElement>(null);
  const section = useRef<HTMLElement>(null);
  const foot = useRef<HTMLElement>(null);
  useClearOfFooter(section, foot);
  useEffect(() => {
    heading.current?.focus({ preventScroll: true });
  }, []);
  const max = WIDTHS[width];
  return (
    <section ref={section} className="flex h-full min-h-0 flex-col short:h-auto">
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
        <footer ref={foot} className="shrink-0 border-t border-line bg-surface short:sticky short:bottom-0 short:z-10">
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
