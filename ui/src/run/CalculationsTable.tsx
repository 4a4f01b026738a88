// The preview's recalculated sets and technological cards: sorted, cut to
// the page limit, drawn a window at a time as the step's scroller moves,
// each row expandable to its line-by-line breakdown.
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type FocusEvent } from "react";
import { ChevronDown, ChevronRight } from "lucide-react";
import { client, toAppError, type AppError } from "../bridge";
import { ArrowLabel, Badge, Notice, Spinner, cx, formatAmount, formatMoney, formatQuantity, NBSP } from "../primitives";
import { useRun } from "./context";
import type { SortedRows } from "./previewLogic";
import { CALC_SORT, FIRST_CALC_SORT, WIDE_FIELDS, type CalcView, type CalcViews } from "./previewViews";
import { readCalculationBreakdown, type CalculationBreakdown, type PreviewCalculation } from "./records";
import { GapRow, SortHeader, useRowWindow, useSort, useSortOrder, type Column, type Sort } from "./tableWindow";

// -- breakdown ----------------------------------------------------------------

function Pair({ oldValue, newValue, changed, format }: { oldValue: unknown; newValue: unknown; changed: boolean; format: (v: unknown) => string }) {
  const o = format(oldValue);
  const n = format(newValue);
  if (!changed || o === n) return <>{newValue !== null && newValue !== undefined ? n : o}</>;
  return (
    <>
      {/* Where the pair breaks, the arrow stays with the old value. */}
      <span className="whitespace-nowrap">
        <span className="text-muted">{o}</span> <ArrowLabel label="стало" />
      </span>{" "}
      <b>{n}</b>
    </>
  );
}

const priceText = (v: unknown) => {
  const t = formatAmount(v);
  return t === "—" ? t : `${t}${NBSP}₽`;
};

function BreakdownView({ b }: { b: CalculationBreakdown }) {
  return (
    <div className="overflow-x-auto">
      <table className="w-full text-sm">
        <caption className="sr-only">{`Расшифровка «${b.name}»`}</caption>
        <thead>
          <tr className="text-xs text-muted">
            <th scope="col" className="px-2 py-1 text-left font-medium">Строка</th>
            <th scope="col" className="px-2 py-1 text-left font-medium">Компонент</th>
            <th scope="col" className="px-2 py-1 text-right font-medium">Количество</th>
            <th scope="col" className="px-2 py-1 text-right font-medium">Цена</th>
            <th scope="col" className="px-2 py-1 text-right font-medium">Сумма</th>
          </tr>
        </thead>
        <tbody>
          {b.lines.map((l, i) => (
            <tr key={i} className={cx("border-t border-line align-top", !l.changed && "text-muted")}>
              <td className="px-2 py-1.5 font-mono text-xs">{l.row ?? ""}</td>
              <td className="px-2 py-1.5">
                <div className={cx(l.changed && "font-semibold")}>{l.name}</div>
                {l.explanation && <div className="text-xs text-muted">{l.explanation}</div>}
                {l.source && (
                  <div className="text-xs text-muted">
                    {`${l.source.kind === "material" ? "Из выгрузки 1С" : "Из набора"}: «${l.source.name}»`}
                    {l.source.old_price !== null && l.source.new_price !== null && (
                      <>
                        {` · ${formatMoney(l.source.old_price)} `}
                        <ArrowLabel label="стало" /> {formatMoney(l.source.new_price)}
                      </>
                    )}
                    {l.source.factor_text && ` · ${l.source.factor_text}`}
                  </div>
                )}
              </td>
              <td className="tabular px-2 py-1.5 text-right whitespace-nowrap">
                {l.qty === null ? "—" : `${formatQuantity(l.qty)}${l.unit ? `${NBSP}${l.unit}` : ""}`}
              </td>
              {/* In a narrow window a pair breaks after its arrow only: each amount stays whole. */}
              <td className="tabular px-2 py-1.5 text-right whitespace-nowrap below-wide:whitespace-normal">
                <Pair oldValue={l.old_price} newValue={l.new_price} changed={l.changed} format={priceText} />
              </td>
              <td className="tabular px-2 py-1.5 text-right whitespace-nowrap below-wide:whitespace-normal">
                <Pair oldValue={l.old_sum} newValue={l.new_sum} changed={l.changed} format={formatMoney} />
              </td>
            </tr>
          ))}
        </tbody>
        {b.totals.length > 0 && (
          <tfoot>
            {b.totals.map((t, i) => (
              <tr key={i} className="border-t border-line-strong">
                <td className="px-2 py-1.5 font-mono text-xs">{t.cell}</td>
                <td colSpan={3} className="px-2 py-1.5">
                  {t.label}{" "}
                  {t.formula && (
                    <Badge tooltip="Ячейка с формулой: формула сохраняется, значение пересчитано">формула</Badge>
                  )}
                </td>
                <td className="tabular px-2 py-1.5 text-right whitespace-nowrap below-wide:whitespace-normal">
                  <Pair oldValue={t.old} newValue={t.new} changed={t.old !== t.new} format={formatMoney} />
                </td>
              </tr>
            ))}
          </tfoot>
        )}
      </table>
      {b.estimated && (
        <p className="mt-2 text-xs text-muted">
          Формулу итога программа вычислить не смогла — показана оценка. Excel пересчитает точное значение при открытии файла.
        </p>
      )}
    </div>
  );
}

