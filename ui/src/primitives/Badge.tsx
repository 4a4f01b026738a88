import type { ReactNode } from "react";
import { cx } from "./cx";

export type BadgeTone = "neutral" | "warning" | "success" | "accent" | "error";

const TONES: Record<BadgeTone, string> = {
  neutral: "bg-sunken text-ink-2",
  warning: "bg-warning-soft text-warning-ink",
  success: "bg-success-soft text-success-ink",
  accent: "bg-cobalt-soft text-cobalt-strong",
  error: "bg-danger-soft text-danger-ink",
};

export function Badge({ tone = "neutral", tooltip, children, className }: { tone?: BadgeTone; tooltip?: string; children: ReactNode; className?: string }) {
  return (
    <span title={tooltip} className={cx("inline-flex items-center rounded-full px-2 text-xs font-medium whitespace-nowrap", TONES[tone], className)}>
      {children}
    </span>
  );
}
