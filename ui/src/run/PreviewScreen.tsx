import { memo, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode, type RefObject } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ArrowDown, ArrowUp, ArrowUpDown, ChevronDown, ChevronRight, Folder } from "lucide-react";
import { useApp } from "../app/context";
import { client, toAppError, type AppError } from "../bridge";
import {
  ArrowLabel,
  Badge,
  Button,
  Notice,
  Panel,
  Spinner,
  countWithNoun,
  cx,
  formatAmount,
  formatCount,
  formatDate,
  formatMoney,
  formatPercentChange,
  formatQuantity,
  formatThreshold,
  nounForms,
  pluralRu,
  NBSP,
  type NounForms,
} from "../primitives";
import { aiModeNotice } from "./AnalysisScreen";
import { useRun } from "./context";
import {
  PAGE_FIRST,
  PAGE_STEP,
  formatSignedMoney,
  formatSignedPercent,
  keptPriceImpact,
  listedCalculations,
  splitMaterials,
  sortOrder,
  totalDifference,
  type SortDir,
  type SortKey,
} from "./previewLogic";
import { toPlainText } from "../primitives/decimal";
import { readCalculationBreakdown, type CalculationBreakdown, type PreviewCalculation, type PreviewMaterial } from "./records";
import { openReviewCount } from "./state";
import { StepLayout } from "./StepLayout";
import { SummaryStrip } from "./SummaryStrip";

const CALC_LOCATIVE: NounForms = ["расчёте", "расчётах", "расчётах"];
const COMPONENTS: NounForms = ["компонент", "компонента", "компонентов"];
const CELLS: NounForms = ["ячейка", "ячейки", "ячеек"];

interface Column<T> {
  id: string;
  title: string;
  sort?: SortKey<T>;
  className?: string;
}

type Sort = { id: string; dir: SortDir } | null;

/**
 * A header cell that stays at the top of the table's box while its rows
 * scroll under it; its line below is drawn as a shadow, which stays with a
 * stuck cell where a border would not.
 */
const HEADER_CELL =
  "sticky top-0 z-10 bg-surface px-3 py-2 text-left text-xs font-medium text-muted shadow-[inset_0_-1px_0_var(--color-line)]";

function SortHeader<T>({ column, sort, onSort }: { column: Column<T>; sort: Sort; onSort: (id: string) => void }) {
  if (!column.sort) {
    return (
      <th scope="col" className={cx(HEADER_CELL, column.className)}>
        {column.title}
      </th>
    );
  }
  const active = sort?.id === column.id;
  const Icon = !active ? ArrowUpDown : sort!.dir === "asc" ? ArrowUp : ArrowDown;
  return (
    <th
      scope="col"
      aria-sort={active ? (sort!.dir === "asc" ? "ascending" : "descending") : "none"}
      className={cx(HEADER_CELL, column.className)}
    >
      <button type="button" className="inline-flex items-center gap-1 hover:text-graphite" onClick={() => onSort(column.id)}>
        {column.title}
        <Icon size={12} aria-hidden="true" className={active ? "text-cobalt" : "text-rail"} />
      </button>
    </th>
  );
}

function useSort<T>(columns: Column<T>[], initial: Sort) {
  const [sort, setSort] = useState<Sort>(initial);
  const onSort = (id: string) => {
    const column = columns.find((c) => c.id === id);
    if (!column?.sort) return;
    setSort((s) => (s?.id === id ? { id, dir: s.dir === "asc" ? "desc" : "asc" } : { id, dir: column.sort!.kind === "text" ? "asc" : "desc" }));
  };
  return { sort, onSort };
}

/** Positions of the rows in the column's order, or null while unsorted. */
function useSortOrder<T>(rows: readonly T[], columns: Column<T>[], sort: Sort): readonly number[] | null {
  return useMemo(() => {
    const by = sort ? columns.find((c) => c.id === sort.id)?.sort : undefined;
    return by && sort ? sortOrder(rows, by, sort.dir) : null;
  }, [rows, columns, sort]);
}

/** What a row shows, worked out once per row object and kept while it lives. */
function viewCache<T extends object, V>(make: (row: T) => V): (row: T) => V {
  const views = new WeakMap<T, V>();
  return (row) => {
    let v = views.get(row);
    if (v === undefined) {
      v = make(row);
      views.set(row, v);
    }
    return v;
  };
}

