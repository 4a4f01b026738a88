import { useState } from "react";
import { RefreshCw, TriangleAlert } from "lucide-react";
import { client } from "../bridge";
import { Button, cx } from "../primitives";
import { besideAssistant } from "../shared/besideAssistant";
import { useApp } from "../shared/appContext";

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
  const beside = besideAssistant(assistantOpen);
  return (
    <div
      role="status"
      className={cx("flex items-start gap-3 border-b border-warning-line bg-warning-soft px-6 py-2.5 text-warning-ink below-narrow:px-4", beside.frame)}
    >
      <TriangleAlert aria-hidden="true" size={18} className="mt-px shrink-0 text-warning" />
      <div className={cx("flex min-w-0 flex-1 items-start gap-3", beside.row)}>
        <p className={cx("min-w-0 flex-1 text-sm", beside.text)}>
          <strong className="font-semibold">Нет связи с сервером.</strong> Работают чтение файлов, сохранённые сопоставления,
          расчёт и предпросмотр. Недоступны подсказки ИИ, синхронизация памяти и формирование итоговых файлов.
        </p>
        <Button
          variant="ghost"
          size="sm"
          loading={checking}
          icon={<RefreshCw aria-hidden="true" size={16} />}
          onClick={check}
          className={cx("shrink-0", beside.action)}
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
  const { engine, assistantOpen } = useApp();
  const beside = besideAssistant(assistantOpen).frame;
  switch (engine.state) {
    case "starting":
    case "restarting":
      return (
        <div role="status" className={cx("border-b border-line bg-sunken px-6 py-2 text-sm text-ink-2 below-narrow:px-4", beside)}>
          {engine.state === "starting"
            ? "Запускаем модуль обработки файлов…"
            : "Перезапускаем модуль обработки файлов…"}
        </div>
      );
    case "failed":
      return (
        <div role="alert" className={cx("border-b border-danger-line bg-danger-soft px-6 py-2.5 text-sm text-danger-ink below-narrow:px-4", beside)}>
          <strong className="font-semibold">Модуль обработки файлов не работает.</strong> {engine.message ?? FAILED_HINT}
        </div>
      );
    default:
      return null;
  }
}
