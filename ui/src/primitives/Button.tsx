import type { ButtonHTMLAttributes, ReactNode, Ref } from "react";
import { cx } from "./cx";
import { Spinner } from "./Spinner";

export type ButtonVariant = "primary" | "secondary" | "ghost" | "quiet";
export type ButtonSize = "sm" | "md" | "lg";

export interface ButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type"> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  loading?: boolean;
  icon?: ReactNode;
  type?: "button" | "submit" | "reset";
  ref?: Ref<HTMLButtonElement>;
}

// A busy button is drawn as a disabled one (aria-disabled) but keeps its place
// in the keyboard order: see Button.
const VARIANTS: Record<ButtonVariant, string> = {
  primary:
    "bg-cobalt text-white shadow-[inset_0_-1px_0_rgb(0_0_0/0.12)] hover:bg-cobalt-strong disabled:bg-line-strong disabled:shadow-none aria-disabled:bg-line-strong aria-disabled:shadow-none",
  secondary:
    "bg-surface text-graphite border border-line-strong hover:bg-canvas hover:border-ink-3 disabled:text-muted aria-disabled:text-muted",
  ghost: "bg-transparent text-ink-2 hover:bg-canvas disabled:text-muted aria-disabled:text-muted",
  quiet:
    "bg-transparent text-cobalt hover:text-cobalt-strong hover:bg-sunken underline-offset-2 hover:underline disabled:text-muted aria-disabled:text-muted",
};

const SIZES: Record<ButtonSize, string> = {
  sm: "h-7 px-2.5 text-sm gap-1.5",
  md: "h-9 px-3.5 text-base gap-2",
  lg: "h-11 px-5 text-md gap-2",
};

export function Button({
  variant = "secondary",
  size = "md",
  loading = false,
  icon,
  type = "button",
  disabled,
  className,
  children,
  onClick,
  ...rest
}: ButtonProps) {
  // While busy the button takes no press (a click, Enter, or a form's implicit
  // submission, which clicks its submit button) but is not disabled: a
  // disabled element drops the keyboard focus to the page's body, and a user
  // who pressed it (a file dialog opened, a form sent) would have to find
  // their place again once the work is done.
  const busy = loading && !disabled;
  return (
    <button
      type={type}
      disabled={disabled}
      aria-disabled={busy || undefined}
      aria-busy={loading || undefined}
      onClick={busy ? (e) => e.preventDefault() : onClick}
      className={cx(
        "inline-flex items-center justify-center rounded-md font-medium whitespace-nowrap transition-colors",
        variant === "quiet" ? "px-1 text-base gap-1.5" : SIZES[size],
        VARIANTS[variant],
        className,
      )}
      {...rest}
    >
      {loading ? <Spinner size={size === "lg" ? 18 : 16} /> : icon}
      {children}
    </button>
  );
}

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type" | "aria-label"> {
  label: string;
  icon: ReactNode;
  size?: ButtonSize;
}

/** A square icon-only button; the label is its accessible name and tooltip. */
export function IconButton({ label, icon, size = "md", className, ...rest }: IconButtonProps) {
  const box = size === "sm" ? "size-7" : size === "lg" ? "size-11" : "size-9";
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      className={cx(
        "inline-flex items-center justify-center rounded-md text-ink-3 hover:bg-sunken hover:text-graphite transition-colors",
        box,
        className,
      )}
      {...rest}
    >
      {icon}
    </button>
  );
}
