import { useEffect, useId, useLayoutEffect, useState, useSyncExternalStore, type KeyboardEvent, type ReactNode } from "react";
import { ChevronRight, Folder } from "lucide-react";
import { useApp } from "../shared/appContext";
import { Button, Notice, Panel, Spinner, countWithNoun, cx, formatCount, formatDate, formatThreshold, pluralRu, NBSP, type NounForms } from "../primitives";
import { aiModeNotice } from "./AnalysisScreen";
import { CalculationsTable } from "./CalculationsTable";
import { useRun } from "./context";
import { MaterialsTable } from "./MaterialsTable";
import { PAGE_FIRST, PAGE_STEP, formatSignedMoney, formatSignedPercent, stepMark, type PriceImpactData } from "./previewLogic";
import type { PreviewCalculations } from "./previewModel";
import { openReviewCount } from "./state";
import { StepLayout } from "./StepLayout";
import { SummaryStrip } from "./SummaryStrip";

const CELLS: NounForms = ["ячейка", "ячейки", "ячеек"];

function PriceImpact({ data }: { data: PriceImpactData | null }) {
  if (!data) return null;
  const cells: Array<{ label: string; value: ReactNode }> = [];
  const p = data.percent;
  const m = data.money;
  cells.push({
    label: "Медиана",
    value: (
      <>
        <div className="text-xl font-semibold">{p ? formatSignedPercent(p.median) : formatSignedMoney(m!.median)}</div>
        {p && m && <div className="text-sm text-muted">{formatSignedMoney(m.median)}</div>}
      </>
    ),
  });
  if (p) cells.push({ label: "Разброс, %", value: <div className="font-medium">{`от ${formatSignedPercent(p.min)} до ${formatSignedPercent(p.max)}`}</div> });
  if (m) cells.push({ label: "Разброс, ₽", value: <div className="font-medium">{`от ${formatSignedMoney(m.min)} до ${formatSignedMoney(m.max)}`}</div> });
  const title = `Как изменится стоимость ${data.kind === "techcard" ? "техкарт" : "наборов"}`;
  return (
    <Panel aria-label={title} className="p-5">
      <h2 className="font-semibold">{title}</h2>
      <div className="mt-3 grid grid-cols-3 gap-4 below-compact:grid-cols-1">
        {cells.map((c) => (
          <div key={c.label}>
            <div className="text-sm text-muted">{c.label}</div>
            <div className="tabular">{c.value}</div>
          </div>
        ))}
      </div>
      <p className="mt-3 text-ink-2">{data.sentence}</p>
    </Panel>
  );
}

function CollapsibleList({ title, count, children }: { title: string; count: number; children: ReactNode }) {
  if (count === 0) return null;
  return (
    <Panel as="details" className="group">
      <summary className="flex items-center gap-2 px-4 py-3 font-medium">
        <ChevronRight size={16} aria-hidden="true" className="transition-transform group-open:rotate-90" />
        {title} <span className="text-muted">{formatCount(count)}</span>
      </summary>
      <div className="border-t border-line px-4 py-3">{children}</div>
    </Panel>
  );
}

function SourceIssueList() {
  const { state } = useRun();
  const issues = state.analysis?.preview.source_issues ?? [];
  if (issues.length === 0) return null;
  return (
    <details className="rounded-xl border border-cobalt-line bg-cobalt-soft">
      <summary className="px-4 py-3">
        <span className="font-medium">
          В исходных файлах есть расхождения <span className="text-cobalt-strong">{formatCount(issues.length)}</span>
        </span>
        <span className="block text-sm text-ink-2">Так было до пересчёта: программа их не исправляет и не меняет, все они перечислены в отчёте.</span>
      </summary>
      <ul className="flex flex-col gap-2 border-t border-cobalt-line px-4 py-3">
        {issues.map((i, k) => (
          <li key={k}>
            <div>{i.message}</div>
            <div className="text-sm text-muted">
              {`«${i.calc_name}» · ${i.file} · `}
              <span className="font-mono">{`${i.sheet}!${i.cell}`}</span>
            </div>
          </li>
        ))}
      </ul>
    </details>
  );
}

function GenerateButton({ blocked }: { blocked: boolean }) {
  const app = useApp();
  const run = useRun();
  if (!app.loggedIn) {
    return (
      <Button variant="primary" size="lg" onClick={() => app.openLogin()}>
        Войти, чтобы сформировать файлы
      </Button>
    );
  }
  return (
    <Button variant="primary" size="lg" disabled={blocked || !app.online || run.state.session_lost || run.state.generation.busy} onClick={() => void run.generate()}>
      Сформировать файлы
    </Button>
  );
}

type Tab = "materials" | "calcs";

