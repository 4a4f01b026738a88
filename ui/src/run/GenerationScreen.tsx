import { Check, CircleCheck, FileSpreadsheet, FileText, FolderOpen, TriangleAlert } from "lucide-react";
import { useApp } from "../shared/appContext";
import type { AppError } from "../bridge";
import { Button, Notice, Panel, ProgressBar, Spinner, baseName, countWithNoun, cx, formatCount, type NounForms } from "../primitives";
import { useRun } from "./context";
import { verificationFailures, type VerificationReport } from "./records";
import { StepLayout } from "./StepLayout";
import { SummaryStrip } from "./SummaryStrip";

export const generationStages = [
  { text: "Проверяем план пересчёта", stages: ["plan"] },
  { text: "Формируем обновлённые файлы и отчёт", stages: ["generate"] },
  { text: "Сохраняем результат", stages: ["complete"] },
] as const;

export interface GenerationErrorView {
  title: string;
  body: string;
  retry: boolean;
}

export function describeGenerationError(error: AppError): GenerationErrorView {
  if (error.code === "VERIFICATION_FAILED") {
    const failures = verificationFailures(error);
    return {
      title: "Проверка результата не пройдена — файлы не сохранены",
      body:
        failures.length > 0
          ? `Программа перечитала готовые файлы, нашла расхождения с расчётом и не стала их сохранять: ${failures.join("; ")}.`
          : error.message,
      retry: false,
    };
  }
  return { title: "Файлы не сформированы", body: error.message, retry: error.code !== "PLAN_CHANGED" };
}

const CELLS: NounForms = ["ячейка", "ячейки", "ячеек"];
const TOTALS: NounForms = ["итог", "итога", "итогов"];
const VALUES: NounForms = ["значение", "значения", "значений"];

export function verificationSummary(report: VerificationReport): string {
  const parts: string[] = [];
  const written = report.checks.find((c) => c.key === "written");
  const totals = report.checks.find((c) => c.key === "totals");
  if (written) parts.push(countWithNoun(written.checked ?? 0, CELLS));
  if (totals) parts.push(countWithNoun(totals.checked ?? 0, TOTALS));
  if (!written && !totals) parts.push(countWithNoun(report.checks.reduce((n, c) => n + (c.checked ?? 0), 0), VALUES));
  const failed = report.checks.reduce((n, c) => n + (c.failed ?? 0), 0);
  const verdict = report.passed && failed === 0 ? "расхождений нет" : `расхождений: ${formatCount(failed)}`;
  return `Проверено: ${parts.join(", ")} — ${verdict}.`;
}

function RunningView() {
  const { state } = useRun();
  const { stage, progress } = state.generation;
  const current = stage === null ? 0 : generationStages.findIndex((s) => (s.stages as readonly string[]).includes(stage));
  const determinate = progress !== null && typeof progress.current === "number" && typeof progress.total === "number" && progress.total > 1;
  return (
    <StepLayout title="Формируем файлы" lead="Не закрывайте программу до завершения.">
      <Panel aria-label="Ход формирования файлов" className="p-5">
        <ol className="flex flex-col gap-4">
          {generationStages.map((item, i) => {
            const done = current >= 0 && i < current;
            const isCurrent = i === current;
            return (
              <li key={item.text} aria-current={isCurrent ? "step" : undefined}>
                <div className="flex items-center gap-3">
                  {done ? (
                    <span className="inline-flex size-5 items-center justify-center rounded-full bg-cobalt text-white">
                      <Check size={12} aria-hidden="true" />
                    </span>
                  ) : isCurrent ? (
                    <Spinner size={20} className="text-cobalt" />
                  ) : (
                    <span className="inline-block size-5 rounded-full border-2 border-rail" aria-hidden="true" />
                  )}
                  <span className={cx(isCurrent && "font-semibold", !done && !isCurrent && "text-muted")}>
                    {item.text}
                    {done && <span className="sr-only"> — готово</span>}
                  </span>
                </div>
                {isCurrent && i === 1 && (
                  <div className="mt-3 ml-8">
                    <ProgressBar label="Формирование файлов" value={determinate ? progress!.current : null} max={determinate ? progress!.total : null} />
                    <p aria-live="polite" className="mt-1.5 text-sm text-ink-2">
                      {(progress?.message ?? "Записываем изменения в копии файлов") +
                        (determinate ? ` · ${formatCount(progress!.current)} из ${formatCount(progress!.total)}` : "")}
                    </p>
                  </div>
                )}
              </li>
            );
          })}
        </ol>
      </Panel>
    </StepLayout>
  );
}

function ErrorView({ error }: { error: AppError }) {
  const app = useApp();
  const run = useRun();
  const view = describeGenerationError(error);
  return (
    <StepLayout
      title="Формирование файлов"
      footer={
        <>
          <Button variant="ghost" onClick={() => run.dismissGenerationError()}>
            Вернуться к предпросмотру
          </Button>
          <Button onClick={() => app.openFeedback({ category: "bug" })}>Сообщить разработчику</Button>
          {view.retry && (
            <Button variant="primary" disabled={!app.online || run.state.session_lost} onClick={() => void run.generate()}>
              Сформировать снова
            </Button>
          )}
        </>
      }
    >
      <Notice tone="error" title={view.title}>
        <p>{view.body}</p>
        <p className="mt-2 text-xs text-muted">
          Код ошибки: <span className="font-mono">{error.code}</span>
        </p>
      </Notice>
    </StepLayout>
  );
}

