// While the engine session is lost, no step may start engine work: every
// button that would needs the files read again first.
import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PRICES_PATH, TECHCARDS_PATH, analysisWithQuestions, engineError, pricesInspection, techcardsInspection } from "../test/engineFixtures";
import { flush, scriptStartup } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";
import { renderRunArea } from "../test/runArea";
import { ScriptedEngine } from "../test/scriptedEngine";
import type { RunContextValue } from "./context";

const fake = setUpPageBridge();
let engine: ScriptedEngine;
beforeEach(() => {
  engine = new ScriptedEngine(fake);
  engine
    .opensSessions()
    .on("files.remove", null)
    .on("files.inspect", (p: Record<string, unknown>) => (p.role === "prices" ? pricesInspection("f-p", String(p.path)) : techcardsInspection("f-t", String(p.path))));
});
afterEach(() => {
  vi.unstubAllGlobals();
});

const PRICES = { path: PRICES_PATH, name: "Изменение цен март.xlsx" };
const TECHCARDS = { path: TECHCARDS_PATH, name: "Техкарты 2026.xlsx" };
const restarting = { state: "restarting", engine_version: null, message: "Модуль обработки перезапускается…" };
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;

type Run = () => RunContextValue;

async function withFiles(): Promise<Run> {
  scriptStartup(fake);
  const run = await renderRunArea();
  await act(() => run().startRun());
  await act(() => run().addFiles("prices", [PRICES]));
  await act(() => run().addFiles("techcards", [TECHCARDS]));
  return run;
}

/** Answers every open question of the fixture, so that only the lost session holds the submit. */
function answerEverything() {
  const art = (name: string) => screen.getByRole("article", { name });
  fireEvent.click(within(art("Перчатки нитрил. р.М")).getAllByRole("radio")[0]);
  fireEvent.click(within(art("Лидокаин 2% 2 мл")).getByRole("button", { name: "Подтвердить" }));
  fireEvent.click(within(art("Бинт стерильный 5×10")).getByRole("button", { name: "Не пересчитывать этот материал" }));
  for (const name of ["Шприц 5 мл", "Хлоргексидин 0,05% 100 мл", "Маска мед."]) fireEvent.click(within(art(name)).getByRole("button", { name: "Верно" }));
  fireEvent.click(screen.getByRole("radio", { name: /Пересчитать итог/ }));
  fireEvent.click(screen.getByRole("checkbox", { name: "Продолжить без этих расчётов" }));
}

