import type { ComponentProps, ReactNode, SelectHTMLAttributes } from "react";
import { ChevronDown } from "lucide-react";
import { cx } from "./cx";

const FIELD =
  "rounded-md border border-control bg-surface px-3 text-base text-graphite placeholder:text-muted hover:border-ink-3 focus-visible:border-cobalt aria-invalid:border-danger disabled:bg-sunken";

// Only text fields are drawn sunken when read-only. A drop-down is never
// "read-write" in the selector sense, so it always matches :read-only and
// must not take these.
const TEXT_FIELD = `${FIELD} read-only:bg-sunken read-only:border-line`;

export function FieldLabel({ htmlFor, hint, children, className }: { htmlFor?: string; hint?: ReactNode; children: ReactNode; className?: string }) {
  return (
    <label htmlFor={htmlFor} className={cx("mb-1 block text-sm font-medium text-ink-2", className)}>
      {children}
      {hint != null && <span className="ml-1.5 font-normal text-muted">{hint}</span>}
    </label>
  );
}

interface Invalid {
  invalid?: boolean;
}

export function TextInput({ invalid, className, ...rest }: ComponentProps<"input"> & Invalid) {
  return <input aria-invalid={invalid || undefined} className={cx(TEXT_FIELD, "h-9", className ?? "w-full")} {...rest} />;
}

export function TextArea({ invalid, className, rows = 4, ...rest }: ComponentProps<"textarea"> & Invalid) {
  return (
    <textarea
      rows={rows}
      aria-invalid={invalid || undefined}
      className={cx(TEXT_FIELD, "resize-y py-2", rows >= 4 && "min-h-24", className ?? "w-full")}
      {...rest}
    />
  );
}

export function SelectBox({ invalid, className, children, ...rest }: SelectHTMLAttributes<HTMLSelectElement> & Invalid) {
  return (
    <span className={cx("relative inline-block", className ?? "w-full")}>
      <select aria-invalid={invalid || undefined} className={cx(FIELD, "h-9 w-full appearance-none pr-8")} {...rest}>
        {children}
      </select>
      <ChevronDown aria-hidden="true" size={16} className="pointer-events-none absolute top-1/2 right-2.5 -translate-y-1/2 text-ink-3" />
    </span>
  );
}

interface ToggleProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  label: ReactNode;
  disabled?: boolean;
  id?: string;
  className?: string;
}

export function Checkbox({ checked, onChange, label, disabled, id, className }: ToggleProps) {
  return (
    <label className={cx("inline-flex items-start gap-2 text-base", disabled ? "text-muted" : "cursor-pointer", className)}>
      <input
        id={id}
        type="checkbox"
        className="mt-0.5 size-4 accent-cobalt"
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange(e.currentTarget.checked)}
      />
      <span>{label}</span>
    </label>
  );
}

export function Switch({ checked, onChange, label, disabled, id, className }: ToggleProps) {
  return (
    <label className={cx("inline-flex items-center gap-2.5 text-base", disabled ? "text-muted" : "cursor-pointer", className)}>
      <button
        id={id}
        type="button"
        role="switch"
        aria-checked={checked}
        disabled={disabled}
        onClick={() => onChange(!checked)}
        className={cx(
          "relative inline-flex h-5 w-9 shrink-0 items-center rounded-full transition-colors",
          checked ? "bg-cobalt" : "bg-control",
        )}
      >
        <span
          aria-hidden="true"
          className={cx(
            "inline-block size-4 rounded-full bg-white shadow-[0_1px_2px_rgb(0_0_0/0.2)] transition-transform",
            checked ? "translate-x-4.5" : "translate-x-0.5",
          )}
        />
      </button>
      <span>{label}</span>
    </label>
  );
}
