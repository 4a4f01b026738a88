import type { AriaRole, ReactNode } from "react";
import { CircleAlert, CircleCheck, Info, TriangleAlert, X } from "lucide-react";
import { cx } from "./cx";
import { IconButton } from "./Button";

export type NoticeTone = "info" | "success" | "warning" | "error" | "neutral";

const TONES: Record<NoticeTone, { box: string; icon: string; Icon: typeof Info }> = {
  info: { box: "bg-cobalt-soft border-cobalt-line", icon: "text-cobalt", Icon: Info },
  success: { box: "bg-success-soft border-[#bfe6d2]", icon: "text-success", Icon: CircleCheck },
  warning: { box: "bg-warning-soft border-warning-line", icon: "text-warning", Icon: TriangleAlert },
  error: { box: "bg-danger-soft border-danger-line", icon: "text-danger", Icon: CircleAlert },
  neutral: { box: "bg-canvas border-line", icon: "text-ink-3", Icon: Info },
};

export interface NoticeProps {
  tone?: NoticeTone;
  title?: ReactNode;
  children?: ReactNode;
  actions?: ReactNode;
  role?: AriaRole;
  onDismiss?: () => void;
  className?: string;
}

export function Notice({ tone = "info", title, children, actions, role, onDismiss, className }: NoticeProps) {
  const t = TONES[tone];
  const effectiveRole = role ?? (tone === "error" ? "alert" : undefined);
  return (
    <div role={effectiveRole} className={cx("flex gap-3 rounded-lg border p-3 text-graphite", t.box, className)}>
      <t.Icon aria-hidden="true" size={18} className={cx("mt-px shrink-0", t.icon)} />
      <div className="min-w-0 flex-1">
        {title != null && <div className="font-semibold">{title}</div>}
        {children != null && <div className="text-ink-2">{children}</div>}
        {actions != null && <div className="mt-2 flex flex-wrap gap-2">{actions}</div>}
      </div>
      {onDismiss && <IconButton label="Скрыть" size="sm" icon={<X size={16} />} onClick={onDismiss} className="-my-1 -mr-1" />}
    </div>
  );
}