// -- materials ----------------------------------------------------------------

const MATERIAL_COLUMNS: Column<PreviewMaterial>[] = [
  { id: "name", title: "Материал", sort: { kind: "text", key: (m) => m.name } },
  { id: "old", title: "Было", sort: { kind: "decimal", key: (m) => m.old_price }, className: "text-right" },
  { id: "new", title: "Стало", sort: { kind: "decimal", key: (m) => m.new_price }, className: "text-right" },
  { id: "change", title: "Изменение", sort: { kind: "decimal", key: (m) => m.change_pct }, className: "text-right" },
  { id: "per_unit", title: "За единицу расхода" },
  { id: "used", title: "Где используется", sort: { kind: "count", key: (m) => m.used_in } },
];

interface MaterialView {
  name: string;
  unit: string;
  muted: boolean;
  oldPrice: string;
  newPrice: string;
  change: string;
  perUnit: { old: string; new: string } | null;
  used: string;
}

const materialView = viewCache<PreviewMaterial, MaterialView>((m) => ({
  name: m.name,
  unit: m.unit,
  muted: !m.significant,
  oldPrice: formatMoney(m.old_price),
  newPrice: formatMoney(m.new_price),
  change: formatPercentChange(m.change_pct),
  perUnit: m.per_unit
    ? { old: `${formatAmount(m.per_unit.old)} ₽/${m.per_unit.unit} `, new: ` ${formatAmount(m.per_unit.new)} ₽/${m.per_unit.unit}` }
    : null,
  used: (m.used_in ?? 0) > 0 ? `в ${formatCount(m.used_in)}${NBSP}${pluralRu(m.used_in!, CALC_LOCATIVE)}` : "—",
}));

// Rows are drawn a window at a time, so every text is one node and the
// name's weight is set on its cell.
const MaterialRow = memo(function MaterialRow({ v, index, measure }: { v: MaterialView; index: number; measure?: (row: HTMLTableRowElement | null) => void }) {
  return (
    <tr ref={measure} data-index={index} aria-rowindex={index + 2} className={cx("border-t border-line", v.muted && "text-muted")}>
      <td className="px-3 py-2 font-semibold">
        {`${v.name} `}
        <span className="text-xs font-normal text-muted">{v.unit}</span>
      </td>
      <td className="tabular px-3 py-2 text-right whitespace-nowrap">{v.oldPrice}</td>
      <td className="tabular px-3 py-2 text-right whitespace-nowrap">{v.newPrice}</td>
      <td className="tabular px-3 py-2 text-right font-medium whitespace-nowrap">{v.change}</td>
      <td className="tabular px-3 py-2 whitespace-nowrap">
        {v.perUnit ? (
          <>
            {v.perUnit.old}
            <ArrowLabel label="стало" />
            {v.perUnit.new}
          </>
        ) : (
          "—"
        )}
      </td>
      <td className="px-3 py-2 whitespace-nowrap">{v.used}</td>
    </tr>
  );
});

/** One line of text-sm, the cell's vertical padding and the row's border. */
const MATERIAL_ROW_HEIGHT = 37;
/** Rows drawn beyond each edge of the view, so that a wheel step finds them ready. */
const ROW_OVERSCAN = 12;

/**
 * The box a preview table scrolls in: the table's own wrapper, as high as
 * the window allows, so that its header row stays in view above the rows.
 */
const TABLE_BOX = "max-h-[max(240px,calc(100vh-300px))] overflow-auto";

/** `el` when it scrolls vertically, else null (a page without layout). */
function scrollsVertically(el: HTMLElement | null): HTMLElement | null {
  if (!el) return null;
  const y = getComputedStyle(el).overflowY;
  return y === "auto" || y === "scroll" || y === "overlay" ? el : null;
}

/**
 * The widest text of each column over all the rows, so that the columns of a
 * table drawn a window at a time are as wide as those of the whole table and
 * stay put while it scrolls. Lengths in characters stand for widths.
 */
