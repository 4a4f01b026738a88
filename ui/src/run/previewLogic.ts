// The preview's arithmetic and ordering: exact decimals throughout, one
// shared Russian collator for texts.
import { NBSP, formatDecimal, parseDecimal, rescale, type Decimal } from "../primitives/decimal";
import { countWithNoun, formatCount, nounForms, pluralRu, type NounForms } from "../primitives/format";
import type { Dec, ImpactFields, PreviewCalculation, PreviewMaterial } from "./records";
import type { Slicer } from "./slicing";

export const collator = new Intl.Collator("ru", { sensitivity: "base", numeric: true });

export type SortDir = "asc" | "desc";
export type SortKind = "text" | "decimal" | "count";

export interface SortKey<T> {
  kind: SortKind;
  key: (row: T) => string | number | null;
}

function align(a: Decimal, b: Decimal): [bigint, bigint, number] {
  const s = Math.max(a.scale, b.scale);
  return [rescale(a, s).units, rescale(b, s).units, s];
}

export function subtractDecimals(a: Decimal, b: Decimal): Decimal {
  const [x, y, scale] = align(a, b);
  return { units: x - y, scale };
}

/** The exact mean of two values: their sum halved, with one more decimal place. */
export function meanOfTwo(a: Decimal, b: Decimal): Decimal {
  const [x, y, scale] = align(a, b);
  return { units: (x + y) * 5n, scale: scale + 1 };
}

/** new − old, or null when either does not parse. */
export function totalDifference(oldTotal: unknown, newTotal: unknown): Decimal | null {
  const o = parseDecimal(oldTotal);
  const n = parseDecimal(newTotal);
  return o && n ? subtractDecimals(n, o) : null;
}

export function formatSignedMoney(d: Decimal | null): string {
  return d ? formatDecimal(rescale(d, 2), true) + NBSP + "₽" : "—";
}

export function formatSignedPercent(d: Decimal | null): string {
  return d ? formatDecimal(rescale(d, 2), true) + NBSP + "%" : "—";
}

/** Rows between two looks at the clock while keys are ranked in slices. */
const RANK_STEP = 512;

/**
 * The rank of each row's key among all the rows' keys: equal keys share a
 * rank, a missing key is NaN. Texts are ranked by the collator, decimals
 * exactly (in plain numbers while every key is a short plain decimal, which
 * a double holds exactly at their common scale; else as big integers),
 * counts by value. A rank array is made once per list of rows and sort
 * column (SortedRows), so flipping the direction or sorting again compares
 * numbers.
 *
 * A generator that yields every RANK_STEP rows of its reading and through
 * its sort of them, so that the same work runs at once or in slices.
 */
