import { act, fireEvent, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { type AppError } from "../bridge";
import { analysisSettled, analysisWithQuestions, engineError, generationReply } from "../test/engineFixtures";
import { SIGNED_OUT, flush, scriptStartup, type Startup } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";
import { renderRunArea, renderShellWithRun } from "../test/runArea";
import { ScriptedEngine } from "../test/scriptedEngine";
import { describeGenerationError, verificationSummary } from "./GenerationScreen";

const fake = setUpPageBridge();
let engine: ScriptedEngine;
beforeEach(() => {
  engine = new ScriptedEngine(fake);
  engine.opensSessions().on("analysis.run", analysisSettled());
});

async function atPreview() {
  scriptStartup(fake);
  const run = await renderRunArea();
  await act(() => run().startRun());
  await act(() => run().runAnalysis());
  return run;
}

const check = (key: string, checked: number, failed = 0) => ({ key, name: key, checked, failed });

describe("texts", () => {
  it.each<[string, AppError, string, string, boolean]>([
    ["a failed verification with failures", engineError("VERIFICATION_FAILED", "m", { failures: ["F12: 100 ≠ 120", 7, "G3: пусто"] }), "Проверка результата не пройдена — файлы не сохранены", "Программа перечитала готовые файлы, нашла расхождения с расчётом и не стала их сохранять: F12: 100 ≠ 120; G3: пусто.", false],
    ["a failed verification without texts", engineError("VERIFICATION_FAILED", "Проверка не пройдена.", { failures: [1] }), "Проверка результата не пройдена — файлы не сохранены", "Проверка не пройдена.", false],
    ["a changed plan", engineError("PLAN_CHANGED", "План пересчёта изменился."), "Файлы не сформированы", "План пересчёта изменился.", false],
    ["a network failure", { kind: "network", code: "OFFLINE", message: "Нет соединения с сервером." }, "Файлы не сформированы", "Нет соединения с сервером.", true],
  ])("describes %s", (_n, error, title, body, retry) => {
    expect(describeGenerationError(error)).toEqual({ title, body, retry });
  });

  it.each<[string, Parameters<typeof verificationSummary>[0], string]>([
    ["cells and totals", { passed: true, checks: [check("written", 1200), check("totals", 35)] }, "Проверено: 1\u00a0200\u00a0ячеек, 35\u00a0итогов — расхождений нет."],
    ["other keys only", { passed: true, checks: [check("links", 3), check("names", 2)] }, "Проверено: 5\u00a0значений — расхождений нет."],
    ["failures", { passed: false, checks: [check("written", 21, 2), check("totals", 1, 1)] }, "Проверено: 21\u00a0ячейка, 1\u00a0итог — расхождений: 3."],
  ])("sums up %s", (_n, report, text) => {
    expect(verificationSummary(report)).toBe(text);
  });
});

describe("GenerationScreen", () => {
  it("follows the stages and shows the progress of writing", async () => {
    const run = await atPreview();
    let answer!: (v: unknown) => void;
    fake.on("generate_outputs", () => new Promise((resolve) => (answer = resolve)));
    act(() => {
      void run().generate();
    });
    const items = () => within(screen.getByRole("region", { name: "Ход формирования файлов" })).getAllByRole("listitem");
    expect(items()[0].getAttribute("aria-current")).toBe("step");
    expect(screen.queryByRole("progressbar")).toBeNull();
    act(() => fake.emit("generate://stage", { stage: "generate" }));
    expect(items()[0].textContent).toBe("Проверяем план пересчёта — готово");
    expect(items()[1].getAttribute("aria-current")).toBe("step");
    expect(screen.getByRole("progressbar", { name: "Формирование файлов" }).hasAttribute("aria-valuenow")).toBe(false);
    expect(screen.getByText("Записываем изменения в копии файлов")).toBeTruthy();
    act(() => fake.emit("engine://progress", { id: "x", stage: "write", message: "Техкарты 2026.xlsx", current: 1, total: 1 }));
    expect(screen.getByRole("progressbar").hasAttribute("aria-valuenow")).toBe(false);
    expect(screen.getByText("Техкарты 2026.xlsx")).toBeTruthy();
    act(() => fake.emit("engine://progress", { id: "x", stage: "write", message: "Наборы.xlsx", current: 2, total: 3 }));
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("2");
    expect(screen.getByText("Наборы.xlsx · 2 из 3")).toBeTruthy();
    act(() => fake.emit("generate://stage", { stage: "complete" }));
    expect(items().map((i) => i.getAttribute("aria-current"))).toEqual([null, null, "step"]);
    await act(async () => answer(generationReply()));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Готово.");
  });

  it("a failed verification offers no retry; the way back is to the preview", async () => {
    const run = await atPreview();
    fake.reject("generate_outputs", engineError("VERIFICATION_FAILED", "m", { failures: ["F12", "G3"] }));
    await act(() => run().generate());
    expect(screen.getByText("Проверка результата не пройдена — файлы не сохранены")).toBeTruthy();
    expect(screen.getByText("Программа перечитала готовые файлы, нашла расхождения с расчётом и не стала их сохранять: F12; G3.")).toBeTruthy();
    expect(screen.getByText("VERIFICATION_FAILED")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Сформировать снова" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Вернуться к предпросмотру" }));
    expect(run().state).toMatchObject({ step: "preview", generation: { busy: false, error: null } });
  });

  it("a network failure can be retried once the service is reachable", async () => {
    const run = await atPreview();
    act(() => fake.emit("net://status", { online: false }));
    fake.reject("generate_outputs", { kind: "network", code: "OFFLINE", message: "Нет соединения с сервером." });
    await act(() => run().generate());
    const retry = screen.getByRole("button", { name: "Сформировать снова" }) as HTMLButtonElement;
    expect(retry.disabled).toBe(true);
    act(() => fake.emit("net://status", { online: true }));
    expect(retry.disabled).toBe(false);
    fake.on("generate_outputs", generationReply());
    fireEvent.click(retry);
    await flush();
    expect(fake.callsOf("generate_outputs")).toHaveLength(2);
    expect(run().state.step).toBe("result");
  });
});