function widestTexts(rows: readonly PreviewMaterial[]) {
  const longest = (len: (m: PreviewMaterial) => number) => {
    let best = rows[0];
    let most = -1;
    for (const m of rows) {
      const n = len(m);
      if (n > most) {
        most = n;
        best = m;
      }
    }
    return materialView(best);
  };
  const size = (v: unknown) => (v === null || v === undefined ? 0 : String(v).length);
  const name = longest((m) => m.name.length + m.unit.length);
  const perUnit = longest((m) => (m.per_unit ? size(m.per_unit.old) + size(m.per_unit.new) + 2 * m.per_unit.unit.length : 0)).perUnit;
  return {
    name: name.name,
    unit: name.unit,
    oldPrice: longest((m) => size(m.old_price)).oldPrice,
    newPrice: longest((m) => size(m.new_price)).newPrice,
    change: longest((m) => size(m.change_pct)).change,
    perUnit: perUnit ? `${perUnit.old}→${perUnit.new}` : "—",
    used: longest((m) => m.used_in ?? 0).used,
  };
}

/**
 * The top spacer of a windowed table: as high as the rows above the window,
 * and holding each column's widest text at no height (drawn by CSS, so it is
 * neither read out nor part of the page's text).
 */
function MaterialSpacer({ height, widest }: { height: number; widest: ReturnType<typeof widestTexts> }) {
  const cell = (text: string, className: string, after?: string) => (
    <td className="p-0">
      <div
        data-text={text}
        data-after={after}
        className={cx("h-0 overflow-hidden px-3 before:content-[attr(data-text)]", after !== undefined && "after:text-xs after:font-normal after:content-[attr(data-after)]", className)}
      />
    </td>
  );
  return (
    <tr aria-hidden="true" style={{ height }}>
      {cell(`${widest.name} `, "font-semibold", widest.unit)}
      {cell(widest.oldPrice, "tabular whitespace-nowrap")}
      {cell(widest.newPrice, "tabular whitespace-nowrap")}
      {cell(widest.change, "tabular font-medium whitespace-nowrap")}
      {cell(widest.perUnit, "tabular whitespace-nowrap")}
      {cell(widest.used, "whitespace-nowrap")}
    </tr>
  );
}

/**
 * The rows of a long table to draw: those in view in the table's box, plus
 * a margin. `box` is undefined until the table is laid out, null when the
 * box does not scroll (then every row is drawn). Rows are keyed by `keyOf`
 * so that a row's measured height stays with it (by place when not given).
 */
