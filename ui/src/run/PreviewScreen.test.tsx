import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { initBridge } from "../bridge";
import { BIG_PRICE, analysisSettled, analysisWithQuestions, engineError } from "../test/engineFixtures";
import { FakeBridge } from "../test/fakeBridge";
import { SIGNED_OUT, flush, scriptStartup, type Startup } from "../test/harness";
import { renderRunArea } from "../test/runArea";
import { ScriptedEngine } from "../test/scriptedEngine";

const fake = new FakeBridge().install();
let engine: ScriptedEngine;
beforeAll(() => initBridge());
beforeEach(() => {
  engine = new ScriptedEngine(fake);
  engine.on("session.create", { session_id: "s-1" }).on("session.close", null);
});
afterEach(() => fake.reset());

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
    for (let i = 0; i < steps.length; i++) {
      expect(bodyRows()).toHaveLength(steps[i]);
      const more = screen.queryByRole("button", { name: /Показать ещё/ });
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

  it("switches the tabs with the arrow keys and shows the materials below the threshold on request", async () => {
    const a = analysisSettled();
    const below = { ...a.preview.materials[0], id: "mat-2", name: "Вата", significant: false };
    await atPreview(analysisWith({ materials: [...a.preview.materials, below] }));
    const materials = screen.getByRole("tab", { name: "Материалы 1" });
    expect(materials.getAttribute("tabindex")).toBe("0");
    expect(calcTab().getAttribute("tabindex")).toBe("-1");
    expect(screen.queryByRole("row", { name: /Вата/ })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /^Показать изменения ниже порога 5,0\s%\s— 1$/ }));
    expect(screen.getByRole("row", { name: /Вата/ })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Скрыть изменения ниже порога" }));
    fireEvent.keyDown(materials, { key: "ArrowRight" });
    expect(calcTab().getAttribute("aria-selected")).toBe("true");
    expect(document.activeElement).toBe(calcTab());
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