describe("a lost session", () => {
  it.each<[string, (run: Run) => Promise<void>, string[]]>([
    ["files: choosing and reading files again", async (run) => {
      engine.fail("files.inspect", engineError("FILE_UNREADABLE", "Файл повреждён."));
      await act(() => run().addFiles("sets", [{ path: "/home/anna/Наборы.xlsx", name: "Наборы.xlsx" }]));
    }, ["Заменить файл", "Выбрать файлы", "Прочитать «Наборы.xlsx» ещё раз"]],
    ["structure: the analysis and every change of a reading", async (run) => {
      act(() => run().goto("inspect"));
      fireEvent.click(within(screen.getByRole("region", { name: "Изменение цен март.xlsx" })).getByRole("button", { name: "Подробнее" }));
    }, ["Запустить анализ", "Сохранить нормализованную копию как XLSX"]],
    ["analysis: another try", async (run) => {
      engine.fail("analysis.run", engineError("ANALYSIS_FAILED", "Не удалось сопоставить файлы."));
      await act(() => run().runAnalysis());
    }, ["Повторить анализ"]],
    ["review: applying the answers", async (run) => {
      engine.on("analysis.run", analysisWithQuestions());
      await act(() => run().runAnalysis());
      answerEverything();
      expect(button("Применить и продолжить").disabled).toBe(false);
    }, ["Применить и продолжить"]],
    ["preview: the generation", async (run) => {
      engine.on("analysis.run", { ...analysisWithQuestions(), review_items: [], unit_questions: [], confirmations: [], issues: [], errors: [] });
      await act(() => run().runAnalysis());
      expect(button("Сформировать файлы").disabled).toBe(false);
    }, ["Сформировать файлы"]],
    ["generation error: another try", async (run) => {
      engine.on("analysis.run", { ...analysisWithQuestions(), review_items: [], unit_questions: [], confirmations: [], issues: [], errors: [] });
      await act(() => run().runAnalysis());
      fake.reject("generate_outputs", { kind: "network", code: "OFFLINE", message: "Нет соединения с сервером." });
      await act(() => run().generate());
      expect(button("Сформировать снова").disabled).toBe(false);
    }, ["Сформировать снова"]],
  ])("holds %s until the files are read again", async (_step, reach, buttons) => {
    const run = await withFiles();
    await reach(run);
    act(() => fake.emit("engine://status", restarting));
    expect(run().state.session_lost).toBe(true);
    expect(screen.getByText("Обработка была прервана")).toBeTruthy();
    if (run().state.step === "inspect") {
      const card = screen.getByRole("region", { name: "Изменение цен март.xlsx" });
      for (const field of [...within(card).getAllByRole("combobox"), within(card).getByRole("spinbutton", { name: "Строка заголовков" })]) {
        expect((field as HTMLInputElement).disabled, field.id).toBe(true);
      }
    }
    for (const name of buttons) {
      for (const b of screen.getAllByRole("button", { name })) expect((b as HTMLButtonElement).disabled, name).toBe(true);
    }
    // The one way on is offered on every step.
    expect(button("Прочитать файлы заново").disabled).toBe(false);
  });

  // The preview's breakdown rows ask the engine themselves; the row's own
  // condition decides whether a lost session still sends "preview.calculation".
  it("preview: a row expanded while the session is lost asks the engine for no breakdown", async () => {
    const run = await withFiles();
    engine.on("analysis.run", { ...analysisWithQuestions(), review_items: [], unit_questions: [], confirmations: [], issues: [], errors: [] });
    await act(() => run().runAnalysis());
    act(() => fake.emit("engine://status", restarting));
    fireEvent.click(screen.getByRole("tab", { name: /Наборы и техкарты/ }));
    const toggle = screen.getAllByRole("button", { name: /^Расшифровка «/ })[0];
    fireEvent.click(toggle);
    await flush();
    expect(engine.callsOf("preview.calculation")).toHaveLength(0);
    expect(screen.getByText("Расшифровка появится, когда файлы будут прочитаны заново.")).toBeTruthy();
    expect(screen.queryByText("Загружаем расшифровку…")).toBeNull();
  });

  it("ignores files dropped before the session is rebuilt, and takes them after", async () => {
    const run = await withFiles();
    act(() => fake.emit("engine://status", restarting));
    const before = engine.callsOf("files.inspect").length;
    const drop = (path: string) => {
      vi.stubGlobal("devicePixelRatio", 1);
      document.elementFromPoint = () => document.querySelector('[data-dropzone="sets"]');
      act(() => fake.emit("files://drag", { type: "drop", paths: [path], position: { x: 10, y: 10 } }));
    };
    drop("/home/anna/Наборы.xlsx");
    await flush();
    expect(engine.callsOf("files.inspect")).toHaveLength(before);
    expect(run().state.files.map((f) => f.name)).toEqual(["Изменение цен март.xlsx", "Техкарты 2026.xlsx"]);

    fireEvent.click(button("Прочитать файлы заново"));
    await flush();
    expect(run().state.session_lost).toBe(false);
    act(() => run().goto("files"));
    drop("/home/anna/Наборы.xlsx");
    await flush();
    expect(run().state.files.map((f) => f.name)).toContain("Наборы.xlsx");
    expect(engine.callsOf("files.inspect").at(-1)?.params).toMatchObject({ session_id: "s-2", path: "/home/anna/Наборы.xlsx" });
  });
});
