// The preview of a large run: 5,000 materials and 10,000 calculations.
//
// Each step mounts the screen afresh, does what the step needs first (open
// the calculations tab, say) and then times the step alone: one synchronous
// React commit of the click, from the click to the updated DOM. The medians
// are printed as the run's last lines (see src/test/benchFigures.ts).
//
// jsdom lays nothing out; the bench gives the page the few sizes a window
// would (the step's body scrolls and shows 700 px, a row is 37 px high), so
// that the materials table is drawn a window at a time, as in the window.
//
// `npm run bench` measures React's production build, the one the window
// runs; NODE_ENV=development npm run bench measures the development build.
import type { ReactNode } from "react";
import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";
import { afterAll, beforeAll, bench, describe } from "vitest";
import { AppContext, type AppContextValue } from "../shared/appContext";
import { FIGURES_HEADING } from "../test/benchFigures";
import { SETTINGS, SIGNED_IN, INFO } from "../test/harness";
import { RunContext, type RunContextValue } from "./context";
import { PreviewScreen } from "./PreviewScreen";
import { sortRows } from "./previewLogic";
import { PreviewModel } from "./previewModel";
import { readAnalysisResult, type AnalysisResult } from "./records";
import { initialRunState } from "./state";

function largeAnalysis(): AnalysisResult {
  const materials = Array.from({ length: 5000 }, (_, i) => ({
    id: `m-${i}`,
    name: `Материал ${(i * 7919) % 5000}`,
    unit: "уп",
    old_price: `${100 + (i % 977)}.${String(i % 100).padStart(2, "0")}`,
    new_price: `${110 + (i % 1013)}.${String((i * 3) % 100).padStart(2, "0")}`,
    change_pct: `${(i % 200) - 50}.${i % 10}`,
    per_unit: { old: "10.5", new: "11.25", unit: "шт" },
    used_in: i % 40,
    significant: i % 5 !== 0,
  }));
  const calculations = Array.from({ length: 10000 }, (_, i) => ({
    id: `c-${i}`,
    kind: i % 4 === 0 ? "set" : "techcard",
    name: `Услуга ${(i * 104729) % 10000}`,
    file: `Техкарты ${i % 12}.xlsx`,
    sheet: `Лист ${i % 7}`,
    old_total: i % 97 === 0 ? null : `${1000 + (i % 5003)}.${String(i % 100).padStart(2, "0")}`,
    new_total: `${1020 + (i % 4999)}.${String((i * 7) % 100).padStart(2, "0")}`,
    change_pct: `${(i % 300) - 100}.${i % 100}`,
    used_in: i % 5,
    changed_components: i % 9,
    estimated: i % 50 === 0,
  }));
  return readAnalysisResult({
    review_items: [],
    unit_questions: [],
    errors: [],
    stats: { materials_changed: 4000, sets_recalculated: 2500, techcards_affected: 7500, cells_changed: 42000 },
    preview: { materials, calculations, skipped: [], warnings: [] },
    threshold_pct: 5,
    ai_available: true,
  })!;
}

const analysis = largeAnalysis();
const noop = () => undefined;
const app = {
  info: INFO,
  settings: SETTINGS,
  auth: SIGNED_IN,
  online: true,
  loggedIn: true,
  emailUnverified: false,
  defaultOutputDir: INFO.default_output_dir,
  openLogin: noop,
} as unknown as AppContextValue;
const run = {
  state: { ...initialRunState(5), step: "preview", session_id: "s-1", analysis, preview: PreviewModel.of(analysis.preview) },
  outputDir: INFO.default_output_dir,
  goto: noop,
  generate: async () => undefined,
  chooseOutputDir: async () => undefined,
} as unknown as RunContextValue;

function Providers({ children }: { children: ReactNode }) {
  return (
    <AppContext.Provider value={app}>
      <RunContext.Provider value={run}>{children}</RunContext.Provider>
    </AppContext.Provider>
  );
}

// The screen is driven by plain React and DOM calls: the production build has
// no act(), and a click inside flushSync commits before flushSync returns.
let mounted: { root: Root; container: HTMLElement } | null = null;

function mount(): number {
  const container = document.body.appendChild(document.createElement("div"));
  const root = createRoot(container);
  mounted = { root, container };
  const started = performance.now();
  flushSync(() => root.render(<Providers><PreviewScreen /></Providers>));
  return performance.now() - started;
}

function unmount() {
  if (!mounted) return;
  const { root, container } = mounted;
  flushSync(() => root.unmount());
  container.remove();
  mounted = null;
}

function button(text: string | RegExp): HTMLButtonElement {
  const found = Array.from(mounted!.container.querySelectorAll<HTMLButtonElement>("button")).find((b) =>
    typeof text === "string" ? b.textContent === text : text.test(b.textContent ?? ""),
  );
  if (!found) throw new Error(`no button ${String(text)}`);
  return found;
}