/**
 * The calculations of the preview, read and ordered once the screen has
 * painted (a frame, then a task after it), in slices that give the page
 * back between them: null until then. The reading pauses while the screen
 * is not shown and goes on when it is again; once the rows are handed out,
 * the other sort columns are ranked the same way.
 */
function useCalculations(calculations: PreviewCalculations | undefined) {
  const subscribe = calculations ? calculations.subscribe : NOTHING_LATER;
  const list = useSyncExternalStore(subscribe, calculations ? calculations.rows : NOT_READ);
  const error = useSyncExternalStore(subscribe, calculations ? calculations.error : NO_FAILURE);
  useEffect(() => {
    if (!calculations) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => void calculations.read(), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [calculations]);
  return { list, error };
}

/**
 * Marks where the frame after a long preview's commit goes: its start (the
 * frame's callbacks), the style and layout it has to work out then (read
 * at once there), and the task after its paint; and, at the commit, whether
 * the page's fonts were still loading. Read by the window tests.
 */
function markFirstFrame(): () => void {
  if (typeof document !== "undefined" && document.fonts?.status === "loading") stepMark("preview:fonts-loading");
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    stepMark("preview:frame");
    document.body.getBoundingClientRect();
    stepMark("preview:frame-layout");
    timer = setTimeout(() => stepMark("preview:frame-painted"), 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}

const NOTHING_LATER = () => () => undefined;
const NOT_READ = () => null;
const NO_FAILURE = () => null;

export function PreviewScreen() {
  const app = useApp();
  const run = useRun();
  const { state } = run;
  const a = state.analysis;
  const model = state.preview;
  const [tab, setTab] = useState<Tab>("materials");
  const [belowShown, setBelowShown] = useState(false);
  const [limit, setLimit] = useState(PAGE_FIRST);
  // The row of the calculations (in the table's order) to take the focus:
  // the first one the last «Показать ещё» showed, since its button goes.
  const [focusRow, setFocusRow] = useState<number | null>(null);
  const tabIds = { materials: useId(), calcs: useId() };
  // Of a long preview, the calculations are read after the first paint:
  // until then the tab tells their count and that they are being read.
  const { list: calcs, error: laterError } = useCalculations(model?.calculations);
  const calcCount = model?.calculations.count ?? 0;
  const long = model !== null && model.calculations.long;
  useLayoutEffect(() => {
    if (!long) return;
    stepMark("preview:commit");
    return markFirstFrame();
  }, [long, model]);
  useEffect(() => {
    if (long && calcs) stepMark("preview:calculations");
  }, [long, calcs]);
  if (!a || !model) return null;
  const shownMaterials = model.materials(belowShown);
  const open = openReviewCount(a);
  const notice = aiModeNotice(app, a);

  const choose = (t: Tab, focus = false) => {
    setTab(t);
    setLimit(PAGE_FIRST);
    setFocusRow(null);
    if (focus) document.getElementById(tabIds[t])?.focus();
  };
  const onTabKey = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
      e.preventDefault();
      choose(tab === "materials" ? "calcs" : "materials", true);
    }
  };
  const tabButton = (t: Tab, label: string) => (
    <button
      id={tabIds[t]}
      type="button"
      role="tab"
      aria-selected={tab === t}
      aria-controls={`${tabIds[t]}-panel`}
      tabIndex={tab === t ? 0 : -1}
      onKeyDown={onTabKey}
      onClick={() => choose(t)}
      className={cx("-mb-px border-b-2 px-3 py-2 font-medium", tab === t ? "border-cobalt text-cobalt" : "border-transparent text-ink-2 hover:text-graphite")}
    >
      {label}
    </button>
  );
  const cells = a.stats.cells_changed ?? 0;
  const today = formatDate(new Date());

  return (
    <StepLayout
      title="Предпросмотр изменений"
      lead="Так изменятся ваши файлы."
      width="wide"
      footer={
        <>
          <Button variant="ghost" onClick={() => run.goto("inspect")}>
            Назад к структуре
          </Button>
          {/* Empty, the note takes no room, so that in a narrow window both buttons stay on one line. */}
          <p aria-live="polite" className="min-w-[200px] flex-1 text-sm text-muted empty:min-w-0">
            {app.loggedIn ? null : "Формирование файлов доступно после входа."}
          </p>
          <GenerateButton blocked={open > 0} />
        </>
      }
    >
      <div className="flex flex-col gap-4">
        {state.review_skipped && (
          <Notice tone="success" role="status">
            Проверка не понадобилась: все позиции сопоставлены автоматически или по сохранённым ответам.
          </Notice>
        )}
        {notice && <Notice tone="neutral">{notice}</Notice>}
        {open > 0 && (
          <Notice
            tone="warning"
            role="alert"
            title={`Осталось подтвердить: ${formatCount(open)}`}
            actions={
              <Button size="sm" variant="primary" onClick={() => run.goto("review")}>
                Вернуться к проверке
              </Button>
            }
          >
            Файлы можно сформировать, когда на все вопросы проверки будут ответы.
          </Notice>
        )}
        <SummaryStrip
          label="Итоги предпросмотра"
          items={[
            { label: "Материалов с существенным изменением цены", count: a.stats.materials_changed },
            { label: "Будет пересчитано наборов", count: a.stats.sets_recalculated },
            { label: "Затронуто техкарт", count: a.stats.techcards_affected },
          ]}
        />
        <PriceImpact data={model.impact} />
        <Panel aria-label="Подробности изменений">
          <div role="tablist" aria-label="Что показать" className="flex gap-2 border-b border-line px-3">
            {tabButton("materials", `Материалы ${formatCount(model.significant.rows.length)}`)}
            {tabButton("calcs", `Наборы и техкарты ${formatCount(calcCount)}`)}
          </div>
          <div id={`${tabIds[tab]}-panel`} role="tabpanel" aria-labelledby={tabIds[tab]} className="p-3 below-wide:px-0 below-wide:py-2">
            {tab === "materials" ? (
              <>
                {shownMaterials.rows.length === 0 ? (
                  <p className="px-1 py-2 text-ink-2">Существенных изменений цен не найдено — файлы останутся прежними.</p>
                ) : (
                  <MaterialsTable list={shownMaterials} views={model.materialViews} />
                )}
                {model.below > 0 && (
                  <Button variant="quiet" className="mt-2" onClick={() => setBelowShown((v) => !v)}>
                    {belowShown
                      ? "Скрыть изменения ниже порога"
                      : `Показать изменения ниже порога ${formatThreshold(a.threshold_pct ?? state.threshold_pct)}${NBSP}% — ${formatCount(model.below)}`}
                  </Button>
                )}
              </>
            ) : calcs === null && laterError ? (
              <Notice tone="error" title="Не удалось показать наборы и техкарты">
                {laterError.message}
              </Notice>
            ) : calcs === null ? (
              <p role="status" className="flex items-center gap-2 px-1 py-2 text-ink-2">
                <Spinner size={14} /> Читаем наборы и техкарты…
              </p>
            ) : calcs.rows.length === 0 ? (
              <p className="px-1 py-2 text-ink-2">Ни один набор или техкарта не изменится.</p>
            ) : (
              <>
                <CalculationsTable list={calcs} views={model.calcViews} limit={limit} focusRow={focusRow} onFocused={() => setFocusRow(null)} />
                {calcs.rows.length > limit && (
                  <div className="mt-2 flex items-center gap-3 px-1 text-sm text-muted">
                    {`Показано ${formatCount(limit)} из ${formatCount(calcs.rows.length)}`}
                    <Button
                      variant="quiet"
                      onClick={() => {
                        if (limit + PAGE_STEP >= calcCount) setFocusRow(limit);
                        setLimit(limit + PAGE_STEP);
                      }}
                    >
                      {`Показать ещё ${formatCount(Math.min(PAGE_STEP, calcs.rows.length - limit))}`}
                    </Button>
                  </div>
                )}
              </>
            )}
          </div>
        </Panel>
        <SourceIssueList />
        <CollapsibleList title="Пропущено" count={a.preview.skipped.length}>
          <ul className="flex flex-col gap-1">
            {a.preview.skipped.map((s, i) => (
              <li key={i} className="flex justify-between gap-4">
                <span>{s.name}</span>
                <span className="text-muted">{s.reason}</span>
              </li>
            ))}
          </ul>
        </CollapsibleList>
        <CollapsibleList title="Предупреждения" count={a.preview.warnings.length}>
          <div className="flex flex-col gap-2">
            {a.preview.warnings.map((w, i) => (
              <Notice key={i} tone="warning">
                {w.message}
              </Notice>
            ))}
          </div>
        </CollapsibleList>
        <Panel className="flex flex-wrap items-start gap-3 p-4">
          <Folder size={20} aria-hidden="true" className="mt-0.5 text-ink-3" />
          <div className="min-w-0 flex-1">
            <div className="font-medium">Куда сохранить</div>
            <div className="truncate font-mono text-sm" title={run.outputDir}>
              {run.outputDir}
            </div>
            <p className="mt-1 text-sm text-muted">{`Внутри появится папка «Пересчёт ${today}» с обновлёнными копиями и отчётом. Исходные файлы не изменяются.`}</p>
          </div>
          <Button size="sm" onClick={() => void run.chooseOutputDir()}>
            Изменить папку
          </Button>
        </Panel>
        <p className="text-sm text-ink-2">{`${countWithNoun(cells, CELLS)} ${pluralRu(cells, ["изменится", "изменятся", "изменятся"])} — каждая будет перечислена в отчёте.`}</p>
      </div>
    </StepLayout>
  );
}
