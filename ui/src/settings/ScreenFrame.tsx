import { useEffect, useId, useRef, type ReactNode } from "react";
import { Panel } from "../primitives";

/**
 * The frame of the history and settings screens: a centred column with the
 * title, which takes the keyboard focus when the screen is shown.
 */
export function ScreenFrame({ title, lead, children }: { title: string; lead?: ReactNode; children: ReactNode }) {
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    heading.current?.focus({ preventScroll: true });
  }, []);
  return (
    <div className="mx-auto w-full max-w-[1040px] px-8 pt-8 pb-12 below-narrow:px-4">
      <h1 ref={heading} tabIndex={-1} className="text-2xl font-semibold outline-none focus-visible:outline-none">
        {title}
      </h1>
      {lead != null && <p className="mt-1.5 max-w-[720px] text-ink-2">{lead}</p>}
      <div className="mt-6">{children}</div>
    </div>
  );
}

/** A panel with a level-two heading that labels it. */
export function SettingsSection({ title, children }: { title: string; children: ReactNode }) {
  const id = useId();
  return (
    <Panel aria-labelledby={id} className="p-5">
      <h2 id={id} className="mb-4 text-lg font-semibold">
        {title}
      </h2>
      <div className="flex flex-col gap-5">{children}</div>
    </Panel>
  );
}

/** Label and hint on the left, the controls on the right. */
export function SettingsRow({ label, hint, controlId, children }: { label: ReactNode; hint?: ReactNode; controlId?: string; children?: ReactNode }) {
  return (
    <div className="flex items-start justify-between gap-6 below-compact:flex-col below-compact:gap-2">
      <div className="min-w-0 flex-1">
        {controlId ? (
          <label htmlFor={controlId} className="block font-medium">
            {label}
          </label>
        ) : (
          <div className="font-medium">{label}</div>
        )}
        {hint != null && <div className="mt-0.5 text-sm text-muted">{hint}</div>}
      </div>
      {children != null && <div className="flex shrink-0 items-center gap-2">{children}</div>}
    </div>
  );
}
