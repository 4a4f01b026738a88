// What the preview's tables share: sortable column headers that stick to the
// top of the step's scroller, the sort, per-row view caches, and the
// windowing that draws a long table's rows a window at a time as the step's
// one scroller moves.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";
import { defaultRangeExtractor, elementScroll, useVirtualizer, type Range, type VirtualizerOptions } from "@tanstack/react-virtual";
import { ArrowDown, ArrowUp, ArrowUpDown } from "lucide-react";
import { cx } from "../primitives";
import { sortOrder, type SortDir, type SortKey } from "./previewLogic";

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

/** Positions of the rows in the column's order, or null while unsorted. */
export function useSortOrder<T>(rows: readonly T[], columns: Column<T>[], sort: Sort): readonly number[] | null {
  return useMemo(() => {
    const by = sort ? columns.find((c) => c.id === sort.id)?.sort : undefined;
    return by && sort ? sortOrder(rows, by, sort.dir) : null;
  }, [rows, columns, sort]);
}

/** What a row shows, worked out once per row object and kept while it lives. */
export function viewCache<T extends object, V>(make: (row: T) => V): (row: T) => V {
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

/** Rows drawn beyond each edge of the view, so that a wheel step finds them ready. */
const ROW_OVERSCAN = 12;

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

/**
 * The kinds of event whose listeners the browser keeps regions of the page
 * for: adding or removing a wheel listener, anywhere, has it work out the
 * style of the whole page anew at its next layout (some 15 ms for a long
 * preview on a quiet machine, several times that on a busy one).
 */
const REGION_EVENTS = new Set(["wheel", "touchstart", "touchmove", "touchend", "touchcancel"]);

/** What hears each of REGION_EVENTS over each scroller (see scrollerSeen), by kind and phase. */
const hearers = new WeakMap<HTMLElement, Map<string, Set<EventListenerOrEventListenerObject>>>();

function hearersOf(el: HTMLElement, type: string, capture: boolean, create: boolean): Set<EventListenerOrEventListenerObject> | undefined {
  let kinds = hearers.get(el);
  if (!kinds) {
    if (!create) return undefined;
    kinds = new Map();
    hearers.set(el, kinds);
  }
  const key = `${type}:${capture}`;
  let all = kinds.get(key);
  if (!all && create) {
    const set = new Set<EventListenerOrEventListenerObject>();
    el.addEventListener(
      type,
      (e) => {
        for (const h of [...set]) {
          if (typeof h === "function") h.call(el, e);
          else h.handleEvent(e);
        }
      },
      { passive: true, capture },
    );
    kinds.set(key, set);
    all = set;
  }
  return all;
}

const captures = (options?: boolean | EventListenerOptions) => (typeof options === "boolean" ? options : !!options?.capture);

const seen = new WeakMap<HTMLElement, HTMLElement>();
const seenOf = new WeakMap<object, HTMLElement>();

/**
 * The scroller as the virtualizer sees it: the scroller itself, but that
 * the wheel and touch listeners it adds when it takes the scroller on, and
 * removes when its table goes, are among those told by one listener of
 * each kind that stays on the scroller (passive, as the virtualizer's own
 * are). Otherwise a table would have the browser work out the whole page's
 * style anew each time it comes or goes (a tab chosen; see REGION_EVENTS),
 * in the task that draws it or in the frame that paints it.
 */
function scrollerSeen(el: HTMLElement): HTMLElement {
  let view = seen.get(el);
  if (!view) {
    const add = (type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | AddEventListenerOptions) => {
      if (!listener) return;
      if (REGION_EVENTS.has(type)) hearersOf(el, type, captures(options), true)!.add(listener);
      else el.addEventListener(type, listener, options);
    };
    const remove = (type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | EventListenerOptions) => {
      if (!listener) return;
      if (REGION_EVENTS.has(type)) hearersOf(el, type, captures(options), false)?.delete(listener);
      else el.removeEventListener(type, listener, options);
    };
    view = new Proxy(el, {
      get(target, key) {
        if (key === "addEventListener") return add;
        if (key === "removeEventListener") return remove;
        const value: unknown = Reflect.get(target, key, target);
        return typeof value === "function" ? (value as (...args: unknown[]) => unknown).bind(target) : value;
      },
      set(target, key, value) {
        return Reflect.set(target, key, value, target);
      },
    });
    seen.set(el, view);
    seenOf.set(view, el);
  }
  return view;
}

/** The virtualizer's watch on the scroller's size, on the scroller itself (a ResizeObserver takes no view of it). */
const observeSeenRect: VirtualizerOptions<HTMLElement, Element>["observeElementRect"] = (instance, report) => {
  const el = instance.scrollElement ? seenOf.get(instance.scrollElement) : undefined;
  if (!el) return;
  const tell = () => report({ width: el.clientWidth, height: el.clientHeight });
  tell();
  if (typeof ResizeObserver === "undefined") return;
  const watch = new ResizeObserver(tell);
  watch.observe(el, { box: "content-box" });
  return () => watch.disconnect();
};

/** The scroller each virtualizer has taken on (see scrollOnceTaken). */
const takenOn = new WeakMap<object, Element>();

/**
 * The virtualizer's scroll of the scroller, but for the first it asks of a
 * scroller it takes on: that one would put the scroller back where the
 * virtualizer last saw it (the top, or where the rows were drawn for),
 * moving the view of a user who has scrolled since. The virtualizer takes
 * up where the scroller stands instead.
 */
const scrollOnceTaken: VirtualizerOptions<HTMLElement, Element>["scrollToFn"] = (offset, options, instance) => {
  const el = instance.scrollElement;
  if (el && takenOn.get(instance) !== el) {
    takenOn.set(instance, el);
    instance.scrollOffset = el.scrollTop;
    return;
  }
  elementScroll(offset, options, instance);
};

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
  // page's style anew) and draws the rows beyond the view's edges.
  const [scroller, setScroller] = useState<HTMLElement | null | undefined>(undefined);
  const found = useRef<HTMLElement | null>(null);
  const [margin, setMargin] = useState(0);
  const [rect, setRect] = useState({ width: window.innerWidth, height: window.innerHeight });
  const [taken, setTaken] = useState(false);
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
    getScrollElement: () => (taken && found.current ? scrollerSeen(found.current) : null),
    observeElementRect: observeSeenRect,
    initialRect: rect,
    initialOffset: () => found.current?.scrollTop ?? 0,
    scrollToFn: scrollOnceTaken,
    estimateSize: () => estimate,
    overscan: taken ? ROW_OVERSCAN : 0,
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