function* rankSteps<T>(rows: readonly T[], by: SortKey<T>): Generator<void, Float64Array, void> {
  const n = rows.length;
  const ranks = new Float64Array(n);
  if (by.kind === "count") {
    for (let i = 0; i < n; i++) {
      const v = by.key(rows[i]);
      ranks[i] = typeof v === "number" && Number.isFinite(v) ? v : NaN;
      if (i % RANK_STEP === RANK_STEP - 1) yield;
    }
    return ranks;
  }
  let order: number[];
  let same: (a: number, b: number) => boolean;
  if (by.kind === "text") {
    const keys: string[] = new Array<string>(n);
    for (let i = 0; i < n; i++) {
      keys[i] = String(by.key(rows[i]) ?? "");
      if (i % RANK_STEP === RANK_STEP - 1) yield;
    }
    order = yield* sortSteps(Array.from({ length: n }, (_, i) => i), (a, b) => collator.compare(keys[a], keys[b]));
    same = (a, b) => collator.compare(keys[a], keys[b]) === 0;
  } else {
    const small = yield* smallDecimalKeys(rows, by);
    if (small) {
      order = [];
      for (let i = 0; i < n; i++) {
        if (small[i] !== small[i]) ranks[i] = NaN;
        else order.push(i);
      }
      order.sort((a, b) => small[a] - small[b]);
      same = (a, b) => small[a] === small[b];
    } else {
      // Decimals are brought to one scale once, then compared as integers.
      const parsed: (Decimal | null)[] = new Array<Decimal | null>(n);
      for (let i = 0; i < n; i++) {
        parsed[i] = parseDecimal(by.key(rows[i]));
        if (i % RANK_STEP === RANK_STEP - 1) yield;
      }
      const scale = parsed.reduce((m, d) => (d && d.scale > m ? d.scale : m), 0);
      const keys = parsed.map((d) => (d ? rescale(d, scale).units : null));
      order = [];
      for (let i = 0; i < n; i++) {
        if (keys[i] === null) ranks[i] = NaN;
        else order.push(i);
      }
      order = yield* sortSteps(order, (a, b) => (keys[a]! < keys[b]! ? -1 : keys[a]! > keys[b]! ? 1 : 0));
      same = (a, b) => keys[a] === keys[b];
    }
  }
  let rank = 0;
  for (let k = 0; k < order.length; k++) {
    if (k > 0 && !same(order[k - 1], order[k])) rank += 1;
    ranks[order[k]] = rank;
  }
  return ranks;
}

/** Positions sorted at once before the sorted runs are merged, and moved between two yields while merging. */
const SORT_RUN = 256;
const MERGE_STEP = 2048;

/**
 * `items` sorted by `compare`, stably: runs of SORT_RUN sorted one at a
 * time, then merged pairwise, yielding after each run and every MERGE_STEP
 * items merged, so that a slow comparison (the collator's) over thousands
 * of rows runs in slices. The same order as a stable sort at once.
 */
function* sortSteps(items: number[], compare: (a: number, b: number) => number): Generator<void, number[], void> {
  const n = items.length;
  let from = items.slice();
  for (let at = 0; at < n; at += SORT_RUN) {
    const run = from.slice(at, at + SORT_RUN).sort(compare);
    for (let k = 0; k < run.length; k++) from[at + k] = run[k];
    yield;
  }
  let to = new Array<number>(n);
  let moved = 0;
  for (let width = SORT_RUN; width < n; width *= 2) {
    for (let lo = 0; lo < n; lo += 2 * width) {
      const mid = Math.min(lo + width, n);
      const hi = Math.min(lo + 2 * width, n);
      let i = lo;
      let j = mid;
      for (let k = lo; k < hi; k++) {
        // The left run's item first among equals keeps the sort stable.
        if (i < mid && (j >= hi || compare(from[i], from[j]) <= 0)) to[k] = from[i++];
        else to[k] = from[j++];
        if (++moved % MERGE_STEP === 0) yield;
      }
    }
    [from, to] = [to, from];
  }
  return from;
}

/**
 * The decimal keys of the rows as plain numbers at their common scale, NaN
 * for a missing key or one that does not parse; null when a key that
 * parses is not a short plain decimal, or does not fit a double exactly at
 * that scale (the exact reading then ranks them).
 */
function* smallDecimalKeys<T>(rows: readonly T[], by: SortKey<T>): Generator<void, Float64Array | null, void> {
  const n = rows.length;
  const read: (SmallDecimal | null)[] = new Array<SmallDecimal | null>(n);
  let scale = 0;
  for (let i = 0; i < n; i++) {
    const v = by.key(rows[i]);
    const d = typeof v === "string" ? smallDecimal(v) : null;
    if (d === null && parseDecimal(v) !== null) return null;
    read[i] = d;
    if (d && d.scale > scale) scale = d.scale;
    if (i % RANK_STEP === RANK_STEP - 1) yield;
  }
  const keys = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    const d = read[i];
    if (d === null) {
      keys[i] = NaN;
      continue;
    }
    const u = atScale(d, scale);
    if (u === null) return null;
    keys[i] = u;
  }
  return keys;
}