/** Where the breakdown of an expanded row stands: on its way, or failed (a cached one is shown). */
type BreakdownLoad = { error: AppError | null };

/** The detail under an expanded row: its breakdown, or where that stands. */
function BreakdownTable({ cached, load, lost }: { cached: CalculationBreakdown | undefined; load: BreakdownLoad | undefined; lost: boolean }) {
  if (cached) return <BreakdownView b={cached} />;
  if (load?.error) return <Notice tone="error">{load.error.message}</Notice>;
  if (lost || !load) return <p className="py-2 text-sm text-muted">Расшифровка появится, когда файлы будут прочитаны заново.</p>;
  return (
    <div role="status" className="flex items-center gap-2 py-2 text-sm text-muted">
      <Spinner size={14} /> Загружаем расшифровку…
    </div>
  );
}

// -- calculations -------------------------------------------------------------

/**
 * Narrower than 900 px (the smallest window zoomed) the seven columns do not
 * fit side by side with real names and sums: each row becomes two lines, the
 * name and the file on the first, the five figures under them, each column
 * with a share of the width of its own that header and rows keep alike. The
 * header then sticks as a whole.
 */
const NARROW = {
  row: "below-narrow:flex below-narrow:flex-wrap",
  head: "below-narrow:sticky below-narrow:top-0 below-narrow:z-10 below-narrow:block below-narrow:bg-surface below-narrow:shadow-[inset_0_-1px_0_var(--color-line)]",
  title: "below-narrow:static below-narrow:py-1 below-narrow:shadow-none",
  name: "below-narrow:grow below-narrow:basis-[calc(100%-7rem)] below-narrow:pb-0",
  file: "below-narrow:w-28 below-narrow:max-w-none below-narrow:pb-0",
  old: "below-narrow:w-[20%] below-narrow:pt-1",
  new: "below-narrow:w-[20%] below-narrow:pt-1",
  diff: "below-narrow:w-[21%] below-narrow:pt-1",
  change: "below-narrow:w-[17%] below-narrow:pt-1",
  used: "below-narrow:w-[21%] below-narrow:pt-1",
} as const;

const CALC_COLUMNS: Column<PreviewCalculation>[] = [
  { id: "name", title: "Набор / техкарта", sort: CALC_SORT.name, className: cx(NARROW.title, NARROW.name) },
  { id: "file", title: "Файл · лист", sort: CALC_SORT.file, className: cx(NARROW.title, NARROW.file) },
  { id: "old", title: "Было", sort: CALC_SORT.old, className: cx("text-right", NARROW.title, NARROW.old) },
  { id: "new", title: "Стало", sort: CALC_SORT.new, className: cx("text-right", NARROW.title, NARROW.new) },
  { id: "diff", title: "Разница", sort: CALC_SORT.diff, className: cx("text-right", NARROW.title, NARROW.diff) },
  { id: "change", title: "Изменение", sort: CALC_SORT.change, className: cx("text-right", NARROW.title, NARROW.change) },
  { id: "used", title: "Используется", sort: CALC_SORT.used, className: cx(NARROW.title, NARROW.used) },
];

/** The table's order when it is shown: by «Изменение», highest first. */
const FIRST_SORT: Sort = FIRST_CALC_SORT;

interface CalcRowProps {
  v: CalcView;
  expanded: boolean;
  onToggle: (id: string) => void;
  index: number;
  measure?: (row: HTMLTableRowElement | null) => void;
}

