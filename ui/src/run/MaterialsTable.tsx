// The preview's materials: one unpaged table, drawn a window at a time as
// the step's scroller moves. Their orders and row texts are the preview
// model's (see PreviewModel).
import { memo, useMemo, useRef } from "react";
import { ArrowLabel, cx, NBSP } from "../primitives";
import type { SortedRows } from "./previewLogic";
import { MATERIAL_SORT, type MaterialView, type RowViews } from "./previewViews";
import type { PreviewMaterial } from "./records";
import { GapRow, SortHeader, useRowWindow, useSort, useSortOrder, type Column } from "./tableWindow";

/**
 * Narrower than 900 px (the smallest window zoomed) the six columns do not
 * fit side by side with real names and prices: each row becomes two lines,
 * the name on the first, the five figures under it, each column with a
 * share of the width of its own that header and rows keep alike; the
 * figures are set a size smaller. The header then sticks as a whole.
 */
const NARROW = {
  row: "below-narrow:flex below-narrow:flex-wrap",
  head: "below-narrow:sticky below-narrow:top-0 below-narrow:z-10 below-narrow:block below-narrow:bg-surface below-narrow:shadow-[inset_0_-1px_0_var(--color-line)]",
  title: "below-narrow:static below-narrow:py-1 below-narrow:shadow-none",
  name: "below-narrow:basis-full below-narrow:pb-0",
  old: "below-narrow:w-[18%] below-narrow:text-xs below-narrow:pt-1",
  new: "below-narrow:w-[18%] below-narrow:text-xs below-narrow:pt-1",
  change: "below-narrow:w-[17%] below-narrow:text-xs below-narrow:pt-1",
  per_unit: "below-narrow:w-[24%] below-narrow:text-xs below-narrow:pt-1",
  used: "below-narrow:w-[22%] below-narrow:pt-1",
} as const;

const MATERIAL_COLUMNS: Column<PreviewMaterial>[] = [
  { id: "name", title: "Материал", sort: MATERIAL_SORT.name, className: cx(NARROW.title, NARROW.name) },
  { id: "old", title: "Было", sort: MATERIAL_SORT.old, className: cx("text-right", NARROW.title, NARROW.old) },
  { id: "new", title: "Стало", sort: MATERIAL_SORT.new, className: cx("text-right", NARROW.title, NARROW.new) },
  { id: "change", title: "Изменение", sort: MATERIAL_SORT.change, className: cx("text-right", NARROW.title, NARROW.change) },
  { id: "per_unit", title: "За единицу расхода", className: cx("whitespace-nowrap", NARROW.title, NARROW.per_unit) },
  // Zoomed, the title may take two lines.
  {
    id: "used",
    title: "Где используется",
    sort: MATERIAL_SORT.used,
    className: cx("whitespace-nowrap below-narrow:whitespace-normal", NARROW.title, NARROW.used),
  },
];

// Rows are drawn a window at a time, so every text is one node and the
// name's weight is set on its cell.
const MaterialRow = memo(function MaterialRow({ v, index, measure }: { v: MaterialView; index: number; measure?: (row: HTMLTableRowElement | null) => void }) {
  return (
    <tr ref={measure} data-index={index} aria-rowindex={index + 2} className={cx("border-t border-line", v.muted && "text-muted", NARROW.row)}>
      <td className={cx("px-3 py-2 below-wide:px-1.25 font-semibold", NARROW.name)}>
        {/* The unit stays on the line of the name's last word. */}
        {v.unit === "" ? v.name : `${v.name}${NBSP}`}
        <span className="text-xs font-normal whitespace-nowrap text-muted">{v.unit}</span>
      </td>
      <td className={cx("tabular px-3 py-2 below-wide:px-1.25 text-right whitespace-nowrap", NARROW.old)}>{v.oldPrice}</td>
      <td className={cx("tabular px-3 py-2 below-wide:px-1.25 text-right whitespace-nowrap", NARROW.new)}>{v.newPrice}</td>
      <td className={cx("tabular px-3 py-2 below-wide:px-1.25 text-right font-medium whitespace-nowrap", NARROW.change)}>{v.change}</td>
      {/* In a narrow window the pair breaks after its arrow only: each price stays whole, its unit too. */}
      <td className={cx("tabular px-3 py-2 below-wide:px-1.25 whitespace-nowrap below-wide:whitespace-normal", NARROW.per_unit)}>
        {v.perUnit ? (
          <>
            <span className="whitespace-nowrap">
              {v.perUnit.old.trim()} <ArrowLabel label="стало" />
            </span>{" "}
            <span className="whitespace-nowrap">{v.perUnit.new.trim()}</span>
          </>
        ) : (
          "—"
        )}
      </td>
      <td className={cx("px-3 py-2 below-wide:px-1.25 whitespace-nowrap below-wide:whitespace-normal below-wide:text-xs", NARROW.used)}>{v.used}</td>
    </tr>
  );
});

