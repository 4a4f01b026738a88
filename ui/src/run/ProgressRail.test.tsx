import { act, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { cssVar } from "../theme/tokens";
import { ProgressRail, railLayout } from "./ProgressRail";
import type { LaneStatus } from "./state";

describe("railLayout", () => {
  it.each<[number, number, number, [number, number, number], boolean]>([
    [1000, 640, 586, [236, 353, 469], true],
    [360, 360, 306, [166, 213, 259], false],
    [120, 300, 246, [151, 183, 214], false],
    [562.5, 563, 509, [217, 314, 412], true],
    [557, 557, 503, [215, 311, 407], true],
    [556, 556, 502, [215, 311, 406], false],
  ])("a container %d px wide", (measured, width, check, nodes, allCaptions) => {
    expect(railLayout(measured)).toEqual({ width, nodes, check, checkCaption: check + 20, allCaptions });
  });
});

type Lanes = readonly [LaneStatus, LaneStatus, LaneStatus];
const laneColours = (c: HTMLElement) => [0, 1, 2].map((i) => c.querySelector(`[data-lane="${i}"]`)?.getAttribute("data-colour"));
const captions = (c: HTMLElement) => Array.from(c.querySelectorAll("svg text")).map((t) => t.textContent);

describe("ProgressRail", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("colours the lanes by their files before the structure step, by their kind after it", () => {
    const lanes: Lanes = ["empty", "ready", "error"];
    const { container, rerender } = render(<ProgressRail progress={0} lanes={lanes} busy={false} />);
    expect(laneColours(container)).toEqual([cssVar.rail, cssVar.cobalt, cssVar.danger]);
    const sets = container.querySelector('[data-lane="0"] path');
    expect(sets?.getAttribute("stroke-dasharray")).toBe("2 5");
    expect(container.querySelector('[data-lane="2"] text')?.getAttribute("fill")).toBe(cssVar.danger);
    rerender(<ProgressRail progress={1} lanes={lanes} busy={false} />);
    expect(laneColours(container)).toEqual([cssVar.rail, cssVar.cobalt, cssVar.graphite]);
    rerender(<ProgressRail progress={1} lanes={["ready", "ready", "ready"]} busy={false} />);
    expect(container.querySelector('[data-lane="0"] path')?.hasAttribute("stroke-dasharray")).toBe(false);
  });

  it("pulses a busy lane before the structure step and the current node while busy", () => {
    const { container, rerender } = render(<ProgressRail progress={0} lanes={["empty", "busy", "empty"]} busy={false} />);
    expect(container.querySelectorAll(".rail-dot-busy")).toHaveLength(1);
    rerender(<ProgressRail progress={2} lanes={["empty", "ready", "ready"]} busy={true} />);
    const states = [1, 2, 3].map((k) => container.querySelector(`[data-node="${k}"]`)?.getAttribute("data-state"));
    expect(states).toEqual(["passed", "current", "future"]);
    expect(container.querySelector('[data-node="2"] circle')?.classList.contains("rail-dot-busy")).toBe(true);
    expect([0, 1, 2, 3].map((k) => container.querySelector(`[data-segment="${k}"]`)?.getAttribute("stroke"))).toEqual([
      cssVar.cobalt,
      cssVar.cobalt,
      cssVar.rail,
      cssVar.rail,
    ]);
  });

  it("tells screen readers the step, the passed ones marked", () => {
    render(<ProgressRail progress={2} lanes={["empty", "ready", "ready"]} busy={false} />);
    const items = within(screen.getByRole("list")).getAllByRole("listitem");
    expect(items.map((i) => i.textContent)).toEqual([
      "Шаг 1 из 5: Файлы — пройден",
      "Шаг 2 из 5: Структура — пройден",
      "Шаг 3 из 5: Проверка",
      "Шаг 4 из 5: Предпросмотр",
      "Шаг 5 из 5: Готово",
    ]);
    expect(items[2].getAttribute("aria-current")).toBe("step");
  });

  it("follows its container: all captions when wide, only the current one when narrow, a width of 0 ignored", () => {
    let notify: ((entries: Array<{ contentRect: { width: number } }>) => void) | null = null;
    vi.stubGlobal(
      "ResizeObserver",
      class {
        constructor(cb: typeof notify) {
          notify = cb;
        }
        observe() {}
        disconnect() {}
      },
    );
    const { container, rerender } = render(<ProgressRail progress={1} lanes={["empty", "ready", "ready"]} busy={false} />);
    // jsdom measures 0: the rail keeps its first width.
    expect(container.querySelector("[data-rail-width]")?.getAttribute("data-rail-width")).toBe("640");
    expect(captions(container)).toEqual(["Наборы", "Выгрузка 1С", "Техкарты", "Структура", "Проверка", "Предпросмотр", "Готово"]);
    act(() => notify?.([{ contentRect: { width: 360 } }]));
    expect(container.querySelector("svg")?.getAttribute("width")).toBe("360");
    expect(captions(container).slice(3)).toEqual(["Структура"]);
    act(() => notify?.([{ contentRect: { width: 0 } }]));
    expect(container.querySelector("svg")?.getAttribute("width")).toBe("360");
    rerender(<ProgressRail progress={4} lanes={["empty", "ready", "ready"]} busy={false} />);
    expect(captions(container).slice(3)).toEqual(["Готово"]);
    expect(container.querySelector(".rail-check")?.getAttribute("data-done")).toBe("true");
  });
});