/**
 * A list of rows with the orders of its sort columns, worked out once per
 * key and kept: the list does not change while it is shown, so sorting it
 * again by a column (either way) orders numbers only, and a key ranked
 * ahead in slices (rankInSlices) costs its sort nothing. Keys are told
 * apart by their objects: pass the same key object to reuse them.
 */
export class SortedRows<T> {
  private readonly ranks = new Map<SortKey<T>, Float64Array>();
  private readonly orders = new Map<SortKey<T>, Partial<Record<SortDir, readonly number[]>>>();

  constructor(readonly rows: readonly T[]) {}

  /** Whether the keys of `by` are ranked already. */
  ranked(by: SortKey<T>): boolean {
    return this.ranks.has(by);
  }

  private ranksOf(by: SortKey<T>): Float64Array {
    let ranks = this.ranks.get(by);
    if (!ranks) {
      const steps = rankSteps(this.rows, by);
      for (;;) {
        const next = steps.next();
        if (next.done) {
          ranks = next.value;
          break;
        }
      }
      this.ranks.set(by, ranks);
    }
    return ranks;
  }

  /**
   * Ranks the rows' keys ahead of a sort by `by`, pausing between slices,
   * and keeps them. A pause that throws (the work no longer wanted) leaves
   * nothing kept.
   */
  async rankInSlices(by: SortKey<T>, slicer: Slicer): Promise<void> {
    if (this.ranks.has(by)) return;
    const steps = rankSteps(this.rows, by);
    for (;;) {
      const next = steps.next();
      if (next.done) {
        this.ranks.set(by, next.value);
        return;
      }
      if (slicer.due()) await slicer.pause();
    }
  }

  /**
   * The positions of the rows in sorted order: rows without a key go last
   * in both directions, and equal keys keep their order.
   */
  order(by: SortKey<T>, dir: SortDir): readonly number[] {
    let kept = this.orders.get(by);
    if (!kept) {
      kept = {};
      this.orders.set(by, kept);
    }
    const had = kept[dir];
    if (had) return had;
    const ranks = this.ranksOf(by);
    const sign = dir === "asc" ? 1 : -1;
    const order = Array.from({ length: this.rows.length }, (_, i) => i);
    order.sort((a, b) => {
      const x = ranks[a];
      const y = ranks[b];
      if (x !== x || y !== y) return x !== x && y !== y ? a - b : x !== x ? 1 : -1;
      return sign * (x - y) || a - b;
    });
    kept[dir] = order;
    return order;
  }
}

/** The positions of the rows in sorted order (see SortedRows.order), worked out afresh. */
export function sortOrder<T>(rows: readonly T[], by: SortKey<T>, dir: SortDir): readonly number[] {
  return new SortedRows(rows).order(by, dir);
}

/** The rows in sorted order (see SortedRows.order). */
export function sortRows<T>(rows: readonly T[], by: SortKey<T>, dir: SortDir): T[] {
  return sortOrder(rows, by, dir).map((i) => rows[i]);
}

export interface Spread {
  min: Decimal;
  max: Decimal;
  median: Decimal;
}

export function spreadOf(values: Decimal[]): Spread | null {
  if (values.length === 0) return null;
  // Ordered by their values brought to one scale once, compared as
  // integers: as plain numbers while every one is exact as a double, else
  // as big integers. Each keeps its own scale.
  const scale = values.reduce((m, d) => (d.scale > m ? d.scale : m), 0);
  const units = values.map((d) => rescale(d, scale).units);
  const limit = BigInt(Number.MAX_SAFE_INTEGER);
  const order = Array.from({ length: values.length }, (_, i) => i);
  if (units.every((u) => u <= limit && -u <= limit)) {
    const numbers = Float64Array.from(units, Number);
    order.sort((x, y) => numbers[x] - numbers[y]);
  } else {
    order.sort((x, y) => (units[x] < units[y] ? -1 : units[x] > units[y] ? 1 : 0));
  }
  const at = (i: number) => values[order[i]];
  const mid = Math.floor(values.length / 2);
  const median = values.length % 2 === 1 ? at(mid) : meanOfTwo(at(mid - 1), at(mid));
  return { min: at(0), max: at(values.length - 1), median };
}

