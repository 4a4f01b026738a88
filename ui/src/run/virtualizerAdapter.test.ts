// What the tables' adapter changes of the virtualizer's defaults, with the
// library's own Virtualizer over a real element: the wheel and touch
// listeners it adds and removes as a table comes and goes stay on the
// scroller as one listener of each kind; its first scroll of a scroller it
// takes on is left out, so a user's scroll made meanwhile stays; its later
// scrolls, and its watch of the scroller's size, are the library's.
import { afterEach, describe, expect, it, vi } from "vitest";
import { Virtualizer, elementScroll, observeElementOffset, observeElementRect, type VirtualizerOptions } from "@tanstack/react-virtual";
import { REGION_EVENTS, scrollerView, virtualizerAdapter } from "./virtualizerAdapter";

afterEach(() => {
  document.body.replaceChildren();
});

/** A scroller whose listeners, added and removed, are counted by kind. */
function countedScroller() {
  const el = document.body.appendChild(document.createElement("div"));
  Object.defineProperty(el, "clientHeight", { configurable: true, value: 400 });
  Object.defineProperty(el, "clientWidth", { configurable: true, value: 600 });
  Object.defineProperty(el, "scrollHeight", { configurable: true, value: 40000 });
  const added: string[] = [];
  const removed: string[] = [];
  const add = el.addEventListener.bind(el);
  const remove = el.removeEventListener.bind(el);
  el.addEventListener = ((type: string, ...rest: [EventListenerOrEventListenerObject, AddEventListenerOptions?]) => {
    added.push(type);
    add(type, ...rest);
  }) as typeof el.addEventListener;
  el.removeEventListener = ((type: string, ...rest: [EventListenerOrEventListenerObject, EventListenerOptions?]) => {
    removed.push(type);
    remove(type, ...rest);
  }) as typeof el.removeEventListener;
  const scrollTo = vi.fn((options: ScrollToOptions) => {
    el.scrollTop = options.top ?? el.scrollTop;
  });
  el.scrollTo = scrollTo as unknown as typeof el.scrollTo;
  return { el, added, removed, scrollTo };
}

type Options = VirtualizerOptions<HTMLElement, Element>;

/** A table's virtualizer over `scroller`, taken on (mounted and updated) at once; gives its cleanup. */
function takeOn(scroller: HTMLElement, options: Partial<Options> = {}) {
  const v = new Virtualizer<HTMLElement, Element>({
    count: 1000,
    getScrollElement: () => scroller,
    estimateSize: () => 40,
    scrollToFn: elementScroll,
    observeElementRect,
    observeElementOffset,
    initialOffset: 0,
    ...options,
  });
  const cleanup = v._didMount();
  v._willUpdate();
  return { v, cleanup };
}

const regionKinds = (types: string[]) => types.filter((t) => REGION_EVENTS.has(t));

describe("the tables' virtualizer adapter", () => {
  it("keeps one listener of each wheel and touch kind on the scroller while tables come and go, and still tells each table's", () => {
    // The library's own: each table adds its touch listeners and removes them when it goes.
    const bare = countedScroller();
    for (let i = 0; i < 2; i++) takeOn(bare.el).cleanup();
    expect(regionKinds(bare.added).length).toBeGreaterThanOrEqual(6);
    expect(regionKinds(bare.removed)).toEqual(regionKinds(bare.added));

    const { el, added, removed } = countedScroller();
    const view = scrollerView(el);
    expect(scrollerView(el)).toBe(view);
    const first = takeOn(view, virtualizerAdapter());
    const once = regionKinds(added);
    expect(once.length).toBeGreaterThan(0);
    first.cleanup();
    const second = takeOn(view, virtualizerAdapter());
    expect(regionKinds(added)).toEqual(once);
    expect(regionKinds(removed)).toEqual([]);
    // Other kinds (the scroll) are the scroller's own, added and removed.
    expect(added).toContain("scroll");
    expect(removed).toContain("scroll");
    // A listener added through the view hears the scroller's events, and
    // stops once removed through it.
    const heard = vi.fn();
    view.addEventListener("touchstart", heard, { passive: true });
    el.dispatchEvent(new Event("touchstart"));
    view.removeEventListener("touchstart", heard);
    el.dispatchEvent(new Event("touchstart"));
    expect(heard).toHaveBeenCalledTimes(1);
    second.cleanup();
  });

  it("takes a scroller on where it stands, then scrolls it as the library does", () => {
    // The library's own first scroll puts the scroller back where the virtualizer last saw it.
    const bare = countedScroller();
    bare.el.scrollTop = 300;
    takeOn(bare.el).cleanup();
    expect(bare.scrollTo).toHaveBeenCalledWith(expect.objectContaining({ top: 0 }));

    const { el, scrollTo } = countedScroller();
    el.scrollTop = 300;
    const { v, cleanup } = takeOn(scrollerView(el), virtualizerAdapter());
    expect(scrollTo).not.toHaveBeenCalled();
    expect(v.scrollOffset).toBe(300);
    expect(el.scrollTop).toBe(300);
    v.scrollToOffset(800);
    expect(scrollTo).toHaveBeenLastCalledWith(expect.objectContaining({ top: 800 }));
    cleanup();
  });

  it("reads the size of the scroller itself behind its view", () => {
    const { el } = countedScroller();
    const { v, cleanup } = takeOn(scrollerView(el), virtualizerAdapter());
    expect(v.scrollRect).toEqual({ width: 600, height: 400 });
    cleanup();
  });
});
