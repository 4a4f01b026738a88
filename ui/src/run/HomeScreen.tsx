import { ArrowRight, FolderOpen } from "lucide-react";
import { useApp } from "../shared/appContext";
import { Badge, Button, Panel, countWithNoun, formatDateTime, nounForms } from "../primitives";
import { useRun } from "./context";
import { StepLayout } from "./StepLayout";

export const inputKinds = [
  {
    title: "Выгрузка из 1С",
    tag: "1 файл",
    text: "Отчёт об изменении закупочных цен: наименование, цена на начало и на конец периода.",
  },
  {
    title: "Наборы и калькуляции",
    tag: "если есть",
    text: "Промежуточные расчёты: из каких материалов состоит набор и сколько он стоит.",
  },
  {
    title: "Технологические карты",
    tag: "1 или больше",
    text: "Себестоимость услуг, в которых используются материалы и наборы.",
  },
] as const;

const count = (n: unknown) => (typeof n === "number" ? n : 0);

export function HomeScreen() {
  const app = useApp();
  const run = useRun();
  const recent = app.history.slice(0, 3);
  return (
    <StepLayout
      title="Новый пересчёт"
      lead="Загрузите три вида файлов — программа найдёт, какие наборы и техкарты затронуло изменение закупочных цен, и покажет пересчёт."
    >
      <ul aria-label="Что понадобится" className="grid grid-cols-3 gap-3 below-compact:grid-cols-1">
        {inputKinds.map((k) => (
          <li key={k.title}>
            <Panel as="div" className="h-full p-4">
              <div className="flex flex-wrap items-start justify-between gap-x-2 gap-y-1">
                <h2 className="min-w-0 font-semibold">{k.title}</h2>
                <Badge>{k.tag}</Badge>
              </div>
              <p className="mt-1.5 text-sm text-ink-2">{k.text}</p>
            </Panel>
          </li>
        ))}
      </ul>
      <p className="mt-3 text-sm text-muted">
        Форматы: XLSX, XLSM, XLS, CSV, TSV, HTML. Фото и сканы таблиц — бета-режим, только с вашего согласия.
      </p>
      <div className="mt-6 flex flex-wrap items-center gap-3">
        <Button variant="primary" size="lg" disabled={app.engine.state === "failed"} onClick={() => void run.startRun()}>
          Начать пересчёт
          <ArrowRight size={18} aria-hidden="true" />
        </Button>
        <span className="text-sm text-muted">Исходные файлы не изменяются.</span>
      </div>
      <section aria-labelledby="recent-runs" className="mt-10">
        <h2 id="recent-runs" className="text-lg font-semibold">
          Последние пересчёты
        </h2>
        {recent.length === 0 ? (
          <p className="mt-2 text-sm text-muted">Здесь появятся завершённые пересчёты с папками результатов.</p>
        ) : (
          <Panel as="ul" className="mt-3 divide-y divide-line">
            {recent.map((entry) => (
              <li key={entry.id} className="flex items-center gap-3 px-4 py-3">
                <div className="min-w-0 flex-1">
                  <div className="font-medium">{formatDateTime(entry.created_at)}</div>
                  <div className="text-sm text-ink-2">
                    {countWithNoun(count(entry.stats?.materials_changed), nounForms.material)} с существенным изменением цены ·{" "}
                    {countWithNoun(count(entry.stats?.sets_recalculated), nounForms.set)} ·{" "}
                    {countWithNoun(count(entry.stats?.techcards_affected), nounForms.techcard)}
                  </div>
                </div>
                <Button size="sm" icon={<FolderOpen size={16} aria-hidden="true" />} onClick={() => void app.open(entry.output_dir)}>
                  Открыть папку
                </Button>
              </li>
            ))}
          </Panel>
        )}
      </section>
    </StepLayout>
  );
}
