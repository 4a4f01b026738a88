import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { diagnostics } from "../bridge";
import { SIGNED_IN, SIGNED_OUT, flush, renderApp, scriptStartup, type Startup } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";
import { HAND_OVER_PROMPT } from "./AssistantPanel";

const fake = setUpPageBridge();
afterEach(() => {
  vi.useRealTimers();
});

async function openPanel(s: Startup = {}) {
  scriptStartup(fake, s);
  renderApp();
  await flush();
  // A click focuses the button in the window, as jsdom's click does not.
  const button = screen.getByRole("button", { name: "Помощник" });
  button.focus();
  fireEvent.click(button);
  return document.getElementById("assistant-panel")!;
}

const field = () => screen.getByLabelText("Вопрос помощнику") as HTMLTextAreaElement;
const sendButton = () => screen.getByRole("button", { name: "Отправить вопрос" }) as HTMLButtonElement;
const messages = (panel: HTMLElement) =>
  Array.from(panel.querySelectorAll('[role="log"] div.max-w-\\[85\\%\\]')).map((m) => m.textContent);
const chatBodies = () => fake.callsOf("api_request").map((c) => c.args.body as { messages: unknown[]; context: unknown });

async function ask(text: string) {
  fireEvent.change(field(), { target: { value: text } });
  fireEvent.keyDown(field(), { key: "Enter" });
  await flush();
}

describe("asking", () => {
  it("sends the whole conversation each time, trimmed, with the screen and version", async () => {
    const panel = await openPanel();
    expect(document.activeElement).toBe(field());
    let n = 0;
    fake.on("api_request", () => ({ status: 200, body: { reply: `Ответ ${++n}` } }));
    await ask("  Куда сохраняются файлы?  ");
    await ask("А отчёт?");
    expect(chatBodies()).toEqual([
      { messages: [{ role: "user", content: "Куда сохраняются файлы?" }], context: { screen: "run:home", app_version: "0.1.0" } },
      {
        messages: [
          { role: "user", content: "Куда сохраняются файлы?" },
          { role: "assistant", content: "Ответ 1" },
          { role: "user", content: "А отчёт?" },
        ],
        context: { screen: "run:home", app_version: "0.1.0" },
      },
    ]);
    expect(fake.callsOf("api_request")[0].args).toMatchObject({ method: "POST", path: "/v1/support/chat", idempotency_key: null, query: null });
    expect(messages(panel)).toEqual(["Вы: Куда сохраняются файлы?", "Помощник: Ответ 1", "Вы: А отчёт?", "Помощник: Ответ 2"]);
    expect(diagnostics.entries.at(-1)).toMatchObject({ kind: "action", name: "assistant:reply" });
  });

  it("sends nothing for blanks, keeps Shift+Enter as a line break, and asks a suggestion at once", async () => {
    const panel = await openPanel();
    fake.on("api_request", { status: 200, body: { reply: "Так." } });
    fireEvent.change(field(), { target: { value: "   " } });
    expect(sendButton().disabled).toBe(true);
    fireEvent.keyDown(field(), { key: "Enter" });
    fireEvent.keyDown(field(), { key: "Enter", shiftKey: true });
    await flush();
    expect(fake.callsOf("api_request")).toHaveLength(0);
    fireEvent.click(within(panel).getByRole("button", { name: "Почему программа просит подтверждение?" }));
    await flush();
    expect(messages(panel)[0]).toBe("Вы: Почему программа просит подтверждение?");
    expect(within(panel).queryByRole("button", { name: "Куда сохраняются файлы?" })).toBeNull();
  });

  it("shows a long wait as waiting, with the send held", async () => {
    const panel = await openPanel();
    fake.hold("api_request");
    await ask("Вопрос");
    expect(within(panel).getByText("Помощник отвечает…")).toBeTruthy();
    expect(within(panel).queryByRole("alert")).toBeNull();
    fireEvent.change(field(), { target: { value: "Ещё" } });
    expect(sendButton().disabled).toBe(true);
    fake.takePending("api_request").resolve({ status: 200, body: { reply: "Готово" } });
    await flush();
    expect(within(panel).queryByText("Помощник отвечает…")).toBeNull();
  });

  it.each<[string, object, string]>([
    ["no network", { kind: "network", code: "OFFLINE", message: "offline" }, "Нет связи с сервером. Помощник ответит, когда появится интернет."],
    ["the budget spent", { kind: "http", code: "AI_BUDGET_EXHAUSTED", message: "x" }, "Помощник временно недоступен. Если вопрос срочный, нажмите «Передать разработчику»."],
    ["another refusal", { kind: "http", code: "HTTP_500", message: "Сервис временно недоступен." }, "Сервис временно недоступен."],
  ])("puts the question back on %s", async (_name, err, shown) => {
    const panel = await openPanel();
    fake.reject("api_request", err);
    await ask("Вопрос без ответа");
    expect(within(panel).getByRole("alert").textContent).toBe(shown);
    expect(messages(panel)).toEqual([]);
    expect(field().value).toBe("Вопрос без ответа");
  });

  it("opens the confirmation dialog when the service wants a confirmed address", async () => {
    const panel = await openPanel();
    fake.reject("api_request", { kind: "http", code: "EMAIL_NOT_VERIFIED", message: "Подтвердите e-mail." });
    fake.on("auth_status", { ...SIGNED_IN, user: { ...SIGNED_IN.user!, email_verified: false } });
    await ask("Вопрос");
    expect(within(panel).getByRole("alert").textContent).toBe("Подтвердите e-mail.");
    expect(fake.callsOf("auth_status").at(-1)?.args).toEqual({ refresh: true });
    expect(screen.getByRole("dialog", { name: "Подтвердите e-mail" })).toBeTruthy();
    expect(field().value).toBe("Вопрос");
  });

  it("waits the core's whole 90 s for an answer without calling it an error", async () => {
    const panel = await openPanel();
    fake.hold("api_request");
    vi.useFakeTimers();
    await ask("Долгий вопрос");
    await act(async () => {
      vi.advanceTimersByTime(89_900);
    });
    expect(within(panel).getByText("Помощник отвечает…")).toBeTruthy();
    expect(within(panel).queryByRole("alert")).toBeNull();
    expect(messages(panel)).toEqual(["Вы: Долгий вопрос"]);
    expect(fake.callsOf("api_request")).toHaveLength(1);
    // The core gives up at 90 s; only then does the panel speak of a failure.
    await act(async () => fake.takePending("api_request").reject({ kind: "network", code: "TIMEOUT", message: "Сервер не ответил вовремя." }));
    expect(within(panel).getByRole("alert").textContent).toBe("Нет связи с сервером. Помощник ответит, когда появится интернет.");
    expect(field().value).toBe("Долгий вопрос");
  });
});