function click(text: string | RegExp): number {
  const b = button(text);
  const started = performance.now();
  flushSync(() => b.click());
  return performance.now() - started;
}

const rows = (selector: string) => mounted!.container.querySelectorAll(selector).length;

function check(what: string, ok: boolean) {
  if (!ok) throw new Error(`the step did not do what it should: ${what}`);
}

// -- the steps ----------------------------------------------------------------

const RUNS = 7;
const WARMUP = 1;
const samples = new Map<string, number[]>();

function record(name: string, ms: number, calls: number) {
  if (calls <= WARMUP) return;
  samples.set(name, [...(samples.get(name) ?? []), ms]);
}

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

const FIRST_RENDER = "time to first render";
const SORT_MATERIALS = "one sort of the materials table (by «Было»)";
const SORT_CALCS = "one sort of the calculations table (by «Стало»)";
const SHOW_MORE = "one «Показать ещё» (60 → 300 calculations)";

/** A bench that mounts the screen, times one step and unmounts. */
function step(name: string, body: () => number | null) {
  let calls = 0;
  // An async function: the bench library then calls it exactly once per
  // iteration instead of probing it with an extra call.
  return async () => {
    calls += 1;
    try {
      const first = mount();
      record(FIRST_RENDER, first, calls);
      const ms = body();
      if (ms !== null) record(name, ms, calls);
    } finally {
      unmount();
    }
  };
}

const options = { iterations: RUNS, warmupIterations: WARMUP, time: 0, warmupTime: 0 };

function layLikeAWindow() {
  const style = document.head.appendChild(document.createElement("style"));
  style.textContent = ".overflow-auto { overflow-y: auto; }";
  Object.defineProperty(HTMLElement.prototype, "clientHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains("overflow-auto") ? 700 : 0;
    },
  });
  Object.defineProperty(HTMLElement.prototype, "offsetHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.hasAttribute("data-index") ? 37 : 0;
    },
  });
}

beforeAll(() => {
  // The shared test setup marks the page as an act() environment; these
  // commits are synchronous and need none.
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
  layLikeAWindow();
});

afterAll(() => {
  const build = process.env.NODE_ENV === "production" ? "production" : "development";
  const lines = [FIRST_RENDER, SORT_MATERIALS, SORT_CALCS, SHOW_MORE].map((name) => {
    const xs = samples.get(name) ?? [];
    return `${name}: ${xs.length ? median(xs).toFixed(1) : "—"} ms (median of ${xs.length})`;
  });
  console.log([`${FIGURES_HEADING} preview of 5,000 materials and 10,000 calculations, React ${build} build in jsdom`, ...lines].join("\n"));
});

describe("preview of 5,000 materials and 10,000 calculations", () => {
  bench(
    "first render (mount and unmount)",
    step(FIRST_RENDER, () => {
      const table = mounted!.container.querySelector("table");
      check("all 4,000 significant materials announced", table?.getAttribute("aria-rowcount") === "4001");
      const drawn = rows("tbody tr[aria-rowindex]");
      check("one window of them drawn", drawn > 10 && drawn < 100);
      return null;
    }),
    options,
  );

  bench(
    "sort the materials by «Было» (mount, sort, unmount)",
    step(SORT_MATERIALS, () => {
      const ms = click("Было");
      check("materials sorted", button("Было").closest("th")?.getAttribute("aria-sort") === "descending");
      return ms;
    }),
    options,
  );

  bench(
    "sort the calculations by «Стало» (mount, sort, unmount)",
    step(SORT_CALCS, () => {
      click(/^Наборы и техкарты/);
      const ms = click("Стало");
      check("calculations sorted", button("Стало").closest("th")?.getAttribute("aria-sort") === "descending");
      return ms;
    }),
    options,
  );

  bench(
    "«Показать ещё» (mount, page, unmount)",
    step(SHOW_MORE, () => {
      click(/^Наборы и техкарты/);
      const announced = () => mounted!.container.querySelectorAll("table")[0]?.getAttribute("aria-rowcount");
      check("60 rows first", announced() === "61");
      const ms = click(/^Показать ещё/);
      check("300 rows after", announced() === "301");
      const drawn = rows("button[aria-expanded]");
      check("one window of them drawn", drawn > 10 && drawn < 100);
      return ms;
    }),
    options,
  );

  bench("the sort alone: 10,000 totals, exactly", () => {
    sortRows(analysis.preview.calculations, { kind: "decimal", key: (c) => c.new_total }, "desc");
  });
  bench("the sort alone: 10,000 names, collated", () => {
    sortRows(analysis.preview.calculations, { kind: "text", key: (c) => c.name }, "asc");
  });
});
