// Stand-ins for the step screens until each has its own; they keep the run
// usable from the window: a run can be started and every step is named.
import { ArrowRight } from "lucide-react";
import { useApp } from "../app/context";
import { Button, Notice } from "../primitives";
import { useRun } from "./context";
import type { RunStep } from "./state";
import { StepFooterNote, StepLayout } from "./StepLayout";

const TITLES: Record<RunStep, string> = {
  home: "Новый пересчёт",
  files: "Файлы для пересчёта",
  inspect: "Проверка структуры",
  analysis: "Анализ файлов",
  review: "Проверка неопределённостей",
  preview: "Предпросмотр изменений",
  generating: "Формирование файлов",
  result: "Готово.",
};

export function StepPlaceholder({ step }: { step: RunStep }) {
  const app = useApp();
  const run = useRun();
  if (step === "home") {
    return (
      <StepLayout title={TITLES.home}>
        <div className="flex flex-wrap items-center gap-3">
          <Button variant="primary" size="lg" disabled={app.engine.state === "failed"} onClick={() => void run.startRun()}>
            Начать пересчёт
            <ArrowRight size={18} aria-hidden="true" />
          </Button>
          <span className="text-sm text-muted">Исходные файлы не изменяются.</span>
        </div>
      </StepLayout>
    );
  }
  const error = run.state.step_error;
  return (
    <StepLayout title={TITLES[step]} footer={<StepFooterNote text="Этот шаг скоро появится." />}>
      {step === "files" && error && (
        <Notice
          tone="error"
          title="Не удалось начать пересчёт"
          actions={
            <Button size="sm" onClick={() => void run.startRun()}>
              Повторить
            </Button>
          }
        >
          {error.message}
        </Notice>
      )}
    </StepLayout>
  );
}