const CalcRow = memo(function CalcRow({ v, expanded, onToggle, index, measure }: CalcRowProps) {
  return (
    <tr ref={measure} data-index={index} data-calc={v.id} aria-rowindex={index + 2} className={cx("border-t border-line align-top", NARROW.row)}>
      <td className={cx("px-3 py-2 below-wide:px-1.25", NARROW.name)}>
        <div className="flex items-start gap-1.5">
          <button
            type="button"
            aria-expanded={expanded}
            aria-controls={`calc-detail-${v.id}`}
            aria-label={`Расшифровка «${v.name}»`}
            className="mt-0.5 rounded-sm text-ink-3 hover:text-graphite"
            onClick={() => onToggle(v.id)}
          >
            {expanded ? <ChevronDown size={16} aria-hidden="true" /> : <ChevronRight size={16} aria-hidden="true" />}
          </button>
          <div className="min-w-0">
            <div className="font-medium">{v.name}</div>
            <div className="text-xs text-muted">{v.about}</div>
          </div>
        </div>
      </td>
      <td className={cx("max-w-48 below-wide:max-w-20 px-3 py-2 below-wide:px-1.25", NARROW.file)}>
        <div className="truncate" title={v.file}>
          {v.file}
        </div>
        <div className="truncate text-xs text-muted" title={v.sheet}>
          {v.sheet}
        </div>
      </td>
      {/* In a narrow window the figures are set a size smaller, so that the
          seven columns fit the panel with the widest sums; the count of uses
          may put its noun under the number. */}
      <td className={cx("tabular px-3 py-2 below-wide:px-1.25 text-right whitespace-nowrap below-wide:text-xs", NARROW.old)}>{v.oldTotal}</td>
      <td className={cx("tabular px-3 py-2 below-wide:px-1.25 text-right whitespace-nowrap below-wide:text-xs", NARROW.new)}>{v.newTotal}</td>
      <td className={cx("tabular px-3 py-2 below-wide:px-1.25 text-right whitespace-nowrap below-wide:text-xs", NARROW.diff)}>{v.difference}</td>
      <td className={cx("tabular px-3 py-2 below-wide:px-1.25 text-right whitespace-nowrap below-wide:text-xs", NARROW.change)}>{v.change}</td>
      <td className={cx("px-3 py-2 below-wide:px-1.25 whitespace-nowrap below-wide:whitespace-normal", NARROW.used)}>{v.used}</td>
    </tr>
  );
});

/** A collapsed row: the name and the line under it, the cell's padding and the border. */
const CALC_ROW_HEIGHT = 53;

/**
 * The widest text of each column over the rows shown (see widestTexts),
 * by the width it draws at. The spacer row holds them, so the columns keep
 * their widths whichever rows are drawn: a column that widened for a row
 * drawn at an edge of the window and narrowed again without it would wrap
 * the other rows anew each time, their heights changing with where the
 * view stands.
 */
function widestCalcTexts(rows: readonly PreviewCalculation[], calcViews: CalcViews) {
  const views = rows.map((c) => calcViews.of(c));
  calcViews.measureWidths(views);
  const best = WIDE_FIELDS.map(() => ({ view: views[0], width: -1 }));
  for (const v of views) {
    const widths = calcViews.widths(v)!;
    for (let f = 0; f < best.length; f++) {
      if (widths[f] > best[f].width) best[f] = { view: v, width: widths[f] };
    }
  }
  const [name, about, file, sheet, oldTotal, newTotal, difference, change, used] = best.map((b, f) => ({ text: WIDE_FIELDS[f].text(b.view), width: b.width }));
  return {
    name: name.text,
    about: about.text,
    place: file.width >= sheet.width ? file.text : sheet.text,
    oldTotal: oldTotal.text,
    newTotal: newTotal.text,
    difference: difference.text,
    change: change.text,
    used: used.text,
  };
}

/** The top spacer of the calculations drawn a window at a time (see MaterialSpacer). */
function CalcSpacer({ height, widest }: { height: number; widest: ReturnType<typeof widestCalcTexts> }) {
  const cell = (text: string, className: string, tdClass = "p-0 below-narrow:hidden") => (
    <td className={tdClass}>
      <div data-text={text} className={cx("h-0 overflow-hidden px-3 below-wide:px-1.25 before:content-[attr(data-text)]", className)} />
    </td>
  );
  return (
    <tr aria-hidden="true" style={{ height }} className="below-narrow:block">
      <td className="p-0 below-narrow:hidden">
        {/* The chevron's place, then the name and the line under it. */}
        <div
          data-text={widest.name}
          data-after={widest.about}
          className="h-0 overflow-hidden pr-3 pl-[34px] below-wide:pr-1.25 below-wide:pl-[27px] font-medium before:block before:content-[attr(data-text)] after:block after:text-xs after:font-normal after:content-[attr(data-after)]"
        />
      </td>
      {cell(widest.place, "truncate", "max-w-48 below-wide:max-w-20 p-0 below-narrow:hidden")}
      {cell(widest.oldTotal, "tabular whitespace-nowrap below-wide:text-xs")}
      {cell(widest.newTotal, "tabular whitespace-nowrap below-wide:text-xs")}
      {cell(widest.difference, "tabular whitespace-nowrap below-wide:text-xs")}
      {cell(widest.change, "tabular whitespace-nowrap below-wide:text-xs")}
      {cell(widest.used, "whitespace-nowrap below-wide:whitespace-normal")}
    </tr>
  );
}


