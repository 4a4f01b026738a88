import { MailCheck } from "lucide-react";
import { besideAssistant } from "../shared/besideAssistant";
import { useApp } from "../shared/appContext";
import { client, diagnostics, type AppError } from "../bridge";
import { Button, Dialog, cx } from "../primitives";
import { EmailCodeForm } from "./EmailCodeForm";

/** The reminder above the screens while the signed-in user's address is unconfirmed. */
export function VerifyEmailBanner() {
  const { emailUnverified, openVerify, assistantOpen } = useApp();
  if (!emailUnverified) return null;
  const beside = besideAssistant(assistantOpen);
  return (
    <div role="status" className={cx("flex items-center gap-3 border-b border-cobalt-line bg-cobalt-soft px-6 py-2 below-narrow:px-4", beside.frame)}>
      <MailCheck aria-hidden="true" size={18} className="shrink-0 text-cobalt" />
      <div className={cx("flex min-w-0 flex-1 items-center gap-3", beside.row)}>
        <p className={cx("min-w-0 flex-1 text-sm text-ink-2", beside.text)}>Подтвердите e-mail, чтобы включить подсказки ИИ и «Помощника».</p>
        <Button variant="ghost" size="sm" onClick={openVerify} className={cx("shrink-0", beside.action)}>
          Ввести код
        </Button>
      </div>
    </div>
  );
}

/** The code entry for a signed-in user whose address is not confirmed yet. */
export function VerifyEmailDialog() {
  const app = useApp();
  const { verifyOpen, closeVerify } = app;

  const verify = async (code: string) => {
    await client.api("POST", "/v1/auth/verify-email", { code });
    const status = await client.authStatus(true);
    app.applyAuth(status);
    diagnostics.push("action", "auth:email_verified");
    app.notify("E-mail подтверждён. Подсказки ИИ и «Помощник» теперь доступны.", "success");
    closeVerify();
  };
  const resend = async () => {
    await client.api("POST", "/v1/auth/resend-code", null);
  };
  const errorFilter = (e: AppError) => {
    if (e.code !== "ALREADY_VERIFIED") return false;
    client.authStatus(true).then(app.applyAuth, () => undefined);
    closeVerify();
    return true;
  };

  return (
    <Dialog open={verifyOpen} onClose={closeVerify} width="sm" title="Подтвердите e-mail">
      <p className="mb-4 text-ink-2">
        Подтверждение адреса включит подсказки ИИ и «Помощника». Работать с файлами можно и без него.
      </p>
      <EmailCodeForm
        email={app.auth.user?.email ?? ""}
        onVerify={verify}
        onResend={resend}
        errorFilter={errorFilter}
        extra={
          <Button variant="ghost" onClick={closeVerify} className="ml-auto">
            Подтвердить позже
          </Button>
        }
      />
    </Dialog>
  );
}
