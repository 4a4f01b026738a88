import { cx } from "./cx";

export interface ProgressBarProps {
  value?: number | null;
  max?: number | null;
  label: string;
  className?: string;
}

/** Determinate when a value and a maximum above 0 are known, else a sliding bar. */
export function ProgressBar({ value, max, label, className }: ProgressBarProps) {
  const determinate =
    typeof value === "number" && Number.isFinite(value) && typeof max === "number" && Number.isFinite(max) && max > 0;
  const share = determinate ? Math.min(100, Math.max(0, (value / max) * 100)) : 0;
  return (
    <div
      role="progressbar"
      aria-label={label}
      aria-valuemin={determinate ? 0 : undefined}
      aria-valuemax={determinate ? max : undefined}
      aria-valuenow={determinate ? value : undefined}
      className={cx("relative h-1.5 w-full overflow-hidden rounded-full bg-sunken", className)}
    >
      {determinate ? (
        <div className="h-full rounded-full bg-cobalt transition-[width]" style={{ width: `${share}%` }} />
      ) : (
        <div className="progress-indeterminate absolute inset-y-0 left-0 w-2/5 rounded-full bg-cobalt" />
      )}
    </div>
  );
}
