import { useState } from "react";
import { RefreshCw, TriangleAlert } from "lucide-react";
import { client } from "../bridge";
import { Button, cx } from "../primitives";
import { useApp } from "./context";

export function OfflineBanner() {
  const { assistantOpen } = useApp();
  const [checking, setChecking] = useState(false);
  const check = () => {
    setChecking(true);
    client
      .netCheck()
      .catch(() => undefined)
      .finally(() => setChecking(false));
  };
  return (
    <div
      role="status"
      className={cx(
        "flex items-start gap-3 border-b border-warning-line bg-warning-soft px-6 py-2.5 text-warning-ink below-narrow:px-4",
        // In a narrow window the open assistant floats over the right edge:
        // the banner keeps its text and «Проверить связь» clear of it.
        assistantOpen && "below-wide:pr-[calc(min(400px,100vw)_+_16px)]",
      )}
    >
      <TriangleAlert aria-hidden="true" size={18} className="mt-px shrink-0 text-warning" />
      {/* Beside the floating assistant the width left is narrow: the action
          goes under the text, which then has the whole width. */}
      <div className={cx("flex min-w-0 flex-1 items-start gap-3", assistantOpen && "below-wide:flex-col below-wide:gap-1")}>
        <p className={cx("min-w-0 flex-1 text-sm", assistantOpen && "below-wide:flex-none")}>
          <strong className="font-semibold">Нет связи с сервером.</strong> Работают чтение файлов, сохранённые сопоставления,
          расчёт и предпросмотр. Недоступны подсказки ИИ, синхронизация памяти и формирование итоговых файлов.
        </p>
        <Button
          variant="ghost"
          size="sm"
          loading={checking}
          icon={<RefreshCw aria-hidden="true" size={16} />}
          onClick={check}
          className={cx("shrink-0", assistantOpen && "below-wide:-ml-2.5")}
        >
          Проверить связь
        </Button>
      </div>
    </div>
  );
}

const FAILED_HINT =
  "Перезапустите программу. Если не поможет — переустановите её и напишите нам через «Обратную связь».";

export function EngineBanner() {
  const { engine } = useApp();
  switch (engine.state) {
    case "starting":
    case "restarting":
      return (
        <div role="status" className="border-b border-line bg-sunken px-6 py-2 text-sm text-ink-2 below-narrow:px-4">
          {engine.state === "starting"
            ? "Запускаем модуль обработки файлов…"
            : "Перезапускаем модуль обработки файлов…"}
        </div>
      );
    case "failed":
      return (
        <div role="alert" className="border-b border-danger-line bg-danger-soft px-6 py-2.5 text-sm text-danger-ink below-narrow:px-4">
          <strong className="font-semibold">Модуль обработки файлов не работает.</strong> {engine.message ?? FAILED_HINT}
        </div>
      );
    default:
      return null;
  }
}
