import { cx } from "./cx";

/** A rotating ring; still when the user prefers reduced motion. */
export function Spinner({ size = 16, className }: { size?: number; className?: string }) {
  return (
    <span
      aria-hidden="true"
      className={cx("spin inline-block shrink-0 rounded-full border-2 border-current border-r-transparent", className)}
      style={{ width: size, height: size }}
    />
  );
}