export interface PriceImpactData {
  kind: "techcard" | "set";
  rows: number;
  percent: Spread | null;
  money: Spread | null;
  dearer: number;
  cheaper: number;
  estimated: number;
  sentence: string;
}

const ESTIMATED: NounForms = ["итог оценочный", "итога оценочные", "итогов оценочные"];

/** The technological cards, or the sets when there are none. */
function impactRows(calculations: readonly ImpactFields[]): { kind: "techcard" | "set"; rows: ImpactFields[] } {
  const cards = calculations.filter((c) => c.kind === "techcard");
  return cards.length > 0 ? { kind: "techcard", rows: cards } : { kind: "set", rows: calculations.filter((c) => c.kind === "set") };
}

/** A decimal as whole units and a scale, both plain numbers. */
interface SmallDecimal {
  units: number;
  scale: number;
}

const PLAIN_TEXT = /^-?\d+(?:\.\d+)?$/;

/** A plain decimal text of at most 15 digits, whose units a double holds exactly; else null. */
function smallDecimal(v: Dec): SmallDecimal | null {
  if (v === null || v.length > 17 || !PLAIN_TEXT.test(v)) return null;
  const dot = v.indexOf(".");
  const digits = dot < 0 ? v : v.slice(0, dot) + v.slice(dot + 1);
  if (digits.length - (digits[0] === "-" ? 1 : 0) > 15) return null;
  return { units: Number(digits), scale: dot < 0 ? 0 : v.length - dot - 1 };
}

const POW10 = [1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15];

/** `d` in units of 10^-scale, when that is a safe integer; else null. */
function atScale(d: SmallDecimal, scale: number): number | null {
  const k = scale - d.scale;
  if (k < 0 || k >= POW10.length) return null;
  const u = d.units * POW10[k];
  return Number.isSafeInteger(u) ? u : null;
}

/** spreadOf over small decimals, exactly; null when one of them does not fit a double at the common scale. */
function smallSpread(values: SmallDecimal[]): Spread | null | undefined {
  if (values.length === 0) return null;
  const scale = values.reduce((m, d) => (d.scale > m ? d.scale : m), 0);
  const keys = new Float64Array(values.length);
  for (let i = 0; i < values.length; i++) {
    const u = atScale(values[i], scale);
    if (u === null) return undefined;
    keys[i] = u;
  }
  const order = Array.from({ length: values.length }, (_, i) => i).sort((x, y) => keys[x] - keys[y]);
  const at = (i: number): Decimal => ({ units: BigInt(values[order[i]].units), scale: values[order[i]].scale });
  const mid = Math.floor(values.length / 2);
  const median = values.length % 2 === 1 ? at(mid) : meanOfTwo(at(mid - 1), at(mid));
  return { min: at(0), max: at(values.length - 1), median };
}

/**
 * The price impact of the technological cards, or of the sets when there
 * are none (null when there are neither, or no value to sum up). Worked out
 * in plain numbers while every value is a short plain decimal (a double
 * holds each exactly, and so their differences), else in exact decimals:
 * the same result either way.
 */
