import { act, fireEvent, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BIG_PRICE, analysisSettled, analysisWithQuestions, engineError } from "../test/engineFixtures";
import { SIGNED_OUT, flush, scriptStartup, type Startup } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";
import { renderRunArea } from "../test/runArea";
import { ScriptedEngine } from "../test/scriptedEngine";

const fake = setUpPageBridge();
let engine: ScriptedEngine;
beforeEach(() => {
  engine = new ScriptedEngine(fake);
  engine.on("session.create", { session_id: "s-1" }).on("session.close", null);
});

type Raw = Record<string, unknown>;

function calcs(n: number, patch: (i: number) => Raw = () => ({})): Raw[] {
  return Array.from({ length: n }, (_, i) => ({
    id: `calc-${i}`,
    kind: i % 3 === 0 ? "set" : "techcard",
    name: `Расчёт ${i}`,
    file: "Техкарты 2026.xlsx",
    sheet: "Стоматология",
    old_total: "100.00",
    new_total: String(100 + i),
    change_pct: String(i),
    used_in: 0,
    changed_components: 1,
    estimated: false,
    ...patch(i),
  }));
}

function materials(n: number, patch: (i: number) => Raw = () => ({})): Raw[] {
  return Array.from({ length: n }, (_, i) => ({
    id: `mat-${i}`,
    name: `Материал ${i}`,
    unit: "уп",
    old_price: String(1000 - i),
    new_price: String(1100 - i),
    change_pct: "10",
    per_unit: null,
    used_in: 1,
    significant: true,
    ...patch(i),
  }));
}

const ROW = 37;

/**
 * The layout a window gives the page, as far as a windowed table reads it:
 * the step's body scrolls and is `height` px high, a drawn row is ROW px high.
 * Returns the scroll position's setter, which scrolls the body as a user
 * would, and undoes it all after the test.
 */
function withLayout(height: number) {
  const style = document.head.appendChild(document.createElement("style"));
  style.textContent = ".overflow-auto { overflow-y: auto; }";
  const tops = new WeakMap<Element, number>();
  const scrolls = (el: Element) => el.classList.contains("overflow-auto");
  const spies = [
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
      return scrolls(this) ? height : 0;
    }),
    vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.hasAttribute("data-index") ? ROW : 0;
    }),
    vi.spyOn(Element.prototype, "scrollTop", "get").mockImplementation(function (this: Element) {
      return tops.get(this) ?? 0;
    }),
  ];
  cleanups.push(() => {
    style.remove();
    for (const spy of spies) spy.mockRestore();
  });
  return (top: number, table: () => HTMLElement = materialTable) => {
    // The step's area, the innermost box that scrolls around the table.
    const box = [...document.querySelectorAll(".overflow-auto")].filter((b) => b.contains(table())).at(-1)!;
    tops.set(box, top);
    act(() => {
      box.dispatchEvent(new Event("scroll"));
    });
  };
}
const cleanups: Array<() => void> = [];
afterEach(() => cleanups.splice(0).forEach((undo) => undo()));

const materialTable = () => screen.getByRole("table", { name: /^Изменение закупочных цен/ });
const rowCount = () => Number(materialTable().getAttribute("aria-rowcount"));
const drawnMaterials = () =>
  within(materialTable())
    .getAllByRole("row")
    .filter((r) => r.closest("tbody"))
    .map((r) => [Number(r.getAttribute("aria-rowindex")), r.querySelector("td")?.firstChild?.textContent?.trim()] as const);

function analysisWith(preview: Raw, extra: Raw = {}): Raw {
  const a = analysisSettled();
  return { ...a, preview: { ...a.preview, ...preview }, ...extra };
}

async function atPreview(result: Raw = analysisSettled(), startup: Startup = {}) {
  scriptStartup(fake, startup);
  const run = await renderRunArea();
  await act(() => run().startRun());
  engine.on("analysis.run", result);
  await act(() => run().runAnalysis());
  return run;
}