/** One line of the calculations table: a calculation, or the breakdown under an expanded one. */
type CalcLine = { calc: PreviewCalculation; detail: boolean };

/**
 * The calculations of the page limit, sorted. Like the materials they are
 * drawn a window at a time, an expanded row's breakdown as a row of its own
 * (measured once drawn), so paging on draws no more rows than fit the
 * step's view. The row holding the focus stays drawn, with its breakdown,
 * wherever the view goes. A breakdown is asked for once per expansion,
 * whether or not its row is drawn meanwhile; a failed one is asked again
 * when the row is expanded anew.
 */
export function CalculationsTable({
  list,
  views,
  limit,
  focusRow = null,
  onFocused,
}: {
  /** The calculations, listed, with the orders of their columns. */
  list: SortedRows<PreviewCalculation>;
  views: CalcViews;
  limit: number;
  /** A row (its place in the table's order) whose control is to take the focus, drawn for it wherever it is. */
  focusRow?: number | null;
  onFocused?: () => void;
}) {
  const run = useRun();
  const rows = list.rows;
  const { sort, onSort } = useSort(CALC_COLUMNS, FIRST_SORT);
  const order = useSortOrder(list, CALC_COLUMNS, sort);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const [cache, setCache] = useState<Record<string, CalculationBreakdown>>({});
  const [loads, setLoads] = useState<Record<string, BreakdownLoad>>({});
  const [focused, setFocused] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const sessionId = run.state.session_id;
  const lost = run.state.session_lost;
  // What the toggle reads at the moment of the click; the handler itself
  // stays the same for the table's life, so the memoised rows keep theirs.
  const now = useRef({ expanded, cache, loads, sessionId, lost });
  useLayoutEffect(() => {
    now.current = { expanded, cache, loads, sessionId, lost };
  });
  const toggle = useMemo(
    () => (id: string) => {
      const { expanded, cache, loads, sessionId, lost } = now.current;
      const next = new Set(expanded);
      if (next.has(id)) {
        next.delete(id);
        // A failure is told until the row closes; the next expansion asks anew.
        if (loads[id]?.error) {
          setLoads((l) => {
            const rest = { ...l };
            delete rest[id];
            return rest;
          });
        }
        setExpanded(next);
        return;
      }
      next.add(id);
      setExpanded(next);
      // A lost session has no calculations left to explain: asking would only
      // fail, and the banner above already offers reading the files again.
      // One on its way already (the row closed and opened again) is waited for.
      if (cache[id] || (loads[id] && !loads[id].error) || !sessionId || lost) return;
      setLoads((l) => ({ ...l, [id]: { error: null } }));
      const settle = (error: AppError | null) => {
        if (!live.current) return;
        setLoads((l) => {
          const rest = { ...l };
          if (error) rest[id] = { error };
          else delete rest[id];
          return rest;
        });
      };
      client.engine("preview.calculation", { session_id: sessionId, calc_id: id }).then(
        (raw) => {
          const b = readCalculationBreakdown(raw);
          if (!b) {
            settle({ kind: "engine", code: "ENGINE_PROTOCOL", message: "Модуль обработки вернул некорректный ответ." });
            return;
          }
          // Cached also when the row was collapsed meanwhile.
          if (live.current) setCache((c) => ({ ...c, [id]: b }));
          settle(null);
        },
        (e) => settle(toAppError(e)),
      );
    },
    [],
  );
  const shown = useMemo(
    () => (order ? order.slice(0, limit).map((i) => rows[i]) : rows.slice(0, limit)),
    [rows, order, limit],
  );
  const hasSession = sessionId !== null;
  const lines = useMemo(() => {
    const out: CalcLine[] = [];
    for (const calc of shown) {
      out.push({ calc, detail: false });
      if (hasSession && expanded.has(calc.id)) out.push({ calc, detail: true });
    }
    return out;
  }, [shown, expanded, hasSession]);
  const toFocus = focusRow !== null && focusRow < shown.length ? shown[focusRow].id : null;
  // The focused calculation's row, and its breakdown when expanded, stay
  // drawn, and so does the row about to take the focus.
  const pinned = useMemo(() => {
    const out: number[] = [];
    for (const id of [focused, toFocus]) {
      if (id === null) continue;
      const at = lines.findIndex((l) => !l.detail && l.calc.id === id);
      if (at < 0) continue;
      out.push(at);
      if (at + 1 < lines.length && lines[at + 1].detail && lines[at + 1].calc.id === id) out.push(at + 1);
    }
    return [...new Set(out)].sort((a, b) => a - b);
  }, [lines, focused, toFocus]);
  const onFocus = (e: FocusEvent<HTMLTableSectionElement>) => {
    const row = (e.target as HTMLElement).closest<HTMLElement>("tr[data-calc]");
    setFocused(row?.dataset.calc ?? null);
  };
  const onBlur = (e: FocusEvent<HTMLTableSectionElement>) => {
    if (!(e.relatedTarget instanceof Node && e.currentTarget.contains(e.relatedTarget))) setFocused(null);
  };
  const table = useRef<HTMLTableElement>(null);
  const body = useRef<HTMLTableSectionElement>(null);
  const keyOf = useMemo(() => (i: number) => (lines[i].detail ? `detail:${lines[i].calc.id}` : lines[i].calc.id), [lines]);
  const { rows: windowRows, bottom, measure } = useRowWindow(lines.length, table, body, CALC_ROW_HEIGHT, pinned, keyOf);
  const focusedNow = useRef(onFocused);
  useLayoutEffect(() => {
    focusedNow.current = onFocused;
  });
  useLayoutEffect(() => {
    if (toFocus === null) return;
    const row = Array.from(body.current?.rows ?? []).find((r) => r.dataset.calc === toFocus && !r.id);
    const control = row?.querySelector<HTMLElement>("button[aria-expanded]");
    if (!control) return;
    control.focus();
    focusedNow.current?.();
  }, [toFocus, windowRows]);
  const windowed = windowRows !== null && windowRows.length < lines.length;
  const widest = useMemo(() => (windowed && shown.length > 0 ? widestCalcTexts(shown, views) : null), [windowed, shown, views]);
  const drawn = windowRows ?? lines.map((_, index) => ({ index, gapBefore: 0 }));
  const out = [];
  for (let k = 0; k < drawn.length; k++) {
    const { index: i, gapBefore } = drawn[k];
    const { calc, detail } = lines[i];
    if (k > 0 && gapBefore > 0) out.push(<GapRow key={`gap:${i}`} height={gapBefore} columns={CALC_COLUMNS.length} />);
    if (!detail) {
      out.push(<CalcRow key={calc.id} index={i} measure={measure} v={views.of(calc)} expanded={expanded.has(calc.id)} onToggle={toggle} />);
      continue;
    }
    out.push(
      <tr key={`detail:${calc.id}`} ref={measure} data-index={i} data-calc={calc.id} aria-rowindex={i + 2} id={`calc-detail-${calc.id}`} className="bg-canvas below-narrow:block">
        <td colSpan={7} className="px-4 py-3 below-wide:px-2 below-narrow:block">
          <BreakdownTable cached={cache[calc.id]} load={loads[calc.id]} lost={lost} />
        </td>
      </tr>,
    );
  }
  return (
    <table ref={table} className="w-full text-sm below-narrow:block" aria-rowcount={lines.length + 1}>
      <caption className="sr-only">Пересчитанные наборы и технологические карты. Столбцы можно сортировать, строку — раскрыть, чтобы увидеть расшифровку.</caption>
      <thead className={NARROW.head}>
        <tr aria-rowindex={1} className={NARROW.row}>
          {CALC_COLUMNS.map((c) => (
            <SortHeader key={c.id} column={c} sort={sort} onSort={onSort} />
          ))}
        </tr>
      </thead>
      <tbody ref={body} onFocus={onFocus} onBlur={onBlur} className="below-narrow:block">
        {widest && <CalcSpacer height={drawn[0]?.gapBefore ?? 0} widest={widest} />}
        {out}
        {bottom > 0 && <GapRow height={bottom} columns={CALC_COLUMNS.length} />}
      </tbody>
    </table>
  );
}
