// Stand-ins for the step screens that are not there yet: each step is named.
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
  return <StepLayout title={TITLES[step]} footer={<StepFooterNote text="Этот шаг скоро появится." />} />;
}
