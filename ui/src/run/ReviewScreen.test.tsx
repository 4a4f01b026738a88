import { act, fireEvent, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it } from "vitest";
import { analysisSettled, analysisWithQuestions, engineError } from "../test/engineFixtures";
import { SETTINGS, flush, scriptStartup, type Startup } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";
import { renderRunArea } from "../test/runArea";
import { ScriptedEngine } from "../test/scriptedEngine";
import { aiModeNotice } from "./AnalysisScreen";

const fake = setUpPageBridge();
let engine: ScriptedEngine;
beforeEach(() => {
  engine = new ScriptedEngine(fake);
  engine.on("session.create", { session_id: "s-1" }).on("session.close", null);
});

type Raw = Record<string, unknown>;

async function renderRun(startup: Startup = {}) {
  scriptStartup(fake, startup);
  const run = await renderRunArea();
  await act(() => run().startRun());
  return run;
}

async function atReview(result: Raw = analysisWithQuestions(), startup: Startup = {}) {
  const run = await renderRun(startup);
  engine.on("analysis.run", result);
  await act(() => run().runAnalysis());
  return run;
}

const submit = () => screen.getByRole("button", { name: "Применить и продолжить" }) as HTMLButtonElement;
const footerNote = () => document.querySelector("footer p[aria-live]")?.textContent;
const article = (name: string) => screen.getByRole("article", { name });

describe("aiModeNotice", () => {
  const app = { loggedIn: true, online: true, emailUnverified: false, settings: SETTINGS };
  it.each<[string, Partial<typeof app>, Raw | null, string | null]>([
    ["AI usable during the analysis", {}, null, null],
    ["the result had AI", { online: false }, { ai_available: true }, null],
    ["e-mail unconfirmed", { emailUnverified: true }, null, "Подсказки ИИ включатся после подтверждения e-mail — сейчас сопоставление выполняется локально, больше позиций может потребовать проверки."],
    ["offline with AI on", { online: false }, { ai_available: false }, "ИИ недоступен — сопоставление выполнено локально, больше позиций может потребовать проверки."],
    ["AI switched off", { settings: { ...SETTINGS, use_ai: false } }, null, "Подсказки ИИ выключены в настройках — сопоставление выполняется локально, больше позиций может потребовать проверки."],
  ])("%s", (_n, patch, result, text) => {
    expect(aiModeNotice({ ...app, ...patch }, result ? ({ ...result } as never) : null)).toBe(text);
  });
});