export function priceImpact(calculations: readonly ImpactFields[]): PriceImpactData | null {
  const { kind, rows } = impactRows(calculations);
  if (rows.length === 0) return null;
  const pcts: SmallDecimal[] = [];
  const diffs: SmallDecimal[] = [];
  let dearer = 0;
  let cheaper = 0;
  let estimated = 0;
  for (const r of rows) {
    if (r.change_pct !== null) {
      const p = smallDecimal(r.change_pct);
      if (!p) return exactPriceImpact(calculations);
      pcts.push(p);
    }
    if (r.old_total !== null && r.new_total !== null) {
      const o = smallDecimal(r.old_total);
      const n = smallDecimal(r.new_total);
      if (!o || !n) return exactPriceImpact(calculations);
      const scale = Math.max(o.scale, n.scale);
      const ou = atScale(o, scale);
      const nu = atScale(n, scale);
      if (ou === null || nu === null || !Number.isSafeInteger(nu - ou)) return exactPriceImpact(calculations);
      const units = nu - ou;
      diffs.push({ units, scale });
      if (units > 0) dearer += 1;
      else if (units < 0) cheaper += 1;
    }
    if (r.estimated) estimated += 1;
  }
  const percent = smallSpread(pcts);
  const money = smallSpread(diffs);
  if (percent === undefined || money === undefined) return exactPriceImpact(calculations);
  return impactOf(kind, rows.length, percent, money, dearer, cheaper, estimated);
}

function exactPriceImpact(calculations: readonly ImpactFields[]): PriceImpactData | null {
  const { kind, rows } = impactRows(calculations);
  if (rows.length === 0) return null;
  const pcts: Decimal[] = [];
  const diffs: Decimal[] = [];
  let dearer = 0;
  let cheaper = 0;
  let estimated = 0;
  for (const r of rows) {
    const p = parseDecimal(r.change_pct);
    if (p) pcts.push(p);
    const d = totalDifference(r.old_total, r.new_total);
    if (d) {
      diffs.push(d);
      if (d.units > 0n) dearer += 1;
      else if (d.units < 0n) cheaper += 1;
    }
    if (r.estimated) estimated += 1;
  }
  return impactOf(kind, rows.length, spreadOf(pcts), spreadOf(diffs), dearer, cheaper, estimated);
}

function impactOf(
  kind: "techcard" | "set",
  count: number,
  percent: Spread | null,
  money: Spread | null,
  dearer: number,
  cheaper: number,
  estimated: number,
): PriceImpactData | null {
  if (!percent && !money) return null;
  const nouns = kind === "techcard" ? nounForms.techcard : nounForms.set;
  const parts: string[] = [];
  if (dearer > 0) parts.push(`${pluralRu(dearer, ["подорожает", "подорожают", "подорожают"])} ${countWithNoun(dearer, nouns)}`);
  if (cheaper > 0) parts.push(`${pluralRu(cheaper, ["подешевеет", "подешевеют", "подешевеют"])} ${countWithNoun(cheaper, nouns)}`);
  let sentence = parts.length > 0 ? `${parts.join(", ")} из ${formatCount(count)}.` : "Итоги не изменятся.";
  sentence = sentence.charAt(0).toUpperCase() + sentence.slice(1);
  if (estimated > 0) sentence += ` ${countWithNoun(estimated, ESTIMATED)} — Excel уточнит их при открытии файла.`;
  return { kind, rows: count, percent, money, dearer, cheaper, estimated, sentence };
}

/** Calculations with every set before every technological card, each kind in the engine's order. */
export function orderedCalculations(calculations: readonly PreviewCalculation[]): PreviewCalculation[] {
  return [...calculations.filter((c) => c.kind === "set"), ...calculations.filter((c) => c.kind !== "set")];
}

/** The significant materials and those below the threshold, each in the engine's order. */
export function splitMaterials(materials: readonly PreviewMaterial[]): { significant: PreviewMaterial[]; below: PreviewMaterial[] } {
  return { significant: materials.filter((m) => m.significant), below: materials.filter((m) => !m.significant) };
}

/**
 * A mark on the page's timeline where a step of showing a long preview
 * ends (read by the window tests); each name holds its latest mark only.
 */
export function stepMark(name: string): void {
  if (typeof performance.mark !== "function") return;
  performance.clearMarks(name);
  performance.mark(name);
}

export const PAGE_FIRST = 60;
export const PAGE_STEP = 240;