export function GenerationScreen() {
  const { state } = useRun();
  const error = state.generation.error;
  if (error && !state.generation.busy) return <ErrorView error={error} />;
  return <RunningView />;
}

function VerificationDetails({ report }: { report: VerificationReport }) {
  const Icon = report.passed ? CircleCheck : TriangleAlert;
  return (
    <details className="rounded-xl border border-line bg-surface">
      <summary className="flex items-center gap-2 px-4 py-3 font-medium">
        <Icon size={18} aria-hidden="true" className={report.passed ? "text-success" : "text-warning"} />
        Что именно проверено
      </summary>
      <div className="border-t border-line px-4 py-3">
        <ul className="flex flex-col gap-1">
          {report.checks.map((c, i) => (
            <li key={`${c.key}-${i}`} className="flex gap-3">
              <span className={cx("tabular w-20 shrink-0 text-right font-mono", (c.failed ?? 0) > 0 && "text-danger-ink")}>{formatCount(c.checked)}</span>
              <span>
                {c.name}
                {(c.failed ?? 0) > 0 && ` — не сошлось: ${formatCount(c.failed)}`}
              </span>
            </li>
          ))}
        </ul>
        <p className="mt-2 text-sm text-muted">Все готовые файлы прочитаны заново и сверены с расчётом. Подробности — на листе «Проверка» в отчёте.</p>
      </div>
    </details>
  );
}

export function ResultScreen() {
  const app = useApp();
  const run = useRun();
  const outcome = run.state.outcome;
  if (!outcome) return null;
  const r = outcome.result;
  const v = r.verification;
  const lead = v ? (
    <span className={cx("inline-flex items-center gap-2", v.passed ? "text-success-ink" : "text-warning-ink")}>
      {v.passed ? <CircleCheck size={18} aria-hidden="true" /> : <TriangleAlert size={18} aria-hidden="true" />}
      {verificationSummary(v)}
    </span>
  ) : undefined;
  return (
    <StepLayout title="Готово." lead={lead}>
      <div className="flex flex-col gap-4">
        <SummaryStrip
          label="Итоги пересчёта"
          items={[
            { label: "Материалов с существенным изменением цены", count: r.stats.materials_changed },
            { label: "Пересчитано наборов", count: r.stats.sets_recalculated },
            { label: "Обновлено техкарт", count: r.stats.techcards_affected },
          ]}
        />
        {v && <VerificationDetails report={v} />}
        <Panel className="p-5">
          <h2 className="font-semibold">Сохранено</h2>
          <p className="mt-1 font-mono text-sm break-all">{r.output_dir}/</p>
          <div className="mt-3 flex flex-wrap gap-2">
            <Button variant="primary" icon={<FolderOpen size={16} aria-hidden="true" />} onClick={() => void app.open(r.output_dir)}>
              Открыть папку
            </Button>
            <Button onClick={() => void app.open(r.report_path)}>Открыть отчёт</Button>
            <Button variant="ghost" onClick={() => void run.newRun()}>
              Новый пересчёт
            </Button>
          </div>
        </Panel>
        <section aria-labelledby="result-files">
          <h2 id="result-files" className="mb-2 font-semibold">
            Обновлённые файлы
          </h2>
          <Panel as="ul" className="divide-y divide-line">
            {r.files.map((f, i) => (
              <li key={`${f.output}-${i}`} className="flex items-center gap-3 px-4 py-3">
                <FileSpreadsheet size={18} aria-hidden="true" className="shrink-0 text-ink-3" />
                <div className="min-w-0 flex-1">
                  <div className="truncate font-semibold" title={f.output}>
                    {baseName(f.output)}
                  </div>
                  <div className="text-sm text-ink-2">
                    {`из «${baseName(f.source)}» · изменено ячеек: ${formatCount(f.cells_changed)}`}
                    {f.format_changed && " · сохранён как XLSX"}
                  </div>
                </div>
                <Button size="sm" variant="ghost" onClick={() => void app.open(f.output)}>
                  Открыть
                </Button>
              </li>
            ))}
            <li className="flex items-center gap-3 px-4 py-3">
              <FileText size={18} aria-hidden="true" className="shrink-0 text-cobalt" />
              <div className="min-w-0 flex-1">
                <div className="truncate font-semibold" title={r.report_path}>
                  {baseName(r.report_path)}
                </div>
                <div className="text-sm text-ink-2">Отчёт: что, где и почему изменено — по каждой ячейке</div>
              </div>
              <Button size="sm" variant="ghost" onClick={() => void app.open(r.report_path)}>
                Открыть
              </Button>
            </li>
          </Panel>
        </section>
      </div>
    </StepLayout>
  );
}

