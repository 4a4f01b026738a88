import type { ElementType, HTMLAttributes } from "react";
import { cx } from "./cx";

export function Panel({ as: Tag = "section", className, ...rest }: HTMLAttributes<HTMLElement> & { as?: ElementType }) {
  return <Tag className={cx("rounded-xl border border-line bg-surface shadow-panel", className)} {...rest} />;
}

/** "→" for the eye, the label for screen readers only. */
export function ArrowLabel({ label }: { label: string }) {
  return (
    <>
      <span aria-hidden="true">→</span>
      <span className="sr-only">{label}</span>
    </>
  );
}
