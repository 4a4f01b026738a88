// The preview of an analysis as its screen shows it, built by the run's
// controller with the analysis and kept beside it in the run state: the
// materials split at the threshold, the price impact, the calculations
// listed (every set before every card) with the orders of their sort
// columns, and the rows' texts. Everything the screen derives from the
// analysis is here, worked out once per analysis, so the preview shown again
// (back from the generation, the history or the settings) finds it ready.
import { PAGE_FIRST, SortedRows, orderedCalculations, priceImpact, splitMaterials, type PriceImpactData } from "./previewLogic";
import { CALC_SORT, CalcViews, FIRST_CALC_SORT, RowViews, materialView, type MaterialView } from "./previewViews";
import type { ImpactFields, LongAnalysis, PreviewCalculation, PreviewData, PreviewMaterial } from "./records";
import { frameSlicer, type LaterList, type Slicer } from "./slicing";

/** Rows measured between two pauses while the first page is worked out ahead. */
const MEASURE_SLICE = 15;

/**
 * The calculations of the preview: at once for a short answer; for a long
 * one, read once its first screen has painted (read()), in slices, and put
 * in their first order before they are handed out. How many there will be
 * is known at once. While a screen waits for them they are read; once
 * handed out, the keys of the other sort columns are ranked in slices too,
 * so that no sort the user picks has to rank thousands of keys at once.
 */
export class PreviewCalculations {
  readonly count: number;
  /** Whether the rows are read later: the answer was a long one. */
  readonly long: boolean;
  private list: SortedRows<PreviewCalculation> | null;
  private readonly later: LaterList<PreviewCalculation> | null;
  private readonly listeners = new Set<() => void>();
  private ranking = false;

  constructor(
    private readonly views: CalcViews,
    source: readonly PreviewCalculation[] | LaterList<PreviewCalculation>,
  ) {
    if (!Array.isArray(source)) {
      this.later = source as LaterList<PreviewCalculation>;
      this.long = true;
      this.list = null;
      this.count = this.later.count;
    } else {
      this.later = null;
      this.long = false;
      this.list = new SortedRows(orderedCalculations(source as readonly PreviewCalculation[]));
      this.count = this.list.rows.length;
    }
  }

  /** The listed calculations with their orders, or null while they are being read. */
  readonly rows = (): SortedRows<PreviewCalculation> | null => (this.later === null || this.later.rows() !== null ? this.list : null);

  /** Why the calculations could not be handed out, or null (see LaterList.error). */
  readonly error = (): Error | null => this.later?.error() ?? null;

  /** Tells `listener` when the rows come or their reading fails; the work goes on while anyone listens. */
  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    const off = this.later?.subscribe(listener);
    return () => {
      this.listeners.delete(listener);
      off?.();
    };
  };

  /**
   * Reads the calculations on from where the last reading stopped, or, once
   * they are handed out, ranks on the sort columns' keys; one reading at a
   * time.
   */
  read(budgetMs?: number): Promise<void> {
    // A short list is ranked at its sort, in less time than a pause.
    if (this.later === null) return Promise.resolve();
    if (this.later.rows() !== null) return this.rankRest(budgetMs);
    return this.later.readRest(budgetMs, (rows, slicer) => this.orderAhead(rows, slicer)).then(() => {
      if (this.later?.rows() !== null) return this.rankRest(budgetMs);
    });
  }

  /**
   * The table's first order of the rows read (the ranks of the first sort
   * column's keys, then the order) and the widths of what its first page
   * draws, worked out in the reading's slices: the table shown over them
   * then finds them in order and their texts measured. The step read() runs
   * over the rows read before it hands them out.
   */
  async orderAhead(rows: readonly PreviewCalculation[], slicer: Slicer): Promise<void> {
    const list = new SortedRows(orderedCalculations(rows));
    const by = CALC_SORT[FIRST_CALC_SORT.id];
    await list.rankInSlices(by, slicer);
    if (slicer.due()) await slicer.pause();
    const order = list.order(by, FIRST_CALC_SORT.dir);
    const first = order.slice(0, PAGE_FIRST).map((i) => this.views.of(list.rows[i]));
    for (let at = 0; at < first.length; at += MEASURE_SLICE) {
      if (slicer.due()) await slicer.pause();
      this.views.measureWidths(first.slice(at, at + MEASURE_SLICE));
    }
    this.list = list;
    // The table's first draw, when it waits for these rows, comes in the
    // task after: it is a long one of its own.
    await slicer.pause();
  }

  /**
   * Ranks the keys of every sort column not ranked yet, in slices with a
   * frame between them, while a screen listens; stopped when none does, and
   * taken up again by the next read().
   */
  private async rankRest(budgetMs?: number): Promise<void> {
    const list = this.list;
    if (list === null || this.ranking) return;
    this.ranking = true;
    // Nobody waits for these: each pause lets a frame through, the first
    // the one that draws the rows just handed out.
    const slicer = frameSlicer(budgetMs, () => this.listeners.size > 0);
    try {
      for (const by of Object.values(CALC_SORT)) {
        if (list.ranked(by)) continue;
        await slicer.pause();
        await list.rankInSlices(by, slicer);
      }
    } catch {
      // Dropped (no screen listens), or a column that could not be ranked:
      // a sort of a column not ranked ahead ranks it at once, and a failure
      // there shows where the screen's own failures do.
    } finally {
      this.ranking = false;
    }
  }
}

export class PreviewModel {
  /** The materials at or over the threshold, in the engine's order. */
  readonly significant: SortedRows<PreviewMaterial>;
  /** Every material: the significant ones, then those below the threshold. */
  readonly allMaterials: SortedRows<PreviewMaterial>;
  /** How many materials are below the threshold. */
  readonly below: number;
  /** The price impact of the technological cards, or of the sets when there are none. */
  readonly impact: PriceImpactData | null;
  readonly calculations: PreviewCalculations;
  readonly materialViews = new RowViews<PreviewMaterial, MaterialView>(materialView);
  readonly calcViews = new CalcViews();

  private constructor(
    { significant, below }: { significant: PreviewMaterial[]; below: PreviewMaterial[] },
    impact: PriceImpactData | null,
    calculations: readonly PreviewCalculation[] | LaterList<PreviewCalculation>,
  ) {
    this.significant = new SortedRows(significant);
    this.allMaterials = new SortedRows(below.length === 0 ? significant : [...significant, ...below]);
    this.below = below.length;
    this.impact = impact;
    this.calculations = new PreviewCalculations(this.calcViews, calculations);
  }

  /** The model of a preview read whole. */
  static of(preview: PreviewData): PreviewModel {
    return new PreviewModel(splitMaterials(preview.materials), priceImpact(preview.calculations), preview.calculations);
  }

  /**
   * The model of a long answer, whose calculations are read later: the
   * price impact worked out ahead from their fields as `impact` holds them,
   * after a pause when the split of the materials has run the slice's time.
   */
  static async ofLong(long: LongAnalysis, impact: readonly ImpactFields[], slicer: Slicer): Promise<PreviewModel> {
    const split = splitMaterials(long.result.preview.materials);
    if (slicer.due()) await slicer.pause();
    return new PreviewModel(split, priceImpact(impact), long.calculations);
  }

  /** The materials the table shows: the significant ones, or all of them. */
  materials(withBelow: boolean): SortedRows<PreviewMaterial> {
    return withBelow ? this.allMaterials : this.significant;
  }
}
