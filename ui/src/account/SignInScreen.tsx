import { useId, useLayoutEffect, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { ArrowLeft, Lock } from "lucide-react";
import { useApp } from "../shared/appContext";
import { ProductMark } from "../shared/ProductMark";
import { client, diagnostics, toAppError, type AppError } from "../bridge";
import { Button, FieldLabel, Notice, TextInput, cx } from "../primitives";
import { EmailCodeForm } from "./EmailCodeForm";
import { PASSWORD_HINT, validateAuthFields, type AuthFieldErrors, type AuthFormMode } from "./validation";

type Mode = AuthFormMode | "code" | "local";

const NETWORK_TEXT = "Нет связи с сервером. Войти сейчас нельзя — можно продолжить без входа и войти позже.";
const ALREADY_VERIFIED_NOTE = "Этот e-mail уже подтверждён — войдите с паролем.";

/** Sign-in, registration, the code after registration and local work. */
export function SignInScreen() {
  const app = useApp();
  const [mode, setModeState] = useState<Mode>("login");
  const [email, setEmail] = useState(app.auth.user?.email ?? "");
  const [password, setPassword] = useState("");
  const [organization, setOrganization] = useState("");
  const [fullName, setFullName] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<AppError | null>(null);
  const [submitted, setSubmitted] = useState(false);
  const [codeEmail, setCodeEmail] = useState("");
  const [info, setInfo] = useState<string | null>(null);

  const setMode = (m: Mode) => {
    setModeState(m);
    setError(null);
    setSubmitted(false);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (mode !== "login" && mode !== "register") return;
    setSubmitted(true);
    const errors = validateAuthFields(mode, { email, password, organization });
    if (Object.keys(errors).length > 0) return;
    setBusy(true);
    setError(null);
    setInfo(null);
    try {
      if (mode === "register") {
        const trimmed = email.trim();
        await client.authRegister({
          email: trimmed,
          password,
          organization_name: organization.trim(),
          full_name: fullName.trim() || null,
        });
        setPassword("");
        diagnostics.push("action", "auth:registered");
        setCodeEmail(trimmed);
        setMode("code");
      } else {
        const status = await client.authLogin(email.trim(), password);
        setPassword("");
        diagnostics.push("action", "auth:login");
        app.applyAuth(status);
        if (status.user?.email_verified === false) app.openVerify();
      }
    } catch (err) {
      setError(toAppError(err));
    } finally {
      setBusy(false);
    }
  };

  const verify = async (code: string) => {
    const status = await client.authVerifyEmail(codeEmail, code);
    diagnostics.push("action", "auth:email_verified");
    app.applyAuth(status);
  };
  const resend = async () => {
    await client.authResendCode(codeEmail);
  };
  const codeErrorFilter = (e: AppError) => {
    if (e.code !== "ALREADY_VERIFIED") return false;
    setEmail(codeEmail);
    setMode("login");
    setInfo(ALREADY_VERIFIED_NOTE);
    return true;
  };

  return (
    <main className="h-full overflow-auto bg-canvas">
      <div className="mx-auto flex min-h-full w-full max-w-[440px] flex-col justify-center gap-6 px-4 py-10">
        <header className="flex flex-col items-center gap-2 text-center">
          <ProductMark height={30} />
          <div className="text-xl font-semibold">Тальмира</div>
          <p className="text-sm text-ink-2">Пересчёт себестоимости после изменения закупочных цен</p>
        </header>

        <div className="rounded-xl border border-line bg-surface p-6 shadow-panel">
          {(mode === "login" || mode === "register") && (
            <AuthForm
              mode={mode}
              onTab={setMode}
              fields={{ email, password, organization, fullName }}
              setters={{ setEmail, setPassword, setOrganization, setFullName }}
              submitted={submitted}
              busy={busy}
              error={error}
              info={info}
              onSubmit={submit}
            />
          )}
          {mode === "code" && (
            <div className="flex flex-col gap-4">
              <h1 className="text-xl font-semibold">Подтвердите e-mail</h1>
              <EmailCodeForm email={codeEmail} onVerify={verify} onResend={resend} errorFilter={codeErrorFilter} startWithCooldown />
              <div className="flex flex-wrap gap-x-4 gap-y-1 border-t border-line pt-3">
                <Button
                  variant="quiet"
                  onClick={() => {
                    setEmail(codeEmail);
                    setMode("login");
                  }}
                >
                  Войти с паролем
                </Button>
                <Button variant="quiet" onClick={() => setMode("register")}>
                  Указать другой e-mail
                </Button>
              </div>
            </div>
          )}
          {mode === "local" && <LocalMode onBack={() => setMode("login")} />}
        </div>

        <div className="flex items-center justify-between gap-3">
          {mode !== "local" ? (
            app.settings.skip_auth ? (
              <Button variant="quiet" onClick={app.closeLogin}>
                Продолжить без входа
              </Button>
            ) : (
              <Button variant="quiet" onClick={() => setMode("local")}>
                Работать без входа
              </Button>
            )
          ) : (
            <span />
          )}
          <Button variant="quiet" onClick={() => app.openFeedback()}>
            Обратная связь
          </Button>
        </div>
      </div>
    </main>
  );
}

interface AuthFormProps {
  mode: AuthFormMode;
  onTab: (mode: AuthFormMode) => void;
  fields: { email: string; password: string; organization: string; fullName: string };
  setters: {
    setEmail: (v: string) => void;
    setPassword: (v: string) => void;
    setOrganization: (v: string) => void;
    setFullName: (v: string) => void;
  };
  submitted: boolean;
  busy: boolean;
  error: AppError | null;
  info: string | null;
  onSubmit: (e: FormEvent) => void;
}

const TABS: Array<[AuthFormMode, string]> = [
  ["login", "Вход"],
  ["register", "Регистрация"],
];

function AuthForm({ mode, onTab, fields, setters, submitted, busy, error, info, onSubmit }: AuthFormProps) {
  const id = useId();
  const tabs = useRef<Record<AuthFormMode, HTMLButtonElement | null>>({ login: null, register: null });
  const errors = submitted ? validateAuthFields(mode, fields) : {};
  const register = mode === "register";

  // A submit that does not pass the checks takes the focus to the first
  // field to mend, where its message is read out with it: the focus moves
  // once that render is on the page, so the field is already marked invalid
  // and described by its message when it is read.
  const [focusRequest, setFocusRequest] = useState<{ field: keyof AuthFieldErrors } | null>(null);
  // The form opens with the focus in its first field, so that the keyboard
  // starts where the user types (also on coming back from the code or from
  // working without an account).
  useLayoutEffect(() => {
    document.getElementById(`${id}-email`)?.focus();
  }, [id]);
  useLayoutEffect(() => {
    if (!focusRequest) return;
    const { field } = focusRequest;
    document.getElementById(`${id}-${field === "organization" ? "org" : field}`)?.focus();
  }, [focusRequest, id]);
  const submit = (e: FormEvent) => {
    onSubmit(e);
    const failed = validateAuthFields(mode, fields);
    const first = (["email", "password", "organization"] as const).find((k) => failed[k]);
    if (first) setFocusRequest({ field: first });
  };

  const onTabKey = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
    e.preventDefault();
    const other: AuthFormMode = mode === "login" ? "register" : "login";
    onTab(other);
    tabs.current[other]?.focus();
  };

  return (
    <div className="flex flex-col gap-5">
      <h1 className="sr-only">{register ? "Регистрация" : "Вход в аккаунт"}</h1>
      <div role="tablist" aria-label="Вход или регистрация" className="grid grid-cols-2 border-b border-line">
        {TABS.map(([m, label]) => (
          <button
            key={m}
            ref={(el) => {
              tabs.current[m] = el;
            }}
            type="button"
            role="tab"
            id={`${id}-tab-${m}`}
            aria-selected={mode === m}
            aria-controls={`${id}-panel`}
            tabIndex={mode === m ? 0 : -1}
            onClick={() => onTab(m)}
            onKeyDown={onTabKey}
            className={cx(
              "-mb-px h-10 border-b-2 text-base font-medium",
              mode === m ? "border-cobalt text-graphite" : "border-transparent text-muted hover:text-ink-2",
            )}
          >
            {label}
          </button>
        ))}
      </div>
      <div id={`${id}-panel`} role="tabpanel" aria-labelledby={`${id}-tab-${mode}`}>
        <form noValidate onSubmit={submit} className="flex flex-col gap-4">
          <div>
            <FieldLabel htmlFor={`${id}-email`}>Электронная почта</FieldLabel>
            <TextInput
              id={`${id}-email`}
              type="email"
              autoComplete="email"
              value={fields.email}
              invalid={!!errors.email}
              aria-describedby={errors.email ? `${id}-email-error` : undefined}
              onChange={(e) => setters.setEmail(e.currentTarget.value)}
            />
            {errors.email && (
              <p id={`${id}-email-error`} className="mt-1 text-sm text-danger-ink">
                {errors.email}
              </p>
            )}
          </div>
          <div>
            <FieldLabel htmlFor={`${id}-password`}>Пароль</FieldLabel>
            <TextInput
              id={`${id}-password`}
              type="password"
              autoComplete={register ? "new-password" : "current-password"}
              value={fields.password}
              invalid={!!errors.password}
              aria-describedby={register || errors.password ? `${id}-password-note` : undefined}
              onChange={(e) => setters.setPassword(e.currentTarget.value)}
            />
            {register ? (
              <p id={`${id}-password-note`} className={cx("mt-1 text-sm", errors.password ? "text-danger-ink" : "text-muted")}>
                {PASSWORD_HINT}
              </p>
            ) : (
              errors.password && (
                <p id={`${id}-password-note`} className="mt-1 text-sm text-danger-ink">
                  {errors.password}
                </p>
              )
            )}
          </div>
          {register && (
            <>
              <div>
                <FieldLabel htmlFor={`${id}-org`}>Название организации</FieldLabel>
                <TextInput
                  id={`${id}-org`}
                  autoComplete="organization"
                  placeholder="Например, Стоматология «Улыбка»"
                  value={fields.organization}
                  invalid={!!errors.organization}
                  aria-describedby={errors.organization ? `${id}-org-error` : undefined}
                  onChange={(e) => setters.setOrganization(e.currentTarget.value)}
                />
                {errors.organization && (
                  <p id={`${id}-org-error`} className="mt-1 text-sm text-danger-ink">
                    {errors.organization}
                  </p>
                )}
              </div>
              <div>
                <FieldLabel htmlFor={`${id}-name`} hint="— необязательно">
                  Ваше имя
                </FieldLabel>
                <TextInput
                  id={`${id}-name`}
                  autoComplete="name"
                  value={fields.fullName}
                  onChange={(e) => setters.setFullName(e.currentTarget.value)}
                />
              </div>
            </>
          )}
          {info && !error && <Notice tone="info">{info}</Notice>}
          {error && <Notice tone="error">{error.kind === "network" ? NETWORK_TEXT : error.message}</Notice>}
          <Button type="submit" variant="primary" size="lg" loading={busy} className="w-full">
            {register ? "Создать аккаунт" : "Войти"}
          </Button>
          <p className="flex items-start gap-2 text-sm text-muted">
            <Lock aria-hidden="true" size={14} className="mt-0.5 shrink-0" />
            <span>Пароль не сохраняется на компьютере. Вход хранится в системном хранилище паролей.</span>
          </p>
        </form>
      </div>
    </div>
  );
}

