import { useEffect, useId, useRef, useState, type FormEvent, type ReactNode } from "react";
import { toAppError, type AppError } from "../bridge";
import { Button, FieldLabel, Notice, formatDuration } from "../primitives";

export const RESEND_COOLDOWN_S = 60;
const CODE_LENGTH = 6;
const NETWORK_TEXT = "Нет связи с сервером. Проверьте интернет и попробуйте ещё раз.";

export interface EmailCodeFormProps {
  email: string;
  onVerify: (code: string) => Promise<void>;
  onResend: () => Promise<void>;
  /** Returns true when it has dealt with the error itself. */
  errorFilter?: (error: AppError) => boolean;
  extra?: ReactNode;
  startWithCooldown?: boolean;
}

/** Keeps the digits of a typed or pasted value, at most six. */
export function codeDigits(value: string): string {
  return value.replace(/\D/g, "").slice(0, CODE_LENGTH);
}

/** The 6-digit code from the e-mail, with a resend button on a cooldown. */
export function EmailCodeForm({ email, onVerify, onResend, errorFilter, extra, startWithCooldown = false }: EmailCodeFormProps) {
  const fieldId = useId();
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [cooldown, setCooldown] = useState(startWithCooldown ? RESEND_COOLDOWN_S : 0);
  const [resent, setResent] = useState(false);
  const [resending, setResending] = useState(false);
  const inFlight = useRef(false);

  const cooling = cooldown > 0;
  useEffect(() => {
    if (!cooling) return;
    const id = setInterval(() => setCooldown((s) => Math.max(0, s - 1)), 1_000);
    return () => clearInterval(id);
  }, [cooling]);

  const show = (raw: unknown) => {
    const e = toAppError(raw);
    if (errorFilter?.(e)) return;
    setError(e.kind === "network" ? NETWORK_TEXT : e.message);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (code.length !== CODE_LENGTH) {
      setError("Введите 6 цифр из письма.");
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await onVerify(code);
    } catch (err) {
      show(err);
    } finally {
      setBusy(false);
    }
  };

  const resend = async () => {
    // The cooldown starts with the answer: until then a second click must not send again.
    if (inFlight.current) return;
    inFlight.current = true;
    setResending(true);
    setError(null);
    setResent(false);
    try {
      await onResend();
      setResent(true);
    } catch (err) {
      show(err);
    } finally {
      inFlight.current = false;
      setResending(false);
      setCooldown(RESEND_COOLDOWN_S);
    }
  };

  return (
    <form noValidate onSubmit={submit} className="flex flex-col gap-4">
      <p className="text-ink-2">
        Мы отправили код из 6 цифр на <strong className="font-semibold text-graphite">{email}</strong>. Введите его, чтобы
        подтвердить адрес.
      </p>
      <div className="flex flex-col items-center">
        <FieldLabel htmlFor={fieldId}>Код из письма</FieldLabel>
        <input
          id={fieldId}
          inputMode="numeric"
          autoComplete="one-time-code"
          // No maxLength: the browser would cut a pasted "305 117" to six
          // characters before the digits are picked out; codeDigits keeps six.
          autoFocus
          data-autofocus=""
          value={code}
          onChange={(e) => setCode(codeDigits(e.currentTarget.value))}
          className="tabular h-12 w-[160px] rounded-md border border-control bg-surface text-center text-2xl tracking-[0.3em] text-graphite hover:border-ink-3 focus-visible:border-cobalt"
        />
        <p className="mt-1.5 text-sm text-muted">Письма нет? Проверьте папку «Спам».</p>
      </div>
      {error ? (
        <Notice tone="error">{error}</Notice>
      ) : (
        resent && <p className="text-sm text-success-ink">Новый код отправлен.</p>
      )}
      <div className="flex flex-wrap items-center gap-2">
        <Button type="submit" variant="primary" loading={busy} disabled={code.length !== CODE_LENGTH}>
          Подтвердить
        </Button>
        <Button variant="quiet" disabled={cooldown > 0 || resending} onClick={resend}>
          {cooldown > 0 ? `Отправить код ещё раз — через ${formatDuration(cooldown)}` : "Отправить код ещё раз"}
        </Button>
        {extra}
      </div>
    </form>
  );
}
