import { useState } from "react";
import { useApp } from "../app/context";
import { ProductMark } from "../app/ProductMark";
import { toAppError } from "../bridge";
import { Button, Notice } from "../primitives";

/** The sign-in screen's place in the shell; for now it offers local work only. */
export function SignInScreen() {
  const { settings, continueWithoutLogin, closeLogin } = useApp();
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
    <div className="flex h-full items-center justify-center overflow-auto bg-canvas p-8">
      <div className="flex w-full max-w-sm flex-col items-center gap-4 text-center">
        <ProductMark height={30} />
        <h1 className="text-2xl font-semibold">Вход в «Тальмира»</h1>
        {error && <Notice tone="error">{error}</Notice>}
        <Button variant="primary" size="lg" loading={busy} onClick={proceed}>
          Продолжить без входа
        </Button>
        {settings.skip_auth && (
          <Button variant="quiet" onClick={closeLogin}>
            Назад
          </Button>
        )}
      </div>
    </div>
  );
}