const calcTab = () => screen.getByRole("tab", { name: /Наборы и техкарты/ });
const bodyRows = () => screen.getAllByRole("row").filter((r) => r.closest("tbody") && r.querySelector("[aria-expanded]"));
// «Показать ещё» by its text, without a role query over every row.
const moreButton = () =>
  Array.from(document.querySelectorAll("button")).find((b) => /^Показать ещё/.test(b.textContent ?? "")) ?? null;
const rowNames = () => bodyRows().map((r) => r.querySelector(".font-medium")?.textContent);

describe("PreviewScreen", () => {
  it("sums up the run and shows exact prices", async () => {
    await atPreview();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Предпросмотр изменений");
    expect(screen.getByRole("status").textContent).toBe("Проверка не понадобилась: все позиции сопоставлены автоматически или по сохранённым ответам.");
    const strip = screen.getByRole("region", { name: "Итоги предпросмотра" });
    expect(strip.textContent).toContain("Будет пересчитано наборов5");
    const row = screen.getByRole("row", { name: /Лидокаин/ });
    expect(row.textContent).toContain("12 345 678 901 234 567,89 ₽".replace(/ /g, "\u00a0"));
    expect(BIG_PRICE).toBe("12345678901234567.89");
    expect(screen.getByText("312 ячеек изменятся — каждая будет перечислена в отчёте.")).toBeTruthy();
    expect(screen.getByText("Куда сохранить")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Сформировать файлы" })).toBeTruthy();
  });

  it("blocks the generation while questions are open and leads back to the review", async () => {
    const run = await atPreview(analysisWithQuestions());
    act(() => run().goto("preview"));
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toContain("Осталось подтвердить: 7");
    expect((screen.getByRole("button", { name: "Сформировать файлы" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(alert).getByRole("button", { name: "Вернуться к проверке" }));
    expect(run().state.step).toBe("review");
  });

  it("signed out, offers the sign-in instead of the generation", async () => {
    await atPreview(analysisSettled(), { auth: SIGNED_OUT, settings: { skip_auth: true } });
    expect(screen.getByText("Формирование файлов доступно после входа.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Войти, чтобы сформировать файлы" })).toBeTruthy();
  });

  it.each<[number, number[]]>([
    [130, [60, 130]],
    [400, [60, 300, 400]],
  ])("pages %d calculations", async (n, steps) => {
    await atPreview(analysisWith({ calculations: calcs(n) }));
    fireEvent.click(calcTab());
    // Plain queries of the table and its buttons: a role query computes every
    // row's accessible name, which over hundreds of rows in jsdom is what
    // made this test slow.
    const rows = () => Array.from(document.querySelectorAll("tbody tr")).filter((r) => r.querySelector("[aria-expanded]"));
    for (let i = 0; i < steps.length; i++) {
      expect(rows()).toHaveLength(steps[i]);
      const more = moreButton();
      if (i === steps.length - 1) {
        expect(more).toBeNull();
        expect(screen.queryByText(/^Показано/)).toBeNull();
      } else {
        expect(screen.getByText(new RegExp(`^Показано ${steps[i]} из ${n}`))).toBeTruthy();
        expect(more?.textContent).toBe(`Показать ещё ${Math.min(240, n - steps[i])}`);
        fireEvent.click(more!);
      }
    }
  });

  // The button stays while there is more to show, and keeps the focus; the
  // last page takes it away, and the focus goes to the first row it showed,
  // not to the page's body.
  it.each<[number, string[]]>([
    [130, ["Расшифровка «Расчёт 69»"]],
    [400, ["Показать ещё 100", "Расшифровка «Расчёт 99»"]],
  ])("with %d calculations, leaves the focus on «Показать ещё» until its last page, then on the first row it showed", async (n, focus) => {
    const user = userEvent.setup();
    await atPreview(analysisWith({ calculations: calcs(n) }));
    await user.click(calcTab());
    const focused = () => {
      const el = document.activeElement;
      return !el || el === document.body ? "the page's body" : (el.getAttribute("aria-label") ?? el.textContent);
    };
    for (const expected of focus) {
      const more = moreButton();
      expect(more).not.toBeNull();
      await user.click(more!);
      expect(focused()).toBe(expected);
    }
    // The focus where a keyboard user left it: Tab goes on from that row.
    await user.tab();
    expect(document.activeElement?.closest("tr")?.getAttribute("aria-rowindex")).not.toBe(null);
  });

  // A long preview's first screen is the materials with the counts and the
  // price impact; its calculations are read after that screen has painted,
  // their tab telling their count at once and, chosen meanwhile, that they
  // are being read.
  it("of a long preview, shows the calculations' count and price impact at once and their rows once read", async () => {
    await atPreview(analysisWith({ calculations: calcs(2100) }));
    expect(calcTab().textContent).toBe("Наборы и техкарты 2\u00a0100");
    expect(screen.getByRole("region", { name: "Как изменится стоимость техкарт" }).textContent).toContain("из 1\u00a0400.");
    fireEvent.click(calcTab());
    expect(screen.queryByRole("table", { name: /^Пересчитанные наборы/ })).toBeNull();
    expect(within(screen.getByRole("tabpanel")).getByRole("status").textContent?.trim()).toBe("Читаем наборы и техкарты…");
    const table = await screen.findByRole("table", { name: /^Пересчитанные наборы/ }, { timeout: 20_000 });
    expect(table.getAttribute("aria-rowcount")).toBe("61");
    expect(rowNames()[0]).toBe("Расчёт 2099");
    expect(screen.getByText(/^Показано 60 из 2 100/)).toBeTruthy();
  });

  it("comes back to 60 rows sorted by the change, all collapsed, after another tab", async () => {
    engine.on("preview.calculation", { name: "Расчёт 1", lines: [], totals: [], estimated: false });
    await atPreview(analysisWith({ calculations: calcs(130) }));
    fireEvent.click(calcTab());
    expect(rowNames().slice(0, 2)).toEqual(["Расчёт 129", "Расчёт 128"]);
    fireEvent.click(screen.getByRole("button", { name: "Показать ещё 70" }));
    fireEvent.click(screen.getByRole("button", { name: "Было" }));
    fireEvent.click(bodyRows()[0].querySelector("[aria-expanded]")!);
    fireEvent.click(screen.getByRole("tab", { name: /Материалы/ }));
    fireEvent.click(calcTab());
    expect(bodyRows()).toHaveLength(60);
    expect(rowNames().slice(0, 2)).toEqual(["Расчёт 129", "Расчёт 128"]);
    expect(bodyRows().every((r) => r.querySelector("[aria-expanded]")?.getAttribute("aria-expanded") === "false")).toBe(true);
  });

  it("sorts a column whose values are missing with those rows last, in both directions", async () => {
    const rows = calcs(4, (i) => ({ kind: "techcard", old_total: [null, "5", "нет", "7"][i] }));
    await atPreview(analysisWith({ calculations: rows }));
    fireEvent.click(calcTab());
    const was = screen.getByRole("button", { name: "Было" });
    fireEvent.click(was);
    expect(was.closest("th")?.getAttribute("aria-sort")).toBe("descending");
    expect(rowNames()).toEqual(["Расчёт 3", "Расчёт 1", "Расчёт 0", "Расчёт 2"]);
    fireEvent.click(was);
    expect(was.closest("th")?.getAttribute("aria-sort")).toBe("ascending");
    expect(rowNames()).toEqual(["Расчёт 1", "Расчёт 3", "Расчёт 0", "Расчёт 2"]);
  });

  it("loads a breakdown once, keeps it while the table is shown, and tries again after a failure", async () => {
    await atPreview(analysisWith({ calculations: calcs(2, () => ({ kind: "techcard" })) }));
    fireEvent.click(calcTab());
    engine.hold("preview.calculation");
    const toggle = () => screen.getByRole("button", { name: "Расшифровка «Расчёт 1»" });
    fireEvent.click(toggle());
    expect(screen.getByText("Загружаем расшифровку…").closest("[role=status]")).not.toBeNull();
    const call = engine.take("preview.calculation");
    expect(call.params).toEqual({ session_id: "s-1", calc_id: "calc-1" });
    await act(async () =>
      call.resolve({
        name: "Расчёт 1",
        lines: [{ row: 14, name: "Лидокаин 2% 2 мл", explanation: "0,5 амп", qty: "0.5", unit: "амп", old_price: "31.24", new_price: "37.50", old_sum: "15.62", new_sum: "18.75", changed: true, source: { kind: "material", name: "Лидокаин 2% 2 мл", old_price: "312.40", new_price: "375.00", factor_text: "1 уп = 10 амп" } }],
        totals: [{ cell: "F12", label: "Итого", formula: true, old: "100.00", new: "101.00" }],
        estimated: false,
      }),
    );
    const detail = screen.getByRole("table", { name: "Расшифровка «Расчёт 1»" });
    expect(detail.textContent).toContain("Из выгрузки 1С: «Лидокаин 2% 2 мл»");
    expect(detail.textContent).toContain("1 уп = 10 амп");
    expect(within(detail).getByText("формула")).toBeTruthy();
    fireEvent.click(toggle());
    fireEvent.click(toggle());
    expect(screen.getByRole("table", { name: "Расшифровка «Расчёт 1»" })).toBeTruthy();
    expect(engine.callsOf("preview.calculation")).toHaveLength(1);

    engine.fail("preview.calculation", engineError("CALC_NOT_FOUND", "Расчёт не найден."));
    const other = screen.getByRole("button", { name: "Расшифровка «Расчёт 0»" });
    fireEvent.click(other);
    await flush();
    expect(screen.getByText("Расчёт не найден.")).toBeTruthy();
    fireEvent.click(other);
    engine.on("preview.calculation", { name: "Расчёт 0", lines: [], totals: [], estimated: true });
    fireEvent.click(other);
    await flush();
    expect(screen.getByText(/Формулу итога программа вычислить не смогла/)).toBeTruthy();
    expect(engine.callsOf("preview.calculation")).toHaveLength(3);
  });

  it("draws the calculations a window at a time, with an expanded row's breakdown among them", async () => {
    const scrollTo = withLayout(600);
    await atPreview(analysisWith({ calculations: calcs(400) }));
    fireEvent.click(calcTab());
    fireEvent.click(screen.getByRole("button", { name: "Показать ещё 240" }));
    const table = () => screen.getByRole("table", { name: /^Пересчитанные наборы/ });
    // The header row and the 300 of the page limit, of which one window is drawn.
    expect(table().getAttribute("aria-rowcount")).toBe("301");
    expect(bodyRows().length).toBeGreaterThan(600 / ROW);
    expect(bodyRows().length).toBeLessThan(100);
    expect(rowNames()[0]).toBe("Расчёт 399");

    engine.hold("preview.calculation");
    fireEvent.click(screen.getByRole("button", { name: "Расшифровка «Расчёт 399»" }));
    expect(table().getAttribute("aria-rowcount")).toBe("302");
    const detail = table().querySelector("#calc-detail-calc-399") as HTMLElement;
    expect(detail.getAttribute("aria-rowindex")).toBe("3");
    expect(within(detail).getByText("Загружаем расшифровку…")).toBeTruthy();

    // To the end of the page limit: the 300th calculation is the last row drawn.
    // Rows not drawn yet count at their estimated height: past the end is the end.
    scrollTo(400 * 60, table);
    const drawn = within(table())
      .getAllByRole("row")
      .filter((r) => r.closest("tbody") && r.hasAttribute("aria-rowindex"));
    expect(drawn.at(-1)!.getAttribute("aria-rowindex")).toBe("302");
    expect(rowNames().at(-1)).toBe("Расчёт 100");
    expect(drawn.length).toBeLessThan(100);
    await act(async () => engine.take("preview.calculation").resolve({ name: "Расчёт 399", lines: [], totals: [], estimated: false }));
  });

  describe("a long calculations table drawn a window at a time", () => {
    const table = () => screen.getByRole("table", { name: /^Пересчитанные наборы/ });
    const toggleOf = (name: string) => screen.queryByRole("button", { name: `Расшифровка «${name}»` });
    /** The preview of 400 calculations, the first 300 of them listed, in a step 600 px high. */
    async function threeHundred() {
      const scrollTo = withLayout(600);
      await atPreview(analysisWith({ calculations: calcs(400) }));
      fireEvent.click(calcTab());
      fireEvent.click(screen.getByRole("button", { name: "Показать ещё 240" }));
      return (top: number) => scrollTo(top, table);
    }

    it("keeps the focused row drawn, with its breakdown, wherever the step scrolls", async () => {
      const scrollTo = await threeHundred();
      const user = userEvent.setup();
      engine.on("preview.calculation", { name: "Расчёт 398", lines: [], totals: [], estimated: true });
      const toggle = toggleOf("Расчёт 398")!;
      await user.click(toggle);
      expect(document.activeElement).toBe(toggle);
      expect(toggle.getAttribute("aria-expanded")).toBe("true");
      for (const top of [2 * 600, 300 * 60]) {
        scrollTo(top);
        // Far from its place, the row and its breakdown are still there, the focus on it.
        expect(document.activeElement).toBe(toggle);
        expect(toggle.isConnected).toBe(true);
        expect(within(table().querySelector("#calc-detail-calc-398") as HTMLElement).getByText(/Формулу итога программа вычислить не смогла/)).toBeTruthy();
        expect(bodyRows().length).toBeLessThan(100);
      }
      expect(rowNames().at(-1)).toBe("Расчёт 100");
      // Once the focus has gone, the row is drawn only in view again.
      await user.click(screen.getByRole("heading", { level: 1 }));
      scrollTo(300 * 60 + 1);
      expect(toggleOf("Расчёт 398")).toBeNull();
      scrollTo(0);
      expect(toggleOf("Расчёт 398")!.getAttribute("aria-expanded")).toBe("true");
    });

    it("asks for a breakdown once per expansion while its row leaves the window and comes back", async () => {
      const scrollTo = await threeHundred();
      engine.hold("preview.calculation");
      fireEvent.click(toggleOf("Расчёт 399")!);
      for (const top of [300 * 60, 0, 300 * 60, 0]) scrollTo(top);
      expect(toggleOf("Расчёт 399")).not.toBeNull();
      expect(engine.callsOf("preview.calculation")).toHaveLength(1);

      // It fails while its row is out of view: the failure is told when the
      // row comes back, and nothing is asked again until the user asks.
      scrollTo(300 * 60);
      await act(async () => engine.take("preview.calculation").reject(engineError("CALC_NOT_FOUND", "Расчёт не найден.")));
      scrollTo(0);
      expect(within(table().querySelector("#calc-detail-calc-399") as HTMLElement).getByText("Расчёт не найден.")).toBeTruthy();
      scrollTo(300 * 60);
      scrollTo(0);
      expect(engine.callsOf("preview.calculation")).toHaveLength(1);
      fireEvent.click(toggleOf("Расчёт 399")!);
      fireEvent.click(toggleOf("Расчёт 399")!);
      expect(engine.callsOf("preview.calculation")).toHaveLength(2);
      expect(screen.getByText("Загружаем расшифровку…")).toBeTruthy();

      // Collapsed and expanded again while it is on its way: still one request.
      fireEvent.click(toggleOf("Расчёт 399")!);
      fireEvent.click(toggleOf("Расчёт 399")!);
      expect(engine.callsOf("preview.calculation")).toHaveLength(2);
      await act(async () => engine.take("preview.calculation").resolve({ name: "Расчёт 399", lines: [], totals: [], estimated: true }));
      expect(screen.getByText(/Формулу итога программа вычислить не смогла/)).toBeTruthy();
    });
  });

  it("switches the tabs with the arrow keys and shows the materials below the threshold on request", async () => {
    const a = analysisSettled();
    const below = { ...a.preview.materials[0], id: "mat-2", name: "Вата", significant: false };
    await atPreview(analysisWith({ materials: [...a.preview.materials, below] }));
    const materials = screen.getByRole("tab", { name: "Материалы 1" });
    expect(materials.getAttribute("tabindex")).toBe("0");
    expect(calcTab().getAttribute("tabindex")).toBe("-1");
    expect(screen.queryByRole("row", { name: /Вата/ })).toBeNull();
    expect(rowCount()).toBe(2);
    fireEvent.click(screen.getByRole("button", { name: /^Показать изменения ниже порога 5,0\s%\s— 1$/ }));
    expect(screen.getByRole("row", { name: /Вата/ }).className).toContain("text-muted");
    expect(rowCount()).toBe(3);
    fireEvent.click(screen.getByRole("button", { name: "Скрыть изменения ниже порога" }));
    fireEvent.keyDown(materials, { key: "ArrowRight" });
    expect(calcTab().getAttribute("aria-selected")).toBe("true");
    expect(document.activeElement).toBe(calcTab());
  });

  it("draws a long materials table a window at a time and reaches every row by scrolling", async () => {
    const scrollTo = withLayout(600);
    // Names in reverse order of the old prices; every tenth material below the threshold.
    const rows = materials(1000, (i) => ({ name: `Материал ${1000 - i}`, significant: i % 10 !== 9 }));
    await atPreview(analysisWith({ materials: rows }));
    expect(screen.getByRole("tab", { name: "Материалы 900" })).toBeTruthy();
    // The header row and the 900 significant materials, of which one window is drawn.
    expect(rowCount()).toBe(901);
    let drawn = drawnMaterials();
    expect(drawn[0]).toEqual([2, "Материал 1000"]);
    expect(drawn.length).toBeGreaterThan(600 / ROW);
    expect(drawn.length).toBeLessThan(100);
    expect(drawn.map(([index]) => index)).toEqual(drawn.map((_, k) => k + 2));

    // To the end: the last material is there, after a spacer as high as the rows above.
    scrollTo(900 * ROW);
    drawn = drawnMaterials();
    expect(drawn.at(-1)).toEqual([901, "Материал 2"]);
    expect(drawn.length).toBeLessThan(100);
    const spacer = materialTable().querySelector("tbody tr[aria-hidden]") as HTMLElement;
    expect(parseFloat(spacer.style.height)).toBe((drawn[0][0] - 2) * ROW);

    // A sort reorders the whole list, not the window: the cheapest old price
    // first, wherever it was.
    scrollTo(0);
    fireEvent.click(screen.getByRole("button", { name: "Было" }));
    fireEvent.click(screen.getByRole("button", { name: "Было" }));
    expect(screen.getByRole("columnheader", { name: /Было/ }).getAttribute("aria-sort")).toBe("ascending");
    expect(drawnMaterials().slice(0, 2)).toEqual([
      [2, "Материал 2"],
      [3, "Материал 3"],
    ]);

    // The materials below the threshold join the list, muted; sorted by the
    // old price falling, the last of them is the cheapest.
    fireEvent.click(screen.getByRole("button", { name: /^Показать изменения ниже порога/ }));
    expect(rowCount()).toBe(1001);
    fireEvent.click(screen.getByRole("button", { name: "Было" }));
    scrollTo(1000 * ROW);
    expect(drawnMaterials().at(-1)).toEqual([1001, "Материал 1"]);
    expect(within(materialTable()).getAllByRole("row").at(-1)!.className).toContain("text-muted");
  });

  it("draws the rows beyond the view a few at first and the rest a frame later", async () => {
    withLayout(600);
    await atPreview(analysisWith({ materials: materials(1000) }));
    // The rows drawn, each time their number changes, over the frames after the first paint.
    const seen = [drawnMaterials().length];
    for (let frame = 0; frame < 12; frame++) {
      await act(() => new Promise<void>((done) => requestAnimationFrame(() => setTimeout(done, 0))));
      const n = drawnMaterials().length;
      if (n !== seen.at(-1)) seen.push(n);
    }
    const inView = Math.ceil(600 / ROW);
    expect(seen).toEqual([inView, inView + 4, inView + 12]);
  });

  it("lets the user change the output folder", async () => {
    const run = await atPreview();
    fake.on("pick_folder", "/home/anna/Пересчёты");
    fireEvent.click(screen.getByRole("button", { name: "Изменить папку" }));
    await flush();
    expect(screen.getByText("/home/anna/Пересчёты")).toBeTruthy();
    expect(run().outputDir).toBe("/home/anna/Пересчёты");
  });
});