describe("ResultScreen", () => {
  it("shows the check, the counts and every written file, each of which opens", async () => {
    const run = await atPreview();
    fake.on("generate_outputs", generationReply()).on("open_path", null);
    await act(() => run().generate());
    expect(screen.getByText("Проверено: 1 200 ячеек, 35 итогов — расхождений нет.")).toBeTruthy();
    const strip = screen.getByRole("region", { name: "Итоги пересчёта" });
    expect(strip.textContent).toContain("Материалов с существенным изменением цены37");
    expect(strip.textContent).toContain("Обновлено техкарт41");
    expect(screen.getByText("Что именно проверено")).toBeTruthy();
    const files = within(screen.getByRole("region", { name: "Обновлённые файлы" })).getAllByRole("listitem");
    expect(files.map((f) => f.textContent)).toEqual([
      "Техкарты 2026.xlsxиз «Техкарты 2026.xlsx» · изменено ячеек: 312Открыть",
      "Отчёт.xlsxОтчёт: что, где и почему изменено — по каждой ячейкеОткрыть",
    ]);
    fireEvent.click(within(files[1]).getByRole("button", { name: "Открыть" }));
    fireEvent.click(screen.getByRole("button", { name: "Открыть папку" }));
    await flush();
    expect(fake.callsOf("open_path").map((c) => c.args.path)).toEqual([
      "/home/anna/Documents/Тальмира/Пересчёт 15.12.2026/Отчёт.xlsx",
      "/home/anna/Documents/Тальмира/Пересчёт 15.12.2026",
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Новый пересчёт" }));
    await flush();
    expect(run().state).toMatchObject({ step: "files", session_id: "s-2" });
  });

  it("without a verification has no check line and no details", async () => {
    const run = await atPreview();
    const reply = generationReply();
    fake.on("generate_outputs", { ...reply, result: { ...reply.result, verification: undefined } });
    await act(() => run().generate());
    expect(screen.queryByText(/Проверено:/)).toBeNull();
    expect(screen.queryByText("Что именно проверено")).toBeNull();
  });
});

describe("where a failed generation leads", () => {
  /** The whole shell around the run, so that toasts, banners and the sign-in show as they would. */
  async function shellAtPreview(startup: Startup = {}) {
    scriptStartup(fake, startup);
    const run = await renderShellWithRun();
    await act(() => run().startRun());
    await act(() => run().runAnalysis());
    return run;
  }

  const heading = () => screen.getByRole("heading", { level: 1 }).textContent;
  const inToast = (text: string) => screen.getByText(text).closest('[role="status"][aria-live="polite"]') !== null;

  it.each<[string, Record<string, unknown>, string]>([
    ["nothing left open", analysisSettled(), "Предпросмотр изменений"],
    ["questions open again", analysisWithQuestions(), "Проверка неопределённостей"],
  ])("open items: back with the engine's message, then on to the review only with %s", async (_n, reread, title) => {
    const run = await shellAtPreview();
    fake.reject("generate_outputs", engineError("UNRESOLVED_ITEMS", "Остались нерешённые вопросы."));
    engine.on("review.resolve", reread);
    await act(() => run().generate());
    expect(heading()).toBe(title);
    expect(inToast("Остались нерешённые вопросы.")).toBe(true);
    expect(screen.queryByText("Файлы не сформированы")).toBeNull();
  });

  it("a changed plan: the error view without a retry, the way back and a report to the developer", async () => {
    const run = await shellAtPreview();
    fake.reject("generate_outputs", engineError("PLAN_CHANGED", "План пересчёта изменился, откройте предпросмотр заново."));
    await act(() => run().generate());
    expect(screen.getByText("Файлы не сформированы")).toBeTruthy();
    expect(screen.getByText("План пересчёта изменился, откройте предпросмотр заново.")).toBeTruthy();
    expect(screen.getByText("PLAN_CHANGED")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Сформировать снова" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Сообщить разработчику" }));
    const dialog = screen.getByRole("dialog", { name: "Обратная связь" });
    expect((within(dialog).getByRole("radio", { name: "Что-то не работает" }) as HTMLInputElement).checked).toBe(true);
    act(() => dialog.dispatchEvent(new Event("cancel", { cancelable: true })));
    fireEvent.click(screen.getByRole("button", { name: "Вернуться к предпросмотру" }));
    expect(heading()).toBe("Предпросмотр изменений");
  });

  it("a refused sign-in: back at the preview with the sign-in shown, nothing retried", async () => {
    // Work without an account was chosen once, so only the refusal brings the sign-in up.
    const run = await shellAtPreview({ settings: { skip_auth: true } });
    // The core drops the expired session and says so before it refuses.
    fake.on("generate_outputs", () => {
      fake.emit("auth://changed", SIGNED_OUT);
      throw { kind: "auth", code: "AUTH_REQUIRED", message: "Войдите в аккаунт «Тальмира», чтобы продолжить." };
    });
    await act(() => run().generate());
    expect(screen.getByRole("tab", { name: "Вход" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByRole("button", { name: "Войти" })).toBeTruthy();
    expect(run().state).toMatchObject({ step: "preview", generation: { error: null } });
    expect(fake.callsOf("generate_outputs")).toHaveLength(1);
  });

  it("offline: the retry waits for the connection, which the banner checks", async () => {
    const run = await shellAtPreview();
    fake.reject("generate_outputs", { kind: "network", code: "OFFLINE", message: "Нет соединения с сервером." });
    fake.on("net_check", { online: false });
    await act(() => run().generate());
    act(() => fake.emit("net://status", { online: false }));
    const retry = screen.getByRole("button", { name: "Сформировать снова" }) as HTMLButtonElement;
    expect(retry.disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Проверить связь" }));
    await flush();
    expect(fake.callsOf("net_check")).toHaveLength(1);
    act(() => fake.emit("net://status", { online: true }));
    expect(screen.queryByRole("button", { name: "Проверить связь" })).toBeNull();
    expect(retry.disabled).toBe(false);
  });
});
