import { useState } from "react";
import { client, useEventSubscription } from "../bridge";
import { Button } from "./Button";
import { Dialog } from "./Dialog";

/** Tells the user why the window did not close. */
export function CloseBlockedDialog() {
  const [message, setMessage] = useState<string | null>(null);
  useEventSubscription(client.on.closeBlocked, (payload) => {
    setMessage(typeof payload?.message === "string" ? payload.message : "");
  });
  const close = () => setMessage(null);
  return (
    <Dialog
      open={message !== null}
      onClose={close}
      width="sm"
      title="Окно пока нельзя закрыть"
      footer={
        <Button variant="primary" onClick={close}>
          Понятно
        </Button>
      }
    >
      <p>{message}</p>
      <p className="mt-2 text-sm text-muted">Программа записывает и проверяет файлы. Обычно это занимает меньше минуты.</p>
    </Dialog>
  );
}
