import { act, fireEvent, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { PRICES_PATH, analysisSettled, generationReply, pricesInspection, techcardsInspection } from "../test/engineFixtures";
import { flush, scriptStartup } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";
import { renderRunArea } from "../test/runArea";
import { ScriptedEngine } from "../test/scriptedEngine";

const fake = setUpPageBridge();
let engine: ScriptedEngine;
beforeEach(() => {
  engine = new ScriptedEngine(fake);
  engine
    .opensSessions()
    .on("files.inspect", (p: Record<string, unknown>) => (p.role === "prices" ? pricesInspection("f-p") : techcardsInspection("f-t")));
});

async function renderScreen() {
  scriptStartup(fake);
  return renderRunArea();
}

const restartButton = () => screen.queryByRole("button", { name: "Начать заново" });
const banner = () => screen.queryAllByRole("alert").find((a) => a.textContent?.includes("Обработка была прервана")) ?? null;
const lostStatus = { state: "restarting", engine_version: null, message: "Модуль обработки перезапускается…" };

describe("RunScreen", () => {
  it("starts on the home step without the restart button; the files step has it", async () => {
    await renderScreen();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Новый пересчёт");
    expect(restartButton()).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Начать пересчёт" }));
    await flush();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Файлы для пересчёта");
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1 }));
    expect(screen.getByText("Шаг 1 из 5: Файлы").getAttribute("aria-current")).toBe("step");
    expect(restartButton()).not.toBeNull();
  });

  it("restarts at once without files, and asks first with files", async () => {
    const run = await renderScreen();
    await act(() => run().startRun());
    fireEvent.click(restartButton()!);
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(engine.callsOf("session.close").map((c) => c.params)).toEqual([{ session_id: "s-1" }]);
    expect(run().state).toMatchObject({ session_id: "s-2", run_id: 2 });

    await act(() => run().addFiles("prices", [{ path: PRICES_PATH, name: "Изменение цен март.xlsx" }]));
    fireEvent.click(restartButton()!);
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain("Начать пересчёт заново?");
    expect(dialog.textContent).toContain("Список файлов и ответы на этом пересчёте будут сброшены.");
    fireEvent.click(screen.getByRole("button", { name: "Продолжить текущий" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(run().state.files).toHaveLength(1);

    fireEvent.click(restartButton()!);
    const confirm = screen.getAllByRole("button", { name: "Начать заново" }).find((b) => b.closest("dialog"));
    fireEvent.click(confirm!);
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(run().state).toMatchObject({ files: [], session_id: "s-3", run_id: 3 });
  });

  it("shows the banner while the session is lost, busy until the rebuild is done, and then drops it", async () => {
    const run = await renderScreen();
    await act(() => run().startRun());
    await act(() => run().addFiles("prices", [{ path: PRICES_PATH, name: "Изменение цен март.xlsx" }]));
    expect(banner()).toBeNull();
    act(() => fake.emit("engine://status", lostStatus));
    expect(banner()?.textContent).toContain("Обработка была прервана");
    expect(banner()?.textContent).toContain("Модуль обработки перезапустился, и текущий сеанс потерян.");

    engine.hold("files.inspect");
    fireEvent.click(screen.getByRole("button", { name: "Прочитать файлы заново" }));
    await flush();
    expect(screen.queryByText("Обработка была прервана")).toBeNull();
    // Started from the files step, the rebuild stays there, behind its gate.
    expect(run().state.step).toBe("files");
    await act(async () => engine.take("files.inspect").resolve(pricesInspection("f-p2")));
    expect(run().state.files[0].inspection?.file_id).toBe("f-p2");
  });

  it("keeps the banner and its button busy while the rebuild runs and after it fails", async () => {
    const run = await renderScreen();
    await act(() => run().startRun());
    act(() => fake.emit("engine://status", lostStatus));
    engine.hold("session.create");
    fireEvent.click(screen.getByRole("button", { name: "Прочитать файлы заново" }));
    await flush();
    expect(screen.getByRole("button", { name: "Прочитать файлы заново" }).getAttribute("aria-busy")).toBe("true");
    await act(async () => engine.take("session.create").reject({ kind: "engine", code: "ENGINE_UNAVAILABLE", message: "Модуль обработки недоступен." }));
    expect(banner()).not.toBeNull();
    expect(screen.getByRole("button", { name: "Прочитать файлы заново" }).hasAttribute("aria-busy")).toBe(false);
  });

  it("disables the restart and the rebuild while files are generated, and hides the banner on the result", async () => {
    const run = await renderScreen();
    await act(() => run().startRun());
    engine.on("analysis.run", analysisSettled());
    await act(() => run().runAnalysis());
    let answer!: (v: unknown) => void;
    fake.on("generate_outputs", () => new Promise((resolve) => (answer = resolve)));
    act(() => {
      void run().generate();
    });
    act(() => fake.emit("engine://status", lostStatus));
    expect((restartButton() as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Прочитать файлы заново" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => answer(generationReply()));
    expect(run().state).toMatchObject({ step: "result", session_lost: true });
    expect(screen.queryByText("Обработка была прервана")).toBeNull();
    expect(restartButton()).toBeNull();
  });
});