describe("AnalysisScreen", () => {
  it("shows the engine's progress: indeterminate for one step, counted for many", async () => {
    const run = await renderRun();
    engine.hold("analysis.run");
    act(() => {
      void run().runAnalysis();
    });
    const call = engine.take("analysis.run");
    expect(screen.getByText("Готовим файлы к анализу")).toBeTruthy();
    act(() => fake.emit("engine://progress", { id: call.request_id, stage: "read", message: "Читаем техкарты", current: 1, total: 1 }));
    expect(screen.getByText("Читаем техкарты")).toBeTruthy();
    expect(screen.getByRole("progressbar", { name: "Ход анализа" }).hasAttribute("aria-valuenow")).toBe(false);
    expect(screen.getByTestId("analysis-counter").textContent).toBe("");
    act(() => fake.emit("engine://progress", { id: call.request_id, stage: "match", message: "Сопоставляем номенклатуру", current: 12, total: 40 }));
    expect(screen.getByRole("progressbar", { name: "Ход анализа" }).getAttribute("aria-valuenow")).toBe("12");
    expect(screen.getByTestId("analysis-counter").textContent).toBe("12 из 40");
    await act(async () => call.resolve(analysisSettled()));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Предпросмотр изменений");
  });

  it("a failure offers a new try, not while the session is lost", async () => {
    const run = await renderRun();
    engine.fail("analysis.run", engineError("ANALYSIS_FAILED", "Не удалось сопоставить файлы."));
    await act(() => run().runAnalysis());
    expect(screen.getByText("Анализ не завершён")).toBeTruthy();
    expect(screen.getByText("Не удалось сопоставить файлы.")).toBeTruthy();
    const retry = screen.getByRole("button", { name: "Повторить анализ" }) as HTMLButtonElement;
    engine.on("analysis.run", analysisSettled());
    fireEvent.click(retry);
    await flush();
    const ids = engine.callsOf("analysis.run").map((c) => c.request_id);
    expect(ids).toHaveLength(2);
    expect(ids[0]).not.toBe(ids[1]);
    act(() => run().goto("analysis"));
    engine.fail("analysis.run", engineError("SESSION_NOT_FOUND", "Сеанс обработки не найден."));
    await act(() => run().runAnalysis());
    expect((screen.getByRole("button", { name: "Повторить анализ" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("ReviewScreen", () => {
  it("with only dependency errors asks to acknowledge them and then goes on without a request", async () => {
    const run = await atReview({ ...analysisSettled(), errors: analysisWithQuestions().errors });
    expect(screen.getByText("Сопоставления в порядке, но в зависимостях есть ошибка. Прочитайте пояснение ниже.")).toBeTruthy();
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toContain("Циклическая зависимость — эти расчёты не будут изменены");
    expect(alert.textContent).toContain("«Набор «Имплантация»» →ссылается на «Техкарта «Синус-лифтинг»» →ссылается на «Набор «Имплантация»»");
    expect(footerNote()).toBe("Отметьте «Продолжить без этих расчётов», чтобы перейти к предпросмотру.");
    expect(submit().disabled).toBe(true);
    fireEvent.click(screen.getByRole("checkbox", { name: "Продолжить без этих расчётов" }));
    expect(footerNote()).toBe("Все ответы выбраны.");
    fireEvent.click(submit());
    await flush();
    expect(engine.callsOf("review.resolve")).toHaveLength(0);
    expect(run().state.step).toBe("preview");
  });

  it("every kind of answer given by hand goes to the engine as its decision", async () => {
    await atReview();
    expect(screen.getByText(/^Программа не уверена в 3/)).toBeTruthy();
    expect(footerNote()).toBe("Осталось: выбрать соответствие — 1, указать фасовку — 2, решить расхождения в итогах — 1, подтвердить решения программы — 3.");

    const match = article("Перчатки нитрил. р.М");
    const options = within(match).getAllByRole("radio");
    expect(options.map((o) => o.closest("label")?.textContent?.split("сходство")[0])).toEqual([
      "Перчатки нитриловые МПредложеноед.: упПН-М-100",
      "Перчатки латексные МДругой материалед.: уп",
      "Нет соответствияПозиция останется без изменений и попадёт в отчёт.",
    ]);
    fireEvent.click(options[0]);
    fireEvent.click(within(match).getByRole("checkbox", { name: "Запомнить" }));
    expect(within(match).getByText("Ответ выбран")).toBeTruthy();

    const lido = article("Лидокаин 2% 2 мл");
    expect(within(lido).getByText("1 уп = 10 амп")).toBeTruthy();
    expect(within(lido).getByText("Совпадает с вашими текущими расчётами.")).toBeTruthy();
    fireEvent.click(within(lido).getByRole("button", { name: "Подтвердить" }));
    expect(within(lido).getByRole("button", { name: "Изменить" })).toBeTruthy();
    fireEvent.click(within(article("Бинт стерильный 5×10")).getByRole("button", { name: "Не пересчитывать этот материал" }));

    fireEvent.click(within(article("Шприц 5 мл")).getByRole("button", { name: "Верно" }));
    const chlor = article("Хлоргексидин 0,05% 100 мл");
    fireEvent.click(within(chlor).getByRole("button", { name: "Изменить" }));
    fireEvent.change(within(chlor).getByRole("textbox", { name: "Количество" }), { target: { value: "2" } });
    fireEvent.change(within(chlor).getByRole("textbox", { name: "Внутренняя единица" }), { target: { value: "фл" } });
    fireEvent.change(within(chlor).getByRole("textbox", { name: "Количество в одной" }), { target: { value: "50" } });
    expect(within(chlor).getByText("2 фл × 50 мл")).toBeTruthy();
    fireEvent.click(within(chlor).getByRole("button", { name: "Подтвердить" }));
    expect(within(chlor).getByText("Ответ выбран")).toBeTruthy();
    fireEvent.click(within(article("Маска мед.")).getByRole("button", { name: "Верно" }));
    fireEvent.click(within(article("Итог набора «Имплантация» не равен сумме строк")).getByRole("radio", { name: /Пересчитать итог/ }));
    expect(footerNote()).toBe("Отметьте «Продолжить без этих расчётов», чтобы перейти к предпросмотру.");
    fireEvent.click(screen.getByRole("checkbox", { name: "Продолжить без этих расчётов" }));

    engine.on("review.resolve", analysisSettled());
    fireEvent.click(submit());
    await flush();
    expect(engine.callsOf("review.resolve")[0].params.decisions).toEqual([
      { kind: "issue", issue_id: "iss-1", choice: "recalc" },
      { kind: "match", item_id: "it-1", candidate_id: "c-1", remember: false },
      { kind: "unit", question_id: "q-lido", factor: "10", pack_count: "10", base_unit: "амп", remember: true },
      { kind: "unit", question_id: "q-bint", skip: true },
      { kind: "unit", question_id: "7", factor: "100", pack_count: "2", inner_unit: "фл", inner_qty: "50", base_unit: "мл", remember: true },
      { kind: "confirm", confirm_ids: ["m:42", "m:77"], remember: true },
    ]);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Предпросмотр изменений");
  });

  it("the other answers: no match, a rule not kept, an inner pack, a changed match and the AI's decision accepted alone", async () => {
    await atReview();
    const match = article("Перчатки нитрил. р.М");
    fireEvent.click(within(match).getByRole("radio", { name: /^Нет соответствия/ }));
    expect(within(match).getByText("Ответ выбран")).toBeTruthy();

    const lido = article("Лидокаин 2% 2 мл");
    fireEvent.click(within(lido).getByRole("checkbox", { name: "Сохранить правило" }));
    fireEvent.click(within(lido).getByRole("button", { name: "Подтвердить" }));
    const bint = article("Бинт стерильный 5×10");
    expect(within(bint).getByText("1 кор = 10 шт")).toBeTruthy();
    expect(within(bint).getByText("2,5 уп × 4 шт")).toBeTruthy();
    fireEvent.click(within(bint).getByRole("button", { name: "Подтвердить" }));

    const syringe = article("Шприц 5 мл");
    fireEvent.click(within(syringe).getByRole("button", { name: "Изменить" }));
    expect(within(syringe).getByText("Выберите правильное соответствие")).toBeTruthy();
    const options = within(syringe).getAllByRole("radio");
    expect(options[0].closest("label")?.textContent).toContain("Выбрано программой");
    fireEvent.click(within(syringe).getByRole("radio", { name: /^Нет соответствия/ }));
    expect(within(syringe).getByText("Ответ выбран")).toBeTruthy();

    const chlor = article("Хлоргексидин 0,05% 100 мл");
    fireEvent.click(within(chlor).getByRole("button", { name: "Изменить" }));
    fireEvent.click(within(chlor).getByRole("button", { name: "Не менять" }));
    fireEvent.click(within(chlor).getByRole("button", { name: "Верно" }));
    fireEvent.click(within(article("Маска мед.")).getByRole("button", { name: "Верно" }));
    fireEvent.click(screen.getByRole("radio", { name: /Оставить как есть/ }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Продолжить без этих расчётов" }));

    engine.on("review.resolve", analysisSettled());
    fireEvent.click(submit());
    await flush();
    expect(engine.callsOf("review.resolve")[0].params.decisions).toEqual([
      { kind: "issue", issue_id: "iss-1", choice: "keep" },
      { kind: "match", item_id: "it-1", candidate_id: null, remember: true },
      { kind: "unit", question_id: "q-lido", factor: "10", pack_count: "10", base_unit: "амп", remember: false },
      { kind: "unit", question_id: "q-bint", factor: "10", pack_count: "2.5", inner_unit: "уп", inner_qty: "4", base_unit: "шт", remember: true },
      { kind: "match", item_id: "42", candidate_id: null, remember: true },
      { kind: "confirm", confirm_ids: ["u:7", "m:77"], remember: true },
    ]);
  });

  it("checks a pack answer against the current calculations within 2 %", async () => {
    await atReview();
    const lido = article("Лидокаин 2% 2 мл");
    const pack = within(lido).getByRole("textbox", { name: "Количество" });
    fireEvent.change(pack, { target: { value: "10,2" } });
    expect(within(lido).getByText("Совпадает с вашими текущими расчётами.")).toBeTruthy();
    fireEvent.change(pack, { target: { value: "10,21" } });
    expect(within(lido).getByText("В текущих расчётах выходит 10 амп — проверьте фасовку.")).toBeTruthy();
    expect(within(lido).getByText("В «Лечение кариеса» цена за амп — 31,24 ₽ при цене закупки 312,40 ₽.")).toBeTruthy();
    for (const bad of ["0", "-1", "десять"]) {
      fireEvent.change(pack, { target: { value: bad } });
      expect(pack.getAttribute("aria-invalid")).toBe("true");
      expect((within(lido).getByRole("button", { name: "Подтвердить" }) as HTMLButtonElement).disabled).toBe(true);
      expect(within(lido).getByText("Укажите количество")).toBeTruthy();
    }
  });

  it("confirms all but the AI's decisions at once, with the remember flag of the dialog", async () => {
    await atReview();
    const bulk = screen.getByRole("button", { name: "Подтвердить все (2)" });
    expect(screen.getByText("Решения ИИ (1) подтверждаются только по одному.")).toBeTruthy();
    fireEvent.click(bulk);
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByRole("heading").textContent).toBe("Подтвердить 2\u00a0решения программы?");
    expect(dialog.textContent).toContain("Решения ИИ (1\u00a0решение) так подтвердить нельзя — отметьте их «Верно» по одному.");
    fireEvent.click(within(dialog).getByRole("checkbox", { name: "Запомнить для следующих пересчётов" }));
    const raw = analysisWithQuestions();
    engine.on("review.resolve", { ...raw, confirmations: raw.confirmations.slice(2) });
    fireEvent.click(within(dialog).getByRole("button", { name: "Подтвердить 2" }));
    await flush();
    expect(engine.callsOf("review.resolve")[0].params.decisions).toEqual([{ kind: "confirm", confirm_ids: ["m:42", "u:7"], remember: true }]);
    expect((screen.getByRole("button", { name: "Подтвердить все (0)" }) as HTMLButtonElement).disabled).toBe(true);
    expect(within(article("Маска мед.")).getByRole("button", { name: "Верно" })).toBeTruthy();
  });

  it("keeps every answer when the engine refuses them", async () => {
    const run = await atReview();
    fireEvent.click(within(article("Перчатки нитрил. р.М")).getAllByRole("radio")[1]);
    fireEvent.click(within(article("Лидокаин 2% 2 мл")).getByRole("button", { name: "Подтвердить" }));
    fireEvent.click(within(article("Бинт стерильный 5×10")).getByRole("button", { name: "Не пересчитывать этот материал" }));
    for (const name of ["Шприц 5 мл", "Хлоргексидин 0,05% 100 мл", "Маска мед."]) fireEvent.click(within(article(name)).getByRole("button", { name: "Верно" }));
    fireEvent.click(screen.getByRole("radio", { name: /Оставить как есть/ }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Продолжить без этих расчётов" }));
    engine.fail("review.resolve", engineError("INTERNAL", "Модуль обработки вернул ошибку."));
    fireEvent.click(submit());
    await flush();
    expect(screen.getByText("Ответы не применены")).toBeTruthy();
    expect(run().state.matches).toEqual({ "it-1": "c-2" });
    expect(Object.keys(run().state.confirms)).toHaveLength(3);
    expect(submit().disabled).toBe(false);
  });

  it("keeps the answers on screen when confirming all at once is refused", async () => {
    await atReview();
    const first = within(article("Перчатки нитрил. р.М")).getAllByRole("radio")[1] as HTMLInputElement;
    fireEvent.click(first);
    fireEvent.click(screen.getByRole("button", { name: "Подтвердить все (2)" }));
    engine.fail("review.resolve", engineError("INTERNAL", "Модуль обработки вернул ошибку."));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Подтвердить 2" }));
    await flush();
    const notice = screen.getByText("Ответы не применены").closest("[role=alert]") as HTMLElement;
    expect(notice.textContent).toContain("Модуль обработки вернул ошибку.");
    expect(first.checked).toBe(true);
    for (const name of ["Шприц 5 мл", "Хлоргексидин 0,05% 100 мл"]) expect(within(article(name)).getByRole("button", { name: "Отменить" })).toBeTruthy();
    expect(within(article("Маска мед.")).getByRole("button", { name: "Верно" })).toBeTruthy();
    // Only the AI's decision is left, one by one; the bulk button goes with it.
    fireEvent.click(within(article("Маска мед.")).getByRole("button", { name: "Верно" }));
    expect(screen.queryByRole("button", { name: /^Подтвердить все/ })).toBeNull();
    expect(first.checked).toBe(true);
  });

  it("lists the suggested candidate first and the others in the engine's order", async () => {
    const raw = analysisWithQuestions();
    const item = raw.review_items[0];
    const third = { ...item.candidates[1], id: "c-3", text: "Перчатки виниловые М" };
    await atReview({ ...raw, review_items: [{ ...item, candidates: [item.candidates[1], third, item.candidates[0]] }] });
    const labels = within(article("Перчатки нитрил. р.М")).getAllByRole("radio").map((r) => r.closest("label")?.querySelector(".font-medium")?.textContent);
    expect(labels).toEqual(["Перчатки нитриловые М", "Перчатки латексные М", "Перчатки виниловые М", "Нет соответствия"]);
  });
});

describe("the focus after «Подтвердить все»", () => {
  const raw = analysisWithQuestions();
  const onlyConfirmations = { ...raw, review_items: [], unit_questions: [], issues: [], errors: [] };

  /** The review of `first`, «Подтвердить все» confirmed in its dialog and the engine's answer held. */
  async function confirmingAll(first: Raw) {
    await atReview(first);
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: /^Подтвердить все/ }));
    engine.hold("review.resolve");
    await user.click(within(screen.getByRole("dialog")).getByRole("button", { name: /^Подтвердить \d/ }));
    await flush();
    return user;
  }

  it.each<[string, Raw, Raw, () => HTMLElement]>([
    [
      "the AI's decision still to answer",
      raw,
      { ...raw, confirmations: raw.confirmations.slice(2) },
      () => within(article("Маска мед.")).getByRole("button", { name: "Верно" }),
    ],
    [
      "nothing left to confirm but other questions: the step's heading",
      raw,
      { ...raw, confirmations: [] },
      () => screen.getByRole("heading", { level: 1 }),
    ],
  ])("goes on to %s, never to the page", async (_name, first, answer, target) => {
    await confirmingAll(first);
    // While the confirmations are sent the focus waits on their heading.
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: /^Проверьте, что программа сопоставила сама/ }));
    await act(async () => engine.take("review.resolve").resolve(answer));
    await flush();
    expect(document.activeElement).not.toBe(document.body);
    expect(document.activeElement).toBe(target());
  });

  it("stays in a field the user went on to type in while the confirmations were sent", async () => {
    const user = await confirmingAll(raw);
    const pack = () => within(article("Лидокаин 2% 2 мл")).getByRole("textbox", { name: "Количество" }) as HTMLInputElement;
    await user.clear(pack());
    await user.keyboard("10");
    await act(async () => engine.take("review.resolve").resolve({ ...raw, confirmations: raw.confirmations.slice(2) }));
    await flush();
    expect(document.activeElement).toBe(pack());
    await user.keyboard(",2");
    expect(pack().value).toBe("10,2");
  });

  it("goes to the submit once nothing is left to answer on the review", async () => {
    await atReview(onlyConfirmations);
    const user = userEvent.setup();
    await user.click(within(article("Маска мед.")).getByRole("button", { name: "Верно" }));
    engine.hold("review.resolve");
    await user.click(screen.getByRole("button", { name: /^Подтвердить все/ }));
    await user.click(within(screen.getByRole("dialog")).getByRole("button", { name: /^Подтвердить \d/ }));
    await flush();
    // The engine still asks about the two it was sent, already accepted here.
    await act(async () => engine.take("review.resolve").resolve({ ...onlyConfirmations, confirmations: raw.confirmations.slice(0, 2) }));
    await flush();
    expect(document.activeElement).toBe(submit());
  });
});

describe("the focus after an answer", () => {
  // Each answer given with the keyboard replaces the control it was given
  // with; the focus goes to the control that took its place, never to the page.
  it.each<[string, string, string, (card: HTMLElement) => HTMLElement]>([
    ["the pack confirmed: its line's «Изменить»", "Лидокаин 2% 2 мл", "Подтвердить", (card) => within(card).getByRole("button", { name: "Изменить" })],
    ["the pack not recalculated: its line's «Изменить»", "Бинт стерильный 5×10", "Не пересчитывать этот материал", (card) => within(card).getByRole("button", { name: "Изменить" })],
    ["the engine's match accepted: «Отменить»", "Шприц 5 мл", "Верно", (card) => within(card).getByRole("button", { name: "Отменить" })],
    ["the engine's pack to change: «Не менять»", "Хлоргексидин 0,05% 100 мл", "Изменить", (card) => within(card).getByRole("button", { name: "Не менять" })],
  ])("%s", async (_name, card, press, next) => {
    await atReview();
    const user = userEvent.setup();
    within(article(card)).getByRole("button", { name: press }).focus();
    await user.keyboard("{Enter}");
    expect(document.activeElement).not.toBe(document.body);
    expect(document.activeElement).toBe(next(article(card)));
  });

  it("goes back and forth on one question: «Изменить» opens the pack's count, «Отменить» gives «Верно» back", async () => {
    await atReview();
    const user = userEvent.setup();
    const lido = () => article("Лидокаин 2% 2 мл");
    within(lido()).getByRole("button", { name: "Подтвердить" }).focus();
    await user.keyboard("{Enter}");
    await user.keyboard("{Enter}");
    expect(document.activeElement).toBe(within(lido()).getByRole("textbox", { name: "Количество" }));
    const syringe = () => article("Шприц 5 мл");
    within(syringe()).getByRole("button", { name: "Верно" }).focus();
    await user.keyboard("{Enter}");
    await user.keyboard("{Enter}");
    expect(document.activeElement).toBe(within(syringe()).getByRole("button", { name: "Верно" }));
    // The next Tab goes on from there, not from the top of the page.
    await user.tab();
    expect(document.activeElement).toBe(within(syringe()).getByRole("button", { name: "Изменить" }));
  });
});