/** One line of text-sm, the cell's vertical padding and the row's border. */
const MATERIAL_ROW_HEIGHT = 37;

/**
 * The widest text of each column over all the rows, so that the columns of a
 * table drawn a window at a time are as wide as those of the whole table and
 * stay put while it scrolls. Lengths in characters stand for widths.
 */
function widestTexts(rows: readonly PreviewMaterial[], views: RowViews<PreviewMaterial, MaterialView>) {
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
    return views.of(best);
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
    <td className="p-0 below-narrow:hidden">
      <div
        data-text={text}
        data-after={after}
        className={cx("h-0 overflow-hidden px-3 below-wide:px-1.25 before:content-[attr(data-text)]", after !== undefined && "after:text-xs after:font-normal after:content-[attr(data-after)]", className)}
      />
    </td>
  );
  return (
    <tr aria-hidden="true" style={{ height }} className="below-narrow:block">
      {cell(widest.unit === "" ? widest.name : `${widest.name}${NBSP}`, "font-semibold", widest.unit)}
      {cell(widest.oldPrice, "tabular whitespace-nowrap")}
      {cell(widest.newPrice, "tabular whitespace-nowrap")}
      {cell(widest.change, "tabular font-medium whitespace-nowrap")}
      {cell(widest.perUnit, "tabular whitespace-nowrap below-wide:whitespace-normal")}
      {cell(widest.used, "whitespace-nowrap below-wide:whitespace-normal below-wide:text-xs")}
    </tr>
  );
}

const NOT_PINNED: readonly number[] = [];

/**
 * The materials in one unpaged table. A long list is drawn a window at a
 * time: the rows in view in the step's scroller plus a margin, between
 * spacers as high as the rows left out, so the scroll bar and the position
 * are those of the whole page and every row is reached by scrolling. The
 * table tells assistive technology how many rows it has and where each
 * drawn row stands. Its rows hold no control, so none is kept drawn for
 * the focus.
 */
export const MaterialsTable = memo(function MaterialsTable({
  list,
  views,
}: {
  /** The materials shown, with the orders of their columns. */
  list: SortedRows<PreviewMaterial>;
  views: RowViews<PreviewMaterial, MaterialView>;
}) {
  const rows = list.rows;
  const { sort, onSort } = useSort(MATERIAL_COLUMNS, null);
  const order = useSortOrder(list, MATERIAL_COLUMNS, sort);
  const table = useRef<HTMLTableElement>(null);
  const body = useRef<HTMLTableSectionElement>(null);
  const win = useRowWindow(rows.length, table, body, MATERIAL_ROW_HEIGHT, NOT_PINNED);
  const windowed = win.rows !== null && win.rows.length < rows.length;
  const widest = useMemo(() => (windowed ? widestTexts(rows, views) : null), [windowed, rows, views]);
  const drawn = win.rows ?? rows.map((_, index) => ({ index, gapBefore: 0 }));
  const lines = [];
  for (let k = 0; k < drawn.length; k++) {
    const { index: i, gapBefore } = drawn[k];
    if (k > 0 && gapBefore > 0) lines.push(<GapRow key={`gap:${i}`} height={gapBefore} columns={MATERIAL_COLUMNS.length} />);
    // Rows are keyed by place: a sort rewrites the texts of the rows in
    // place, which costs far less than moving the rows, and a row whose
    // material stays put is not rendered again.
    lines.push(<MaterialRow key={i} index={i} measure={win.measure} v={views.of(rows[order ? order[i] : i])} />);
  }
  return (
    <table ref={table} className="w-full text-sm below-narrow:block" aria-rowcount={rows.length + 1}>
      <caption className="sr-only">Изменение закупочных цен. Столбцы можно сортировать.</caption>
      <thead className={NARROW.head}>
        <tr aria-rowindex={1} className={NARROW.row}>
          {MATERIAL_COLUMNS.map((c) => (
            <SortHeader key={c.id} column={c} sort={sort} onSort={onSort} />
          ))}
        </tr>
      </thead>
      <tbody ref={body} className="below-narrow:block">
        {widest && <MaterialSpacer height={drawn[0]?.gapBefore ?? 0} widest={widest} />}
        {lines}
        {win.bottom > 0 && <GapRow height={win.bottom} columns={MATERIAL_COLUMNS.length} />}
      </tbody>
    </table>
  );
});
