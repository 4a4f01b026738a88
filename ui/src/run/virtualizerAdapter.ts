// What the preview's tables change of the virtualizer's defaults
// (@tanstack/virtual-core): the scroller it is handed, how it watches that
// scroller's size, and its first scroll of a scroller it takes on. Each
// table's windowing makes one adapter (virtualizerAdapter) for its life.
import { elementScroll, type VirtualizerOptions } from "@tanstack/react-virtual";

type Listener = EventListenerOrEventListenerObject;

/**
 * The kinds of event whose listeners the browser keeps regions of the page
 * for: adding or removing a wheel listener, anywhere, has it work out the
 * style of the whole page anew at its next layout (some 15 ms for a long
 * preview on a quiet machine, several times that on a busy one).
 */
export const REGION_EVENTS: ReadonlySet<string> = new Set(["wheel", "touchstart", "touchmove", "touchend", "touchcancel"]);

const captures = (options?: boolean | EventListenerOptions) => (typeof options === "boolean" ? options : !!options?.capture);

/** Reads the scroller itself from its view. */
const REAL = Symbol("scroller");

/**
 * One scroller's view and the listeners of REGION_EVENTS added through it,
 * by kind and phase: each kind and phase has one listener of its own on the
 * scroller (passive, as the virtualizer's own are), added the first time
 * and kept for the scroller's life, which tells those added through the view.
 */
class ScrollerHub {
  readonly view: HTMLElement;
  private readonly heard = new Map<string, Set<Listener>>();

  constructor(private readonly el: HTMLElement) {
    const add = (type: string, listener: Listener | null, options?: boolean | AddEventListenerOptions) => {
      if (!listener) return;
      if (REGION_EVENTS.has(type)) this.hearers(type, captures(options), true)!.add(listener);
      else el.addEventListener(type, listener, options);
    };
    const remove = (type: string, listener: Listener | null, options?: boolean | EventListenerOptions) => {
      if (!listener) return;
      if (REGION_EVENTS.has(type)) this.hearers(type, captures(options), false)?.delete(listener);
      else el.removeEventListener(type, listener, options);
    };
    this.view = new Proxy(el, {
      get(target, key) {
        if (key === REAL) return target;
        if (key === "addEventListener") return add;
        if (key === "removeEventListener") return remove;
        const value: unknown = Reflect.get(target, key, target);
        return typeof value === "function" ? (value as (...args: unknown[]) => unknown).bind(target) : value;
      },
      set(target, key, value) {
        return Reflect.set(target, key, value, target);
      },
    });
  }

  private hearers(type: string, capture: boolean, create: boolean): Set<Listener> | undefined {
    const key = `${type}:${capture}`;
    let all = this.heard.get(key);
    if (!all && create) {
      const set = new Set<Listener>();
      this.el.addEventListener(
        type,
        (e) => {
          for (const h of [...set]) {
            if (typeof h === "function") h.call(this.el, e);
            else h.handleEvent(e);
          }
        },
        { passive: true, capture },
      );
      this.heard.set(key, set);
      all = set;
    }
    return all;
  }
}

/**
 * The hub of each scroller: it outlives the tables that come and go in it
 * (a tab chosen), so that its listeners stay when they do.
 */
const hubs = new WeakMap<HTMLElement, ScrollerHub>();

/**
 * The scroller as the virtualizer sees it: the scroller itself, but that
 * the wheel and touch listeners it adds when it takes the scroller on, and
 * removes when its table goes, are among those told by one listener of each
 * kind that stays on the scroller. Otherwise a table would have the browser
 * work out the whole page's style anew each time it comes or goes, in the
 * task that draws it or in the frame that paints it. The same view for the
 * same scroller.
 */
export function scrollerView(el: HTMLElement): HTMLElement {
  let hub = hubs.get(el);
  if (!hub) {
    hub = new ScrollerHub(el);
    hubs.set(el, hub);
  }
  return hub.view;
}

/** The scroller behind a view of scrollerView (or the element itself). */
function scrollerOfView(view: Element): Element {
  return ((view as unknown as Record<symbol, unknown>)[REAL] as Element | undefined) ?? view;
}

export type VirtualizerAdapter = Pick<VirtualizerOptions<HTMLElement, Element>, "observeElementRect" | "scrollToFn">;

/**
 * The options a table's virtualizer takes in place of the library's own:
 *  - observeElementRect watches the scroller itself for its size (a
 *    ResizeObserver takes no view of it);
 *  - scrollToFn leaves out the first scroll asked of a scroller the
 *    virtualizer takes on: that one would put the scroller back where the
 *    virtualizer last saw it (the top, or where the rows were drawn for),
 *    moving the view of a user who has scrolled since. The virtualizer takes
 *    up where the scroller stands instead. Every later scroll is the
 *    library's own.
 */
export function virtualizerAdapter(): VirtualizerAdapter {
  let takenOn: Element | null = null;
  return {
    observeElementRect: (instance, report) => {
      const view = instance.scrollElement;
      if (!view) return;
      const el = scrollerOfView(view);
      const tell = () => report({ width: el.clientWidth, height: el.clientHeight });
      tell();
      if (typeof ResizeObserver === "undefined") return;
      const watch = new ResizeObserver(tell);
      watch.observe(el, { box: "content-box" });
      return () => watch.disconnect();
    },
    scrollToFn: (offset, options, instance) => {
      const el = instance.scrollElement;
      if (el && takenOn !== el) {
        takenOn = el;
        instance.scrollOffset = el.scrollTop;
        return;
      }
      elementScroll(offset, options, instance);
    },
  };
}
