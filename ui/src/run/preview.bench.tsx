// The preview of a large run: 5,000 materials and 10,000 calculations. Prints
// the time to the first render, one sort of each table and one «Показать ещё».
import { cleanup, fireEvent, render } from "@testing-library/react";
import type { ReactNode } from "react";
import { bench, describe } from "vitest";
import { AppContext, type AppContextValue } from "../app/context";
import { SETTINGS, SIGNED_IN, INFO } from "../test/harness";
import { RunContext, type RunContextValue } from "./context";
import { PreviewScreen } from "./PreviewScreen";
import { sortRows } from "./previewLogic";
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
  state: { ...initialRunState(5), step: "preview", session_id: "s-1", analysis },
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

const show = () => render(<PreviewScreen />, { wrapper: Providers });

describe("preview of 5,000 materials and 10,000 calculations", () => {
  bench(
    "first render",
    () => {
      show();
      cleanup();
    },
    { iterations: 3, warmupIterations: 1 },
  );

  // Each step renders the preview first; the step's own time is measured
  // apart and printed.
  const button = (text: string | RegExp) =>
    Array.from(document.querySelectorAll<HTMLButtonElement>("button")).find((b) =>
      typeof text === "string" ? b.textContent === text : text.test(b.textContent ?? ""),
    )!;
  const step = (name: string, prepare: () => void, act: () => void) => () => {
    show();
    prepare();
    const started = performance.now();
    act();
    console.log(`${name}: ${(performance.now() - started).toFixed(1)} ms`);
    cleanup();
  };
  const options = { iterations: 3, warmupIterations: 1 };
  bench("sort the materials by «Было» (with the render)", step("sort the materials by «Было»", noop, () => fireEvent.click(button("Было"))), options);
  bench(
    "sort the calculations by «Стало» (with the render)",
    step("sort the calculations by «Стало»", () => fireEvent.click(button(/^Наборы и техкарты/)), () => fireEvent.click(button("Стало"))),
    options,
  );
  bench(
    "«Показать ещё» (with the render)",
    step("«Показать ещё»", () => fireEvent.click(button(/^Наборы и техкарты/)), () => fireEvent.click(button(/^Показать ещё/))),
    options,
  );

  bench("the sort alone: 10,000 totals, exactly", () => {
    sortRows(analysis.preview.calculations, { kind: "decimal", key: (c) => c.new_total }, "desc");
  });
  bench("the sort alone: 10,000 names, collated", () => {
    sortRows(analysis.preview.calculations, { kind: "text", key: (c) => c.name }, "asc");
  });
});
