// What the preview's tables share: sortable column headers that stick to the
// top of the step's scroller, the sort, and the windowing that draws a long table's rows a window at a time as the step's
// one scroller moves.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";
import { defaultRangeExtractor, useVirtualizer, type Range } from "@tanstack/react-virtual";
import { ArrowDown, ArrowUp, ArrowUpDown } from "lucide-react";
import { cx } from "../primitives";
import type { SortDir, SortKey, SortedRows } from "./previewLogic";
import { scrollerView, virtualizerAdapter } from "./virtualizerAdapter";

export interface Column<T> {
  id: string;
  title: string;
  sort?: SortKey<T>;
  className?: string;
}

export type Sort = { id: string; dir: SortDir } | null;

/**
 * A header cell that stays at the top of the step's scroller while the
 * table's rows pass under it; its line below is drawn as a shadow, which stays with a
 * stuck cell where a border would not.
 */
const HEADER_CELL =
  "sticky top-0 z-10 bg-surface px-3 py-2 below-wide:px-1.25 text-left text-xs font-medium text-muted shadow-[inset_0_-1px_0_var(--color-line)]";

export function SortHeader<T>({ column, sort, onSort }: { column: Column<T>; sort: Sort; onSort: (id: string) => void }) {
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
      <button type="button" className="inline-flex items-center gap-1 hover:text-graphite below-wide:flex-wrap" onClick={() => onSort(column.id)}>
        {column.title}
        <Icon size={12} aria-hidden="true" className={active ? "text-cobalt" : "text-rail"} />
      </button>
    </th>
  );
}

export function useSort<T>(columns: Column<T>[], initial: Sort) {
  const [sort, setSort] = useState<Sort>(initial);
  const onSort = (id: string) => {
    const column = columns.find((c) => c.id === id);
    if (!column?.sort) return;
    setSort((s) => (s?.id === id ? { id, dir: s.dir === "asc" ? "desc" : "asc" } : { id, dir: column.sort!.kind === "text" ? "asc" : "desc" }));
  };
  return { sort, onSort };
}

/** Positions of the list's rows in the column's order (kept by the list), or null while unsorted. */
export function useSortOrder<T>(list: SortedRows<T>, columns: Column<T>[], sort: Sort): readonly number[] | null {
  return useMemo(() => {
    const by = sort ? columns.find((c) => c.id === sort.id)?.sort : undefined;
    return by && sort ? list.order(by, sort.dir) : null;
  }, [list, columns, sort]);
}

/**
 * Rows drawn beyond each edge of the view, so that a wheel step finds them
 * ready. Once the virtualizer takes the scroller on they come in steps, a
 * frame apart: each step is a layout of the whole table, and one task
 * drawing all of them at once lays out every new row with it.
 */
const ROW_OVERSCAN_STEPS = [4, 12] as const;

/** The nearest element around `el` that scrolls vertically (the step's area), or null. */
function scrollerOf(el: HTMLElement | null): HTMLElement | null {
  for (let e = el?.parentElement ?? null; e; e = e.parentElement) {
    const y = getComputedStyle(e).overflowY;
    if (y === "auto" || y === "scroll" || y === "overlay") return e;
  }
  return null;
}

/** Room kept between a focused control and the header cells above it. */
const FOCUS_CLEARANCE = 4;

/**
 * Scrolls `scroller` so that `target` is not under the table's stuck header
 * cells: the browser brings a focused control into the scroller's view, but
 * the header covers the top of that view.
 */
function clearOfHeader(scroller: HTMLElement, head: HTMLTableSectionElement | null, target: HTMLElement) {
  // The header's cells stick, not the row group that holds them; in a
  // narrow window, where the titles take two lines, the row group sticks.
  const cell = head?.rows[0]?.cells[0];
  if (!head || !cell) return;
  const h = (getComputedStyle(head).position === "sticky" ? head : cell).getBoundingClientRect();
  const t = target.getBoundingClientRect();
  if (h.height === 0 || t.height === 0) return;
  if (t.top < h.bottom && t.bottom > h.top) scroller.scrollTop -= h.bottom - t.top + FOCUS_CLEARANCE;
}

/**
 * Moves `scroller` down by less than a device pixel so that its top edge
 * falls on a whole one. Above a fractional edge (a banner or bar of
 * fractional height, a zoomed page) the browser clips the scrolled rows and
 * draws the stuck header cells on different pixels, and a line of the rows
 * shows between the bar and the stuck column titles.
 */
function snapToPixel(scroller: HTMLElement) {
  // The window's own zoom of the page is not in devicePixelRatio: it shows
  // as the page's width against the window's.
  const width = document.documentElement.getBoundingClientRect().width;
  const zoom = window.outerWidth > 0 && width > 0 ? window.outerWidth / width : 1;
  const ratio = (window.devicePixelRatio || 1) * (zoom > 1.01 ? zoom : 1);
  const had = parseFloat(scroller.style.marginTop) || 0;
  const top = (scroller.getBoundingClientRect().top - had) * ratio;
  const short = Math.ceil(top - 0.01) - top;
  const next = short > 0.01 ? `${short / ratio}px` : "";
  if (scroller.style.marginTop !== next) scroller.style.marginTop = next;
}

