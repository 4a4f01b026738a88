import { useState } from "react";
import { Camera } from "lucide-react";
import { useApp } from "../app/context";
import { Button, Dialog, Notice } from "../primitives";
import { takeWindowPicture } from "./windowPicture";

const PICTURE_FAILED = "Не удалось сделать снимок окна. Можно приложить файл со скриншотом.";

/** The feedback dialog's place in the shell; the form itself is still to come. */
export function FeedbackDialog() {
  const { feedback, closeFeedback } = useApp();
  return (
    <Dialog
      open={feedback !== null}
      onClose={closeFeedback}
      title="Обратная связь"
      footer={<Button onClick={closeFeedback}>Закрыть</Button>}
    >
      <WindowPicture />
    </Dialog>
  );
}

function WindowPicture() {
  const [busy, setBusy] = useState(false);
  const [picture, setPicture] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const take = () => {
    setBusy(true);
    setError(null);
    takeWindowPicture()
      .then((url) => {
        if (url) setPicture(url);
      })
      .catch(() => setError(PICTURE_FAILED))
      .finally(() => setBusy(false));
  };
  return (
    <div className="flex flex-col items-start gap-3">
      {error && <Notice tone="error">{error}</Notice>}
      <Button loading={busy} disabled={picture !== null} icon={<Camera aria-hidden="true" size={16} />} onClick={take}>
        Приложить снимок окна программы
      </Button>
      {picture && (
        <div className="flex items-center gap-3">
          <img src={picture} alt="Снимок окна программы" className="h-24 rounded-md border border-line object-cover object-top" />
          <Button variant="ghost" size="sm" onClick={() => setPicture(null)}>
            Убрать снимок
          </Button>
        </div>
      )}
    </div>
  );
}