describe("availability", () => {
  it.each<[string, Startup, string]>([
    ["signed out", { auth: SIGNED_OUT, settings: { skip_auth: true } }, "Помощник работает после входа в аккаунт. Можно написать разработчику через «Передать разработчику»."],
    ["offline", { info: { online: false } }, "Помощник работает через интернет — сейчас связи нет. Можно написать разработчику через «Передать разработчику»."],
    ["unconfirmed", { auth: { ...SIGNED_IN, user: { ...SIGNED_IN.user!, email_verified: false } } }, "Помощник включится после подтверждения e-mail. Пока можно написать разработчику через «Передать разработчику».Ввести код"],
  ])("is off while %s", async (_name, s, notice) => {
    const panel = await openPanel(s);
    expect(within(panel).getByRole("log").textContent).toContain(notice);
    expect(field().disabled).toBe(true);
    expect(field().placeholder).toBe("Помощник недоступен");
    expect(within(panel).queryByRole("button", { name: "Куда сохраняются файлы?" })).toBeNull();
  });
});

describe("hand-over and lifetime", () => {
  it("hands the conversation to the feedback dialog, or none when empty", async () => {
    const panel = await openPanel();
    fireEvent.click(within(panel).getByRole("button", { name: "Передать разработчику" }));
    expect(screen.getByRole("dialog", { name: "Обратная связь" })).toBeTruthy();
    expect(panel.hidden).toBe(true);
    expect(screen.queryByText(/Переписка с помощником:/)).toBeNull();
    expect(screen.getByText(HAND_OVER_PROMPT)).toBeTruthy();
  });

  it("keeps the conversation across closing and screens, and drops it after signing out", async () => {
    const panel = await openPanel();
    fake.on("api_request", { status: 200, body: { reply: "Да." } });
    await ask("Вопрос");
    fireEvent.click(within(panel).getByRole("button", { name: "Закрыть помощника" }));
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Помощник" }));
    fireEvent.click(screen.getByRole("button", { name: "История" }));
    fireEvent.click(screen.getByRole("button", { name: "Помощник" }));
    expect(messages(panel)).toEqual(["Вы: Вопрос", "Помощник: Да."]);

    act(() => fake.emit("auth://changed", SIGNED_OUT));
    act(() => fake.emit("auth://changed", SIGNED_IN));
    expect(messages(document.getElementById("assistant-panel")!)).toEqual([]);
  });

  it("closes on Escape, but not while a dialog is open", async () => {
    const panel = await openPanel();
    fireEvent.click(screen.getByRole("button", { name: "Обратная связь" }));
    fireEvent.keyDown(document.body, { key: "Escape" });
    // The feedback dialog closed the panel on opening; open it again over the dialog.
    act(() => fireEvent.click(screen.getByRole("button", { name: "Помощник", hidden: true })));
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(panel.hidden).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Закрыть" }));
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(panel.hidden).toBe(true);
  });
});