function LocalMode({ onBack }: { onBack: () => void }) {
  const { continueWithoutLogin } = useApp();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const proceed = () => {
    setBusy(true);
    setError(null);
    continueWithoutLogin()
      .catch((err) => setError(toAppError(err).message))
      .finally(() => setBusy(false));
  };
  return (
    <div className="flex flex-col gap-4">
      <h1 className="text-xl font-semibold">Работа без входа</h1>
      <p className="text-ink-2">Программа будет работать только на этом компьютере.</p>
      <dl className="flex flex-col gap-3 text-base">
        <div>
          <dt className="font-medium text-success-ink">Доступно</dt>
          <dd className="text-ink-2">
            чтение файлов, проверка структуры, сохранённые сопоставления, расчёт и предпросмотр изменений
          </dd>
        </div>
        <div>
          <dt className="font-medium text-warning-ink">Недоступно</dt>
          <dd className="text-ink-2">
            формирование обновлённых файлов, подсказки ИИ при сопоставлении, синхронизация памяти программы
          </dd>
        </div>
      </dl>
      {error && <Notice tone="error">{error}</Notice>}
      <div className="flex flex-wrap items-center gap-2">
        <Button variant="primary" loading={busy} onClick={proceed}>
          Продолжить без входа
        </Button>
        <Button variant="ghost" icon={<ArrowLeft aria-hidden="true" size={16} />} onClick={onBack}>
          Вернуться ко входу
        </Button>
      </div>
    </div>
  );
}
