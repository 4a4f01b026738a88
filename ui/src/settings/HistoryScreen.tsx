import { useId } from "react";
import { Plus } from "lucide-react";
import { useApp } from "../shared/appContext";
import { Button, Panel, formatCount, formatDateTime } from "../primitives";
import { ScreenFrame } from "./ScreenFrame";

/**
 * The finished runs recorded by the core, newest first, as the core lists
 * them. `runStep` is the step the run stands at, `startRun` starts a new one.
 */
export function HistoryScreen({ runStep, startRun }: { runStep: string; startRun: () => void }) {
  const { history, setScreen, open } = useApp();
  const ids = useId();
  // A run in progress is resumed rather than discarded.
  const newRun = () => {
    setScreen("run");
    if (runStep === "home" || runStep === "result") startRun();
  };
  return (
    <ScreenFrame title="История" lead="Завершённые пересчёты на этом компьютере. Папки с результатами можно открыть отсюда.">
      {history.length === 0 ? (
        <Panel className="flex flex-col items-center gap-2 px-6 py-12 text-center">
          <h2 className="text-lg font-semibold">Пересчётов пока нет</h2>
          <p className="max-w-md text-ink-2">
            Когда вы сформируете обновлённые файлы, пересчёт появится здесь вместе с папкой результата.
          </p>
          <Button variant="primary" icon={<Plus aria-hidden="true" size={16} />} onClick={newRun} className="mt-2">
            Новый пересчёт
          </Button>
        </Panel>
      ) : (
        <Panel className="overflow-hidden">
          <table className="w-full table-fixed border-collapse text-base">
            <caption className="sr-only">Завершённые пересчёты</caption>
            <thead>
              <tr className="border-b border-line text-left text-sm text-muted">
                <th scope="col" className="px-4 py-2.5 font-medium">
                  Дата и папка
                </th>
                <th scope="col" className="w-32 px-3 py-2.5 text-right font-medium">
                  Материалов<span className="sr-only"> с существенным изменением цены</span>
                </th>
                <th scope="col" className="w-28 px-3 py-2.5 text-right font-medium">
                  Наборов<span className="sr-only"> пересчитано</span>
                </th>
                <th scope="col" className="w-28 px-3 py-2.5 text-right font-medium">
                  Техкарт<span className="sr-only"> затронуто</span>
                </th>
                <th scope="col" className="w-56 px-4 py-2.5">
                  <span className="sr-only">Действия</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {history.map((entry, i) => (
                <tr key={entry.id} className="group border-b border-line last:border-b-0">
                  <td className="px-4 py-3">
                    <div>{formatDateTime(entry.created_at)}</div>
                    {/* The folder's end tells runs apart, so a long path is cut
                        at its start; while the row holds the keyboard focus it
                        is shown whole, and its button is described by it. */}
                    <div
                      id={`${ids}-dir-${i}`}
                      className="truncate text-left font-mono text-xs text-muted [direction:rtl] group-focus-within:break-all group-focus-within:whitespace-normal group-focus-within:[direction:ltr]"
                      title={entry.output_dir}
                    >
                      <span dir="ltr" className="[unicode-bidi:isolate]">
                        {entry.output_dir}
                      </span>
                    </div>
                  </td>
                  <td className="tabular px-3 py-3 text-right">{formatCount(entry.stats?.materials_changed)}</td>
                  <td className="tabular px-3 py-3 text-right">{formatCount(entry.stats?.sets_recalculated)}</td>
                  <td className="tabular px-3 py-3 text-right">{formatCount(entry.stats?.techcards_affected)}</td>
                  <td className="px-4 py-3">
                    <div className="flex justify-end gap-1">
                      <Button variant="ghost" size="sm" aria-describedby={`${ids}-dir-${i}`} onClick={() => open(entry.output_dir)}>
                        Открыть папку
                      </Button>
                      <Button variant="ghost" size="sm" onClick={() => open(entry.report_path)}>
                        Отчёт
                      </Button>
                    </div>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </Panel>
      )}
    </ScreenFrame>
  );
}