function useRowWindow(
  count: number,
  wrapper: RefObject<HTMLDivElement | null>,
  body: RefObject<HTMLTableSectionElement | null>,
  estimate: number,
  keyOf?: (index: number) => string,
) {
  const [box, setBox] = useState<HTMLElement | null | undefined>(undefined);
  const [margin, setMargin] = useState(0);
  useLayoutEffect(() => {
    setBox(scrollsVertically(wrapper.current));
  }, [wrapper]);
  useLayoutEffect(() => {
    if (!box) return;
    // Where the rows start in the box: under the header row, whose height
    // changes when a title wraps anew.
    const measure = () => {
      const b = body.current;
      if (b) setMargin(Math.round(b.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop));
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(measure);
    watch.observe(box);
    for (const child of Array.from(box.querySelectorAll("thead"))) watch.observe(child);
    return () => watch.disconnect();
  }, [box, body]);
  // The page is not built by the React compiler; the one function handed on
  // to the memoised rows, measureElement, is the same for the table's life.
  // eslint-disable-next-line react-hooks/incompatible-library
  const virtualizer = useVirtualizer({
    count,
    enabled: !!box,
    getScrollElement: () => box ?? null,
    estimateSize: () => estimate,
    overscan: ROW_OVERSCAN,
    scrollMargin: margin,
    getItemKey: keyOf,
  });
  if (box === null) return { indexes: null, top: 0, bottom: 0, measure: undefined };
  const items = box ? virtualizer.getVirtualItems() : [];
  if (items.length === 0) return { indexes: [], top: 0, bottom: 0, measure: undefined };
  const start = virtualizer.options.scrollMargin;
  const last = items[items.length - 1];
  return {
    indexes: items.map((item) => item.index),
    top: Math.max(0, items[0].start - start),
    bottom: Math.max(0, virtualizer.getTotalSize() - (last.end - start)),
    measure: virtualizer.measureElement,
  };
}

/**
 * The materials in one unpaged table. A long list is drawn a window at a
 * time: the rows in view plus a margin, between spacers as high as the rows
 * left out, so the scroll bar and the position are those of the whole table
 * and every row is reached by scrolling. The table tells assistive
 * technology how many rows it has and where each drawn row stands.
 */
export const MaterialsTable = memo(function MaterialsTable({ rows }: { rows: readonly PreviewMaterial[] }) {
  const { sort, onSort } = useSort(MATERIAL_COLUMNS, null);
  const order = useSortOrder(rows, MATERIAL_COLUMNS, sort);
  const wrapper = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLTableSectionElement>(null);
  const win = useRowWindow(rows.length, wrapper, body, MATERIAL_ROW_HEIGHT);
  const windowed = win.indexes !== null && win.indexes.length < rows.length;
  const widest = useMemo(() => (windowed ? widestTexts(rows) : null), [windowed, rows]);
  const drawn = win.indexes ?? rows.map((_, i) => i);
  return (
    <div ref={wrapper} className={TABLE_BOX}>
      <table className="w-full text-sm" aria-rowcount={rows.length + 1}>
        <caption className="sr-only">Изменение закупочных цен. Столбцы можно сортировать.</caption>
        <thead>
          <tr aria-rowindex={1}>
            {MATERIAL_COLUMNS.map((c) => (
              <SortHeader key={c.id} column={c} sort={sort} onSort={onSort} />
            ))}
          </tr>
        </thead>
        <tbody ref={body}>
          {widest && <MaterialSpacer height={win.top} widest={widest} />}
          {/* Rows are keyed by place: a sort rewrites the texts of the rows in
              place, which costs far less than moving the rows, and a row
              whose material stays put is not rendered again. */}
          {drawn.map((i) => (
            <MaterialRow key={i} index={i} measure={win.measure} v={materialView(rows[order ? order[i] : i])} />
          ))}
          {win.bottom > 0 && (
            <tr aria-hidden="true">
              <td colSpan={MATERIAL_COLUMNS.length} className="p-0" style={{ height: win.bottom }} />
            </tr>
          )}
        </tbody>
      </table>
    </div>
  );
});

// -- breakdown ----------------------------------------------------------------

function Pair({ oldValue, newValue, changed, format }: { oldValue: unknown; newValue: unknown; changed: boolean; format: (v: unknown) => string }) {
  const o = format(oldValue);
  const n = format(newValue);
  if (!changed || o === n) return <>{newValue !== null && newValue !== undefined ? n : o}</>;
  return (
    <>
      <span className="text-muted">{o}</span> <ArrowLabel label="стало" /> <b>{n}</b>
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
              <td className="tabular px-2 py-1.5 text-right whitespace-nowrap">
                <Pair oldValue={l.old_price} newValue={l.new_price} changed={l.changed} format={priceText} />
              </td>
              <td className="tabular px-2 py-1.5 text-right whitespace-nowrap">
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
                <td className="tabular px-2 py-1.5 text-right whitespace-nowrap">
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

function BreakdownTable({ calcId, cached, onLoaded }: { calcId: string; cached: CalculationBreakdown | undefined; onLoaded: (id: string, b: CalculationBreakdown) => void }) {
  const run = useRun();
  const [error, setError] = useState<AppError | null>(null);
  const sessionId = run.state.session_id;
  const lost = run.state.session_lost;
  useEffect(() => {
    // A lost session has no calculations left to explain: asking would only
    // fail, and the banner above already offers reading the files again.
    if (cached || !sessionId || lost) return;
    client.engine("preview.calculation", { session_id: sessionId, calc_id: calcId }).then(
      (raw) => {
        const b = readCalculationBreakdown(raw);
        if (b) onLoaded(calcId, b);
        else setError({ kind: "engine", code: "ENGINE_PROTOCOL", message: "Модуль обработки вернул некорректный ответ." });
      },
      (e) => setError(toAppError(e)),
    );
    // One request per showing of the row.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  if (cached) return <BreakdownView b={cached} />;
  if (error) return <Notice tone="error">{error.message}</Notice>;
  if (lost) return <p className="py-2 text-sm text-muted">Расшифровка появится, когда файлы будут прочитаны заново.</p>;
  return (
    <div role="status" className="flex items-center gap-2 py-2 text-sm text-muted">
      <Spinner size={14} /> Загружаем расшифровку…
    </div>
  );
}

// -- calculations -------------------------------------------------------------

const CALC_COLUMNS: Column<PreviewCalculation>[] = [
  { id: "name", title: "Набор / техкарта", sort: { kind: "text", key: (c) => c.name } },
  { id: "file", title: "Файл · лист", sort: { kind: "text", key: (c) => `${c.file} ${c.sheet}` } },
  { id: "old", title: "Было", sort: { kind: "decimal", key: (c) => c.old_total }, className: "text-right" },
  { id: "new", title: "Стало", sort: { kind: "decimal", key: (c) => c.new_total }, className: "text-right" },
  {
    id: "diff",
    title: "Разница",
    sort: {
      kind: "decimal",
      key: (c) => {
        const d = totalDifference(c.old_total, c.new_total);
        return d ? toPlainText(d) : null;
      },
    },
    className: "text-right",
  },
  { id: "change", title: "Изменение", sort: { kind: "decimal", key: (c) => c.change_pct }, className: "text-right" },
  { id: "used", title: "Используется", sort: { kind: "count", key: (c) => c.used_in } },
];

interface CalcView {
  id: string;
  name: string;
  /** "Набор" or "Техкарта", the changed components and the estimate, as one line. */
  about: string;
  file: string;
  sheet: string;
  oldTotal: string;
  newTotal: string;
  difference: string;
  change: string;
  used: string;
}

const calcView = viewCache<PreviewCalculation, CalcView>((c) => {
  const changed = c.changed_components ?? 0;
  let about = c.kind === "set" ? "Набор" : "Техкарта";
  if (changed > 0) about += ` · ${pluralRu(changed, ["изменился", "изменились", "изменились"])} ${countWithNoun(changed, COMPONENTS)}`;
  if (c.estimated) about += " · итог оценочный";
  return {
    id: c.id,
    name: c.name,
    about,
    file: c.file,
    sheet: c.sheet,
    oldTotal: formatMoney(c.old_total),
    newTotal: formatMoney(c.new_total),
    difference: formatSignedMoney(totalDifference(c.old_total, c.new_total)),
    change: formatPercentChange(c.change_pct),
    used: (c.used_in ?? 0) > 0 ? countWithNoun(c.used_in!, nounForms.time) : "—",
  };
});

interface CalcRowProps {
  v: CalcView;
  expanded: boolean;
  onToggle: (id: string) => void;
  index: number;
  measure?: (row: HTMLTableRowElement | null) => void;
}

const CalcRow = memo(function CalcRow({ v, expanded, onToggle, index, measure }: CalcRowProps) {
  return (
    <tr ref={measure} data-index={index} aria-rowindex={index + 2} className="border-t border-line align-top">
      <td className="px-3 py-2">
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
      <td className="max-w-48 px-3 py-2">
        <div className="truncate" title={v.file}>
          {v.file}
        </div>
        <div className="truncate text-xs text-muted" title={v.sheet}>
          {v.sheet}
        </div>
      </td>
      <td className="tabular px-3 py-2 text-right whitespace-nowrap">{v.oldTotal}</td>
      <td className="tabular px-3 py-2 text-right whitespace-nowrap">{v.newTotal}</td>
      <td className="tabular px-3 py-2 text-right whitespace-nowrap">{v.difference}</td>
      <td className="tabular px-3 py-2 text-right whitespace-nowrap">{v.change}</td>
      <td className="px-3 py-2 whitespace-nowrap">{v.used}</td>
    </tr>
  );
});

/** A collapsed row: the name and the line under it, the cell's padding and the border. */
const CALC_ROW_HEIGHT = 53;

/** The widest text of each column over the rows shown (see widestTexts). */
function widestCalcTexts(rows: readonly PreviewCalculation[]) {
  const longest = (len: (v: CalcView) => number) => {
    let best = calcView(rows[0]);
    let most = -1;
    for (const c of rows) {
      const v = calcView(c);
      const n = len(v);
      if (n > most) {
        most = n;
        best = v;
      }
    }
    return best;
  };
  return {
    name: longest((v) => v.name.length).name,
    about: longest((v) => v.about.length).about,
    file: longest((v) => v.file.length).file,
    sheet: longest((v) => v.sheet.length).sheet,
    oldTotal: longest((v) => v.oldTotal.length).oldTotal,
    newTotal: longest((v) => v.newTotal.length).newTotal,
    difference: longest((v) => v.difference.length).difference,
    change: longest((v) => v.change.length).change,
    used: longest((v) => v.used.length).used,
  };
}

/** The top spacer of the calculations drawn a window at a time (see MaterialSpacer). */
function CalcSpacer({ height, widest }: { height: number; widest: ReturnType<typeof widestCalcTexts> }) {
  const cell = (text: string, className: string, tdClass = "p-0") => (
    <td className={tdClass}>
      <div data-text={text} className={cx("h-0 overflow-hidden px-3 before:content-[attr(data-text)]", className)} />
    </td>
  );
  return (
    <tr aria-hidden="true" style={{ height }}>
      <td className="p-0">
        {/* The chevron's place, then the name and the line under it. */}
        <div
          data-text={widest.name}
          data-after={widest.about}
          className="h-0 overflow-hidden pr-3 pl-[34px] font-medium before:block before:content-[attr(data-text)] after:block after:text-xs after:font-normal after:content-[attr(data-after)]"
        />
      </td>
      {cell(widest.file.length >= widest.sheet.length ? widest.file : widest.sheet, "truncate", "max-w-48 p-0")}
      {cell(widest.oldTotal, "tabular whitespace-nowrap")}
      {cell(widest.newTotal, "tabular whitespace-nowrap")}
      {cell(widest.difference, "tabular whitespace-nowrap")}
      {cell(widest.change, "tabular whitespace-nowrap")}
      {cell(widest.used, "whitespace-nowrap")}
    </tr>
  );
}

/** One line of the calculations table: a calculation, or the breakdown under an expanded one. */
type CalcLine = { calc: PreviewCalculation; detail: boolean };

/**
 * The calculations of the page limit, sorted. Like the materials they are
 * drawn a window at a time, an expanded row's breakdown as a row of its own
 * (measured once drawn), so paging on draws no more rows than fit the box.
 */
export function CalculationsTable({ rows, limit }: { rows: readonly PreviewCalculation[]; limit: number }) {
  const run = useRun();
  const { sort, onSort } = useSort(CALC_COLUMNS, { id: "change", dir: "desc" });
  const order = useSortOrder(rows, CALC_COLUMNS, sort);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const [cache, setCache] = useState<Record<string, CalculationBreakdown>>({});
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const toggle = useMemo(
    () => (id: string) =>
      setExpanded((s) => {
        const next = new Set(s);
        if (next.has(id)) next.delete(id);
        else next.add(id);
        return next;
      }),
    [],
  );
  const onLoaded = useMemo(
    () => (id: string, b: CalculationBreakdown) => {
      if (live.current) setCache((c) => ({ ...c, [id]: b }));
    },
    [],
  );
  const shown = useMemo(
    () => (order ? order.slice(0, limit).map((i) => rows[i]) : rows.slice(0, limit)),
    [rows, order, limit],
  );
  const hasSession = run.state.session_id !== null;
  const lines = useMemo(() => {
    const out: CalcLine[] = [];
    for (const calc of shown) {
      out.push({ calc, detail: false });
      if (hasSession && expanded.has(calc.id)) out.push({ calc, detail: true });
    }
    return out;
  }, [shown, expanded, hasSession]);
  const wrapper = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLTableSectionElement>(null);
  const keyOf = useMemo(() => (i: number) => (lines[i].detail ? `detail:${lines[i].calc.id}` : lines[i].calc.id), [lines]);
  const win = useRowWindow(lines.length, wrapper, body, CALC_ROW_HEIGHT, keyOf);
  const windowed = win.indexes !== null && win.indexes.length < lines.length;
  const widest = useMemo(() => (windowed && shown.length > 0 ? widestCalcTexts(shown) : null), [windowed, shown]);
  const drawn = win.indexes ?? lines.map((_, i) => i);
  return (
    <div ref={wrapper} className={TABLE_BOX}>
      <table className="w-full text-sm" aria-rowcount={lines.length + 1}>
        <caption className="sr-only">Пересчитанные наборы и технологические карты. Столбцы можно сортировать, строку — раскрыть, чтобы увидеть расшифровку.</caption>
        <thead>
          <tr aria-rowindex={1}>
            {CALC_COLUMNS.map((c) => (
              <SortHeader key={c.id} column={c} sort={sort} onSort={onSort} />
            ))}
          </tr>
        </thead>
        <tbody ref={body}>
          {widest && <CalcSpacer height={win.top} widest={widest} />}
          {drawn.map((i) => {
            const { calc, detail } = lines[i];
            if (!detail) {
              return <CalcRow key={calc.id} index={i} measure={win.measure} v={calcView(calc)} expanded={expanded.has(calc.id)} onToggle={toggle} />;
            }
            return (
              <tr key={`detail:${calc.id}`} ref={win.measure} data-index={i} aria-rowindex={i + 2} id={`calc-detail-${calc.id}`} className="bg-canvas">
                <td colSpan={7} className="px-4 py-3">
                  <BreakdownTable calcId={calc.id} cached={cache[calc.id]} onLoaded={onLoaded} />
                </td>
              </tr>
            );
          })}
          {win.bottom > 0 && (
            <tr aria-hidden="true">
              <td colSpan={CALC_COLUMNS.length} className="p-0" style={{ height: win.bottom }} />
            </tr>
          )}
        </tbody>
      </table>
    </div>
  );
}

// -- the rest of the screen ---------------------------------------------------

function PriceImpact({ calculations }: { calculations: readonly PreviewCalculation[] }) {
  const data = keptPriceImpact(calculations);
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

const NO_MATERIALS: readonly PreviewMaterial[] = [];
const NO_CALCULATIONS: readonly PreviewCalculation[] = [];

export function PreviewScreen() {
  const app = useApp();
  const run = useRun();
  const { state } = run;
  const a = state.analysis;
  const [tab, setTab] = useState<Tab>("materials");
  const [belowShown, setBelowShown] = useState(false);
  const [limit, setLimit] = useState(PAGE_FIRST);
  const tabIds = { materials: useId(), calcs: useId() };
  const materials = a?.preview.materials;
  const { significant, below } = splitMaterials(materials ?? NO_MATERIALS);
  const shownMaterials = useMemo(() => (belowShown ? [...significant, ...below] : significant), [belowShown, significant, below]);
  const calcs = listedCalculations(a?.preview.calculations ?? NO_CALCULATIONS);
  if (!a) return null;
  const open = openReviewCount(a);
  const notice = aiModeNotice(app, a);

  const choose = (t: Tab, focus = false) => {
    setTab(t);
    setLimit(PAGE_FIRST);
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
          <p aria-live="polite" className="min-w-[200px] flex-1 text-sm text-muted">
            {app.loggedIn ? "" : "Формирование файлов доступно после входа."}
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
        <PriceImpact calculations={calcs} />
        <Panel aria-label="Подробности изменений">
          <div role="tablist" aria-label="Что показать" className="flex gap-2 border-b border-line px-3">
            {tabButton("materials", `Материалы ${formatCount(significant.length)}`)}
            {tabButton("calcs", `Наборы и техкарты ${formatCount(calcs.length)}`)}
          </div>
          <div id={`${tabIds[tab]}-panel`} role="tabpanel" aria-labelledby={tabIds[tab]} className="p-3">
            {tab === "materials" ? (
              <>
                {shownMaterials.length === 0 ? (
                  <p className="px-1 py-2 text-ink-2">Существенных изменений цен не найдено — файлы останутся прежними.</p>
                ) : (
                  <MaterialsTable rows={shownMaterials} />
                )}
                {below.length > 0 && (
                  <Button variant="quiet" className="mt-2" onClick={() => setBelowShown((v) => !v)}>
                    {belowShown
                      ? "Скрыть изменения ниже порога"
                      : `Показать изменения ниже порога ${formatThreshold(a.threshold_pct ?? state.threshold_pct)}${NBSP}% — ${formatCount(below.length)}`}
                  </Button>
                )}
              </>
            ) : calcs.length === 0 ? (
              <p className="px-1 py-2 text-ink-2">Ни один набор или техкарта не изменится.</p>
            ) : (
              <>
                <CalculationsTable rows={calcs} limit={limit} />
                {calcs.length > limit && (
                  <div className="mt-2 flex items-center gap-3 px-1 text-sm text-muted">
                    {`Показано ${formatCount(limit)} из ${formatCount(calcs.length)}`}
                    <Button variant="quiet" onClick={() => setLimit((l) => l + PAGE_STEP)}>
                      {`Показать ещё ${formatCount(Math.min(PAGE_STEP, calcs.length - limit))}`}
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