/** Where a table's rows start in the scroller's content, under everything above them; null before they are laid out. */
function rowsTop(scroller: HTMLElement, body: HTMLTableSectionElement | null): number | null {
  return body ? Math.round(body.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop) : null;
}

export interface WindowRow {
  index: number;
  /** Height of the rows left out before this one (above the first drawn, or between two). */
  gapBefore: number;
}

export interface RowWindow {
  /** The rows to draw, in order; null when every row is drawn (no scroller, as in a page without layout). */
  rows: WindowRow[] | null;
  /** Height of the rows left out after the last drawn. */
  bottom: number;
  measure?: (row: HTMLTableRowElement | null) => void;
}

/**
 * The rows of a long table to draw: those in view in the step's scroller
 * (the one scroller of the screen, which the table sits in below whatever
 * comes before it), a margin around them, and the `pinned` rows (the row
 * holding the focus) wherever they are. The table's header cells stick to
 * the top of that scroller: the scroller keeps their height as scroll
 * padding, and a control focused under them is scrolled clear. Rows are
 * keyed by `keyOf` so that a row's measured height stays with it (by place
 * when not given).
 */
export function useRowWindow(
  count: number,
  table: RefObject<HTMLTableElement | null>,
  body: RefObject<HTMLTableSectionElement | null>,
  estimate: number,
  pinned: readonly number[],
  keyOf?: (index: number) => string,
): RowWindow {
  // A table's first draw is kept short, for it is one task of the page's
  // with all that comes before its first paint. Until the table is laid out
  // its scroller is not known: the first commit draws the table without its
  // rows, and its layout effect finds the scroller, its size and where the
  // rows start in it. The render that follows, before the page paints,
  // draws the rows in view there and no more (all of them in a table with
  // no scroller). In a task after that paint the virtualizer takes the
  // scroller on (the wheel listener it adds has the browser work out the
  // page's style anew) and draws the rows beyond the view's edges: a few
  // at first, the rest in a task after the next frame.
  const [scroller, setScroller] = useState<HTMLElement | null | undefined>(undefined);
  const found = useRef<HTMLElement | null>(null);
  const [margin, setMargin] = useState(0);
  const [rect, setRect] = useState({ width: window.innerWidth, height: window.innerHeight });
  const [taken, setTaken] = useState(false);
  const [reach, setReach] = useState(0);
  const [adapter] = useState(virtualizerAdapter);
  useLayoutEffect(() => {
    // The scroller changes with the window's height (a short window scrolls
    // the whole run area, the step's frame with it).
    const find = () => {
      const el = scrollerOf(table.current);
      found.current = el;
      if (el) {
        snapToPixel(el);
        const top = rowsTop(el, body.current);
        if (top !== null) setMargin(top);
        setRect((r) => (r.width === el.clientWidth && r.height === el.clientHeight ? r : { width: el.clientWidth, height: el.clientHeight }));
      }
      setScroller(el);
    };
    find();
    window.addEventListener("resize", find);
    return () => window.removeEventListener("resize", find);
  }, [table, body]);
  useLayoutEffect(() => {
    if (!scroller) return;
    // Where the rows start in the scroller's content, under everything above
    // the table and its header row; and the header's height, kept clear of
    // by the browser when it scrolls to a focused control.
    const measure = () => {
      snapToPixel(scroller);
      const head = table.current?.tHead;
      const top = rowsTop(scroller, body.current);
      if (top !== null) setMargin(top);
      if (head) scroller.style.scrollPaddingTop = `${Math.ceil(head.getBoundingClientRect().height) + FOCUS_CLEARANCE}px`;
    };
    measure();
    // The window keeps the rows in view in their places itself; the
    // browser's own anchoring would do it a second time.
    scroller.style.overflowAnchor = "none";
    const undo = () => {
      scroller.style.scrollPaddingTop = "";
      scroller.style.marginTop = "";
      scroller.style.overflowAnchor = "";
    };
    if (typeof ResizeObserver === "undefined") return undo;
    // Anything above the table that grows or shrinks moves where it starts.
    const watch = new ResizeObserver(measure);
    watch.observe(scroller);
    for (const child of Array.from(scroller.children)) watch.observe(child);
    if (table.current?.tHead) watch.observe(table.current.tHead);
    return () => {
      watch.disconnect();
      undo();
    };
  }, [scroller, table, body]);
  useEffect(() => {
    if (!scroller || taken) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => setTaken(true), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [scroller, taken]);
  useEffect(() => {
    if (!taken || reach + 1 >= ROW_OVERSCAN_STEPS.length) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => setReach((r) => r + 1), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [taken, reach]);
  useEffect(() => {
    const b = body.current;
    if (!scroller || !b) return;
    let frame = 0;
    const onFocus = (e: FocusEvent) => {
      const target = e.target as HTMLElement;
      cancelAnimationFrame(frame);
      // After the browser's own scroll to the control.
      frame = requestAnimationFrame(() => {
        if (target.isConnected && document.activeElement === target) clearOfHeader(scroller, table.current?.tHead ?? null, target);
      });
    };
    b.addEventListener("focusin", onFocus);
    return () => {
      cancelAnimationFrame(frame);
      b.removeEventListener("focusin", onFocus);
    };
  }, [scroller, table, body]);
  // A jump of the scroller (its thumb dragged, a far row focused) lands
  // among rows not drawn before, whose heights differ from the estimate.
  // The view stays where the jump put it: until it is scrolled back up no
  // rows are drawn above the first one in view, and none measured there
  // scrolls it by the difference, so the rows in view keep their places in
  // the frames after, and a control focused below (Tab) is brought into
  // view by the browser's scroll alone.
  //
  // The jump is told from the scroller's own position each time it is asked
  // for, not by a scroll listener of ours alone: the virtualizer's own
  // listener may run first and draw and measure the rows of the new place
  // within the same scroll event, before ours has seen the jump.
  const jump = useRef<{ el: HTMLElement | null; last: number; jumped: boolean }>({ el: null, last: 0, jumped: false });
  const jumped = useCallback(() => {
    const j = jump.current;
    const el = found.current;
    if (!el) return j.jumped;
    const top = el.scrollTop;
    if (el !== j.el) {
      j.el = el;
      j.jumped = false;
    } else if (Math.abs(top - j.last) > 2 * Math.max(el.clientHeight, 1)) j.jumped = true;
    else if (top < j.last) j.jumped = false;
    j.last = top;
    return j.jumped;
  }, []);
  useLayoutEffect(() => {
    if (!scroller) return;
    void jumped();
    // A scroll before the virtualizer has taken the scroller on has it
    // taken on at once, at the place scrolled to.
    let asked = false;
    const onScroll = () => {
      void jumped();
      if (asked) return;
      asked = true;
      setTaken(true);
    };
    scroller.addEventListener("scroll", onScroll, { passive: true });
    return () => scroller.removeEventListener("scroll", onScroll);
  }, [scroller, jumped]);
  const pins = pinned.join(",");
  const rangeExtractor = useMemo(() => {
    const extra = pins === "" ? [] : pins.split(",").map(Number);
    return (range: Range) => {
      const drawn = jumped()
        ? defaultRangeExtractor(range).filter((i) => i >= range.startIndex)
        : defaultRangeExtractor(range);
      const more = extra.filter((i) => i < range.count && !drawn.includes(i));
      return more.length === 0 ? drawn : [...drawn, ...more].sort((a, b) => a - b);
    };
  }, [pins, jumped]);
  // The page is not built by the React compiler; the one function handed on
  // to the memoised rows, measureElement, is the same for the table's life.
  // eslint-disable-next-line react-hooks/incompatible-library
  const virtualizer = useVirtualizer({
    count,
    // Off (no rows) until the scroller is known; until the virtualizer
    // takes it on, the rows are those in view at the scroller's size and
    // place found.
    enabled: scroller != null,
    getScrollElement: () => (taken && found.current ? scrollerView(found.current) : null),
    observeElementRect: adapter.observeElementRect,
    initialRect: rect,
    initialOffset: () => found.current?.scrollTop ?? 0,
    scrollToFn: adapter.scrollToFn,
    estimateSize: () => estimate,
    overscan: taken ? ROW_OVERSCAN_STEPS[reach] : 0,
    scrollMargin: margin,
    getItemKey: keyOf,
    rangeExtractor,
  });
  // A row measured anew above the view keeps the rows in view in their
  // places by scrolling on by its difference, but not right after a jump.
  virtualizer.shouldAdjustScrollPositionOnItemSizeChange = (item, _delta, v) => !jumped() && item.end <= (v.scrollOffset ?? 0);
  if (scroller === null) return { rows: null, bottom: 0 };
  // The first commit holds the rows' place at their estimated heights, so
  // that the scroller's content keeps its length and the view its place.
  if (scroller === undefined) return { rows: [], bottom: count * estimate };
  const items = virtualizer.getVirtualItems();
  if (items.length === 0) return { rows: [], bottom: 0 };
  const start = virtualizer.options.scrollMargin;
  let end = start;
  const rows = items.map((item) => {
    const row = { index: item.index, gapBefore: Math.max(0, item.start - end) };
    end = Math.max(end, item.end);
    return row;
  });
  return { rows, bottom: Math.max(0, virtualizer.getTotalSize() - (end - start)), measure: virtualizer.measureElement };
}

/** A row standing for rows left out between two drawn ones. */
export function GapRow({ height, columns }: { height: number; columns: number }) {
  return (
    <tr aria-hidden="true">
      <td colSpan={columns} className="p-0" style={{ height }} />
    </tr>
  );
}
