// The working and failed states of the run's steps as the user sees them,
// and the reason beside each button that cannot be pressed.
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { AppProvider } from "../app/AppProvider";
import { AppShell } from "../app/AppShell";
import { ToastStack } from "../app/ToastStack";
import {
  PRICES_PATH,
  SETS_PATH,
  TECHCARDS_PATH,
  analysisSettled,
  analysisWithQuestions,
  engineError,
  generationReply,
  pricesInspection,
  setsInspection,
  techcardsInspection,
} from "../test/engineFixtures";
import { flush, scriptStartup, type Startup } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";
import { renderRunArea, renderShellWithRun } from "../test/runArea";
import { ScriptedEngine } from "../test/scriptedEngine";
import { RunProvider } from "./context";

const fake = setUpPageBridge();
let engine: ScriptedEngine;
beforeEach(() => {
  engine = new ScriptedEngine(fake);
  engine.on("session.create", { session_id: "s-1" }).on("session.close", null).on("files.remove", null);
});

type Raw = Record<string, unknown>;
const PRICES = { path: PRICES_PATH, name: "Изменение цен март.xlsx" };
const TECHCARDS = { path: TECHCARDS_PATH, name: "Техкарты 2026.xlsx" };
const SETS = { path: SETS_PATH, name: "Наборы.xlsx" };
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const footerNote = () => document.querySelector("footer p[aria-live]")?.textContent;

async function started(startup: Startup = {}) {
  scriptStartup(fake, startup);
  const run = await renderRunArea();
  await act(() => run().startRun());
  return run;
}

function inspectByRole() {
  engine.on("files.inspect", (p: Raw) => (p.role === "prices" ? pricesInspection("f-p") : p.role === "sets" ? setsInspection("f-s") : techcardsInspection("f-t")));
}

describe("files step", () => {
  it("shows a file waiting its turn, then the one being read with the engine's words", async () => {
    const run = await started();
    engine.hold("files.inspect");
    act(() => {
      void run().addFiles("prices", [PRICES]);
      void run().addFiles("sets", [SETS]);
    });
    await flush();
    const line = (zone: RegExp) => within(screen.getByRole("region", { name: zone })).getByRole("listitem");
    expect(line(/^Выгрузка из 1С/).textContent).toContain("Читаем файл…");
    expect(line(/^Наборы/).textContent).toContain("Ожидает очереди…");
    const first = engine.take("files.inspect");
    act(() => fake.emit("engine://progress", { id: first.request_id, stage: "read", message: "Читаем лист «TDSheet»", current: 1, total: 3 }));
    expect(line(/^Выгрузка из 1С/).textContent).toContain("Читаем лист «TDSheet»…");
    expect(button("Проверить структуру").disabled).toBe(true);
    expect(footerNote()).toBe("Дождитесь, пока программа прочитает все файлы.");
    await act(async () => first.resolve(pricesInspection("f-p")));
    await flush();
    expect(line(/^Наборы/).textContent).toContain("Читаем файл…");
  });

  it("holds the zone's button busy while its dialog is open; a cancel adds nothing, a failure is a toast", async () => {
    scriptStartup(fake);
    const run = await renderRunArea(<ToastStack />);
    await act(() => run().startRun());
    const choose = () => within(screen.getByRole("region", { name: /^Выгрузка из 1С/ })).getByRole("button", { name: "Выбрать файл" });
    fake.hold("pick_files");
    fireEvent.click(choose());
    await flush();
    expect(choose().getAttribute("aria-busy")).toBe("true");
    await act(async () => fake.takePending("pick_files").resolve([]));
    expect(choose().hasAttribute("aria-busy")).toBe(false);
    expect(run().state.files).toEqual([]);
    fake.reject("pick_files", { kind: "internal", code: "DIALOG_FAILED", message: "Не удалось открыть окно выбора файлов." });
    fireEvent.click(choose());
    await flush();
    expect(screen.getByText("Не удалось открыть окно выбора файлов.").closest('[role="status"][aria-live="polite"]')).not.toBeNull();
    expect(run().state.files).toEqual([]);
  });
});

describe("structure step", () => {
  it("a file still being read shows its progress; a refused change keeps the reading and names the refusal", async () => {
    const run = await started();
    inspectByRole();
    await act(() => run().addFiles("prices", [PRICES]));
    await act(() => run().addFiles("techcards", [TECHCARDS]));
    act(() => run().goto("inspect"));
    engine.fail("files.set_mapping", engineError("MAPPING_REJECTED", "В колонке E нет чисел."));
    const prices = screen.getByRole("region", { name: "Изменение цен март.xlsx" });
    fireEvent.click(within(prices).getByRole("button", { name: "Подробнее" }));
    fireEvent.change(within(prices).getByRole("combobox", { name: /Новая цена/ }), { target: { value: "5" } });
    await flush();
    expect(within(prices).getByRole("alert").textContent).toContain("В колонке E нет чисел.");
    expect((within(prices).getByRole("combobox", { name: /Новая цена/ }) as HTMLSelectElement).value).toBe("4");
    expect(button("Запустить анализ").disabled).toBe(false);

    engine.hold("files.inspect");
    act(() => {
      void run().addFiles("sets", [SETS]);
    });
    act(() => run().goto("inspect"));
    await flush();
    expect(screen.getByText("Наборы.xlsx: Читаем файл…")).toBeTruthy();
    expect(button("Запустить анализ").disabled).toBe(true);
    expect(footerNote()).toBe("Применяем изменения…");
  });
});

