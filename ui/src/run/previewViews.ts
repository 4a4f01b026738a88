// What the preview's tables show of each row, and what they sort by: the
// sort keys of their columns, the texts of a row worked out once per row and
// kept by the preview (see RowViews), and how wide the texts of a
// calculation's row draw.
import { countWithNoun, formatAmount, formatCount, formatMoney, formatPercentChange, nounForms, pluralRu, NBSP, type NounForms } from "../primitives";
import { toPlainText } from "../primitives/decimal";
import { formatSignedMoney, totalDifference, type SortDir, type SortKey } from "./previewLogic";
import type { PreviewCalculation, PreviewMaterial } from "./records";

/** What a row shows, worked out once per row object and kept while the holder lives. */
export class RowViews<T extends object, V> {
  private readonly views = new WeakMap<T, V>();

  constructor(private readonly make: (row: T) => V) {}

  of(row: T): V {
    let v = this.views.get(row);
    if (v === undefined) {
      v = this.make(row);
      this.views.set(row, v);
    }
    return v;
  }
}

// -- materials ------------------------------------------------------------------

export const MATERIAL_SORT = {
  name: { kind: "text", key: (m) => m.name },
  old: { kind: "decimal", key: (m) => m.old_price },
  new: { kind: "decimal", key: (m) => m.new_price },
  change: { kind: "decimal", key: (m) => m.change_pct },
  used: { kind: "count", key: (m) => m.used_in },
} satisfies Record<string, SortKey<PreviewMaterial>>;

const CALC_LOCATIVE: NounForms = ["расчёте", "расчётах", "расчётах"];

export interface MaterialView {
  name: string;
  unit: string;
  muted: boolean;
  oldPrice: string;
  newPrice: string;
  change: string;
  perUnit: { old: string; new: string } | null;
  used: string;
}

export function materialView(m: PreviewMaterial): MaterialView {
  return {
    name: m.name,
    unit: m.unit,
    muted: !m.significant,
    oldPrice: formatMoney(m.old_price),
    newPrice: formatMoney(m.new_price),
    change: formatPercentChange(m.change_pct),
    perUnit: m.per_unit
      ? { old: `${formatAmount(m.per_unit.old)}${NBSP}₽/${m.per_unit.unit} `, new: ` ${formatAmount(m.per_unit.new)}${NBSP}₽/${m.per_unit.unit}` }
      : null,
    used: (m.used_in ?? 0) > 0 ? `в ${formatCount(m.used_in)}${NBSP}${pluralRu(m.used_in!, CALC_LOCATIVE)}` : "—",
  };
}

// -- calculations ---------------------------------------------------------------

export const CALC_SORT = {
  name: { kind: "text", key: (c) => c.name },
  file: { kind: "text", key: (c) => `${c.file} ${c.sheet}` },
  old: { kind: "decimal", key: (c) => c.old_total },
  new: { kind: "decimal", key: (c) => c.new_total },
  diff: {
    kind: "decimal",
    key: (c) => {
      const d = totalDifference(c.old_total, c.new_total);
      return d ? toPlainText(d) : null;
    },
  },
  change: { kind: "decimal", key: (c) => c.change_pct },
  used: { kind: "count", key: (c) => c.used_in },
} satisfies Record<string, SortKey<PreviewCalculation>>;

export type CalcSortId = keyof typeof CALC_SORT;

/** The calculations' order when their table is shown: by «Изменение», highest first. */
export const FIRST_CALC_SORT: { id: CalcSortId; dir: SortDir } = { id: "change", dir: "desc" };

const COMPONENTS: NounForms = ["компонент", "компонента", "компонентов"];

export interface CalcView {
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

export function calcView(c: PreviewCalculation): CalcView {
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
}

/** The fields of a row the table's spacer holds the widest of, with the font each draws in (weight and size, as a canvas takes them). */
export const WIDE_FIELDS = [
  { text: (v: CalcView) => v.name, font: "500 14px" },
  { text: (v: CalcView) => v.about, font: "400 12px" },
  { text: (v: CalcView) => v.file, font: "400 14px" },
  { text: (v: CalcView) => v.sheet, font: "400 12px" },
  { text: (v: CalcView) => v.oldTotal, font: "400 14px", tabular: true },
  { text: (v: CalcView) => v.newTotal, font: "400 14px", tabular: true },
  { text: (v: CalcView) => v.difference, font: "400 14px", tabular: true },
  { text: (v: CalcView) => v.change, font: "400 14px", tabular: true },
  { text: (v: CalcView) => v.used, font: "400 14px" },
] as const;

/** Tabular figures are all as wide as a zero. */
const asTabular = (text: string) => text.replace(/\d/g, "0");

/** The canvas texts are measured on: made the first time, null where the page has none. */
let canvas: OffscreenCanvasRenderingContext2D | null | undefined;

/** The calculations' row views, with how wide each of a row's WIDE_FIELDS draws. */
export class CalcViews extends RowViews<PreviewCalculation, CalcView> {
  private readonly widthsKept = new WeakMap<CalcView, number[]>();

  constructor() {
    super(calcView);
  }

  /** The widths measureWidths kept for a view; undefined before it. */
  widths(v: CalcView): number[] | undefined {
    return this.widthsKept.get(v);
  }

  /**
   * Works out and keeps how wide each of the rows' WIDE_FIELDS draws in the
   * page's font; by their lengths where the page cannot measure text (no
   * canvas, as in a page without layout). Only the order of the widths
   * matters: the page's zoom scales them all alike. The font is set once per
   * field for all the rows: setting it costs far more than a measure.
   */
  measureWidths(views: readonly CalcView[]): void {
    const todo = views.filter((v) => !this.widthsKept.has(v));
    if (todo.length === 0) return;
    if (canvas === undefined) {
      canvas = typeof OffscreenCanvas === "undefined" ? null : new OffscreenCanvas(1, 1).getContext("2d");
    }
    const ctx = canvas;
    const family = ctx ? getComputedStyle(document.body).fontFamily || "sans-serif" : "";
    const widths = todo.map(() => new Array<number>(WIDE_FIELDS.length));
    WIDE_FIELDS.forEach((f, k) => {
      if (ctx) ctx.font = `${f.font} ${family}`;
      todo.forEach((v, r) => {
        const text = f.text(v);
        widths[r][k] = ctx ? ctx.measureText("tabular" in f ? asTabular(text) : text).width : text.length;
      });
    });
    todo.forEach((v, r) => this.widthsKept.set(v, widths[r]));
  }
}