describe("review step", () => {
  it("while the answers are applied: the submit spins, nothing else can be sent and the way back waits", async () => {
    const run = await started();
    engine.on("analysis.run", { ...analysisWithQuestions(), review_items: [], unit_questions: [], issues: [], errors: [] });
    await act(() => run().runAnalysis());
    for (const b of screen.getAllByRole("button", { name: "Верно" })) fireEvent.click(b);
    engine.hold("review.resolve");
    fireEvent.click(button("Применить и продолжить"));
    await flush();
    expect(button("Применить и продолжить").getAttribute("aria-busy")).toBe("true");
    expect(button("Применить и продолжить").disabled).toBe(true);
    expect(button("Назад к структуре").disabled).toBe(true);
    fireEvent.click(button("Применить и продолжить"));
    expect(engine.callsOf("review.resolve")).toHaveLength(1);
    await act(async () => engine.take("review.resolve").resolve(analysisSettled()));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Предпросмотр изменений");
  });
});

describe("preview step", () => {
  it("says so when no price changed enough and no calculation changes", async () => {
    const run = await started();
    const a = analysisSettled();
    engine.on("analysis.run", { ...a, preview: { ...a.preview, materials: [], calculations: [] } });
    await act(() => run().runAnalysis());
    expect(screen.getByText("Существенных изменений цен не найдено — файлы останутся прежними.")).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: /^Наборы и техкарты/ }));
    expect(screen.getByText("Ни один набор или техкарта не изменится.")).toBeTruthy();
  });

  /** The whole shell, where the banners give the reasons the preview itself does not repeat. */
  async function shellAtPreview(startup: Startup = {}) {
    scriptStartup(fake, startup);
    const run = await renderShellWithRun();
    engine.on("analysis.run", analysisSettled());
    await act(() => run().startRun());
    await act(() => run().runAnalysis());
    return run;
  }

  it.each<[string, () => void, RegExp]>([
    ["offline", () => fake.emit("net://status", { online: false }), /Недоступны подсказки ИИ, синхронизация памяти и формирование итоговых файлов\./],
    ["the session lost", () => fake.emit("engine://status", { state: "restarting", engine_version: null, message: "Модуль обработки перезапускается…" }), /Модуль обработки перезапустился, и текущий сеанс потерян\./],
  ])("holds the generation %s and says why", async (_n, cause, reason) => {
    await shellAtPreview();
    expect(button("Сформировать файлы").disabled).toBe(false);
    act(cause);
    expect(button("Сформировать файлы").disabled).toBe(true);
    expect(screen.getByText(reason)).toBeTruthy();
  });
});

describe("result step", () => {
  it("the history, read again after the generation, lists the new run first", async () => {
    const entry = (id: string, at: string, dir: string) => ({
      id,
      created_at: at,
      output_dir: dir,
      report_path: `${dir}/Отчёт.xlsx`,
      threshold_pct: 5,
      stats: { materials_total: 410, materials_changed: 37, sets_recalculated: 5, techcards_affected: 41, cells_changed: 312, review_required: 0, unit_questions: 0 },
      files: [],
    });
    const old = entry("h-0", "2026-12-01T09:00:00Z", "/home/anna/Documents/Тальмира/Пересчёт 01.12.2026");
    scriptStartup(fake);
    fake.on("history_list", [old]);
    const run = await renderShellWithRun();
    engine.on("analysis.run", analysisSettled());
    await act(() => run().startRun());
    await act(() => run().runAnalysis());
    fake.on("generate_outputs", generationReply()).on("history_list", [entry("h-1", "2026-12-15T12:00:00Z", "/home/anna/Documents/Тальмира/Пересчёт 15.12.2026"), old]);
    await act(() => run().generate());
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "История" }));
    const rows = within(screen.getByRole("table", { name: "Завершённые пересчёты" })).getAllByRole("row").slice(1);
    expect(rows.map((r) => within(r).getAllByRole("cell")[0].textContent)).toEqual([
      "15.12.2026, 15:00/home/anna/Documents/Тальмира/Пересчёт 15.12.2026",
      "01.12.2026, 12:00/home/anna/Documents/Тальмира/Пересчёт 01.12.2026",
    ]);
  });
});

describe("home step", () => {
  it("holds the start while the engine has failed and says why", async () => {
    scriptStartup(fake, { info: { engine: { state: "failed", engine_version: null, message: "Не удалось запустить модуль обработки. Переустановите программу." } } });
    render(
      <AppProvider>
        <RunProvider>
          <AppShell />
        </RunProvider>
      </AppProvider>,
    );
    await flush();
    expect(button("Начать пересчёт").disabled).toBe(true);
    expect(screen.getByText(/Не удалось запустить модуль обработки\. Переустановите программу\./)).toBeTruthy();
  });
});
