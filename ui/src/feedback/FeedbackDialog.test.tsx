import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { diagnostics } from "../bridge";
import { flush, renderProvider, scriptStartup } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";
import { RunProvider } from "../run/context";
import { AppShell } from "../app/AppShell";
import { HAND_OVER_PROMPT } from "./AssistantPanel";
import { attachPicked, eventLine } from "./FeedbackDialog";
import { takeWindowPicture } from "./windowPicture";

vi.mock("./windowPicture", () => ({ takeWindowPicture: vi.fn() }));

const fake = setUpPageBridge();
afterEach(() => {
  vi.unstubAllGlobals();
});

async function openDialog(request?: Parameters<ReturnType<ReturnType<typeof renderProvider>["app"]>["openFeedback"]>[0]) {
  scriptStartup(fake);
  const r = renderProvider(
    <RunProvider>
      <AppShell />
    </RunProvider>,
  );
  await flush();
  act(() => r.app().openFeedback(request));
  return { ...r, dialog: screen.getByRole("dialog", { name: "Обратная связь" }) };
}

const choose = (label: string) => fireEvent.click(screen.getByRole("radio", { name: label }));
const typeMessage = (text: string) => fireEvent.change(screen.getByLabelText("Сообщение"), { target: { value: text } });
const send = async () => {
  fireEvent.click(screen.getByRole("button", { name: "Отправить" }));
  await flush();
};
const payloads = () => fake.callsOf("feedback_submit").map((c) => c.args.payload as Record<string, unknown>);
const file = (name: string, size: number | null = 1000) => ({ path: `/home/user/${name}`, name, size });

describe("checks before sending", () => {
  it("asks for a category, then for a message or a voice note", async () => {
    const { dialog } = await openDialog();
    await send();
    expect(within(dialog).getByRole("alert").textContent).toBe("Выберите, о чём сообщение.");
    choose("Что-то не работает");
    expect((screen.getByLabelText("Сообщение") as HTMLTextAreaElement).placeholder).toBe(
      "Что вы делали и что пошло не так? Какой текст ошибки показала программа?",
    );
    typeMessage("   ");
    await send();
    expect(within(dialog).getByRole("alert").textContent).toBe("Напишите сообщение или запишите голосовое.");
    expect(payloads()).toEqual([]);
  });
});

describe("the report", () => {
  it("sends its members in order, with the technical context taken when the form opened", async () => {
    diagnostics.push("command", "settings_get", { code: "IO_ERROR", ms: 3 });
    const { dialog } = await openDialog();
    fake.on("pick_files", [file("a.png")]).on("feedback_submit", { feedback_id: "FB-42", status: "received" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Приложить файлы" }));
    await flush();
    choose("Хочу предложить улучшение");
    typeMessage("  Добавьте тёмную тему.  ");
    await send();

    const [p] = payloads();
    expect(Object.keys(p)).toEqual(["client_feedback_id", "category", "message", "context_json", "attachment_paths"]);
    expect(p.client_feedback_id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(p).toMatchObject({ category: "improvement", message: "Добавьте тёмную тему.", attachment_paths: ["/home/user/a.png"] });
    const context = JSON.parse(p.context_json as string);
    expect(Object.keys(context)).toEqual(["app_version", "windows_version", "screen", "last_error_code", "events"]);
    expect(context).toMatchObject({ app_version: "0.1.0", screen: "run:home", last_error_code: "IO_ERROR" });
    expect(context.events.some((e: { name: string }) => e.name === "pick_files")).toBe(false);
    expect(context.events.length).toBeLessThanOrEqual(40);

    expect(within(dialog).getByText("Сообщение отправлено")).toBeTruthy();
    expect(within(dialog).getByText("FB-42")).toBeTruthy();
    expect(diagnostics.entries.at(-1)).toMatchObject({ kind: "action", name: "feedback:sent" });
  });

  it("leaves the technical data out when switched off", async () => {
    const { dialog } = await openDialog({ category: "bug" });
    expect((screen.getByRole("radio", { name: "Что-то не работает" }) as HTMLInputElement).checked).toBe(true);
    expect(within(dialog).getByText("Что именно будет отправлено")).toBeTruthy();
    fireEvent.click(screen.getByRole("checkbox", { name: "Приложить технические данные" }));
    expect(within(dialog).queryByText("Что именно будет отправлено")).toBeNull();
    fake.on("feedback_submit", { feedback_id: "1", status: "ok" });
    typeMessage("Падает.");
    await send();
    expect(payloads()[0]).not.toHaveProperty("context_json");
  });

  it("keeps everything after a network failure and sends the same id again", async () => {
    const { dialog } = await openDialog({ category: "other" });
    fake.reject("feedback_submit", { kind: "network", code: "OFFLINE", message: "offline" });
    typeMessage("Текст");
    await send();
    expect(within(dialog).getByRole("alert").textContent).toBe(
      "Нет связи с сервером, сообщение не отправлено. Попробуйте ещё раз, когда появится интернет — введённое сохранится, пока окно открыто.",
    );
    fake.reject("feedback_submit", { kind: "validation", code: "INVALID_INPUT", message: "Сообщение длиннее 20 000 символов." });
    await send();
    expect(within(dialog).getByRole("alert").textContent).toBe("Сообщение длиннее 20 000 символов.");
    expect((screen.getByLabelText("Сообщение") as HTMLTextAreaElement).value).toBe("Текст");
    const [first, second] = payloads();
    expect(second.client_feedback_id).toBe(first.client_feedback_id);
  });

  it("starts afresh on every opening", async () => {
    const { app } = await openDialog({ category: "other" });
    typeMessage("Черновик");
    fireEvent.click(screen.getByRole("button", { name: "Отмена" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    act(() => app().openFeedback());
    expect((screen.getByLabelText("Сообщение") as HTMLTextAreaElement).value).toBe("");
  });

  it("shows the technical context line by line", () => {
    expect(eventLine({ t: "2026-12-15T10:00:00.000Z", kind: "command", name: "settings_get", code: "IO_ERROR", ms: 3 })).toBe(
      "2026-12-15T10:00:00.000Z  command settings_get  IO_ERROR  3 мс",
    );
    expect(eventLine({ t: "2026-12-15T10:00:00.000Z", kind: "screen", name: "history" })).toBe("2026-12-15T10:00:00.000Z  screen  history");
  });
});

describe("the assistant's conversation", () => {
  const conversation = [
    { role: "user", content: "Где файлы?" },
    { role: "assistant", content: "В папке результатов." },
  ];

  it("arrives with its prompt and count, and goes along unless dropped", async () => {
    const { dialog } = await openDialog({ category: "other", prompt: HAND_OVER_PROMPT, conversation });
    expect((screen.getByLabelText("Сообщение") as HTMLTextAreaElement).placeholder).toBe(HAND_OVER_PROMPT);
    expect(within(dialog).getAllByText(HAND_OVER_PROMPT)).toHaveLength(1);
    expect(within(dialog).getByText(/^Переписка с помощником: 2\u00A0сообщения$/, { normalizer: (s) => s })).toBeTruthy();
    fake.on("feedback_submit", { feedback_id: "1", status: "ok" });
    typeMessage("Не нашёл.");
    await send();
    expect(JSON.parse(payloads()[0].support_conversation_json as string)).toEqual(conversation);
  });

  it("is left out after «Не прикладывать»", async () => {
    const { dialog } = await openDialog({ category: "other", conversation });
    fireEvent.click(within(dialog).getByRole("button", { name: "Не прикладывать" }));
    expect(within(dialog).queryByText(/Переписка с помощником/)).toBeNull();
    fake.on("feedback_submit", { feedback_id: "1", status: "ok" });
    typeMessage("Текст");
    await send();
    expect(payloads()[0]).not.toHaveProperty("support_conversation_json");
  });
});

describe("attachments", () => {
  it.each<[string, number, number[], number, string | null]>([
    ["seven small files into an empty list", 0, [1, 1, 1, 1, 1, 1, 1], 5, "Можно приложить не больше 5 файлов."],
    ["exactly the free places", 3, [1, 1], 5, null],
    ["a file over 10 MiB", 0, [10 * 1024 * 1024 + 1, 10 * 1024 * 1024], 1, "Больше 10 МБ, не приложены: «f0»."],
  ])("%s", (_name, before, sizes, after, note) => {
    const attached = Array.from({ length: before }, (_, i) => file(`old${i}`));
    const picked = sizes.map((s, i) => file(`f${i}`, s));
    const r = attachPicked(attached, picked);
    expect(r.files).toHaveLength(after);
    expect(r.note).toBe(note);
  });

  it("shows the limits before sending: the rule, the files left out and the button held at five", async () => {
    const { dialog } = await openDialog();
    expect(within(dialog).getByText("До 5 файлов по 10 МБ. Файлы Excel не прикладываются автоматически — только те, что вы выберете сами.")).toBeTruthy();
    const big = file("архив.zip", 10 * 1024 * 1024 + 1);
    fake.on("pick_files", [big, ...Array.from({ length: 6 }, (_, i) => file(`снимок ${i}.png`))]);
    const attach = within(dialog).getByRole("button", { name: "Приложить файлы" }) as HTMLButtonElement;
    fireEvent.click(attach);
    await flush();
    expect(within(dialog).getByText("Больше 10 МБ, не приложены: «архив.zip». Можно приложить не больше 5 файлов.")).toBeTruthy();
    expect(within(dialog).getAllByRole("button", { name: /^Убрать «снимок/ })).toHaveLength(5);
    expect(attach.disabled).toBe(true);
    expect(payloads()).toEqual([]);
    fake.on("feedback_submit", { feedback_id: "FB-9", status: "received" });
    choose("Другое");
    typeMessage("Снимки экрана");
    await send();
    expect(payloads()[0].attachment_paths).toEqual([0, 1, 2, 3, 4].map((i) => `/home/user/снимок ${i}.png`));
    expect(within(dialog).getByText(/^Номер обращения:/).textContent).toBe("Номер обращения: FB-9. Спасибо, что помогаете сделать программу лучше.");
  });

  it("adds nothing for a file already attached, counts a file of unknown size, and removes by path", async () => {
    const { dialog } = await openDialog();
    fake.on("pick_files", [file("a.pdf", null)]);
    const attach = within(dialog).getByRole("button", { name: "Приложить файлы" });
    fireEvent.click(attach);
    await flush();
    fireEvent.click(attach);
    await flush();
    expect(within(dialog).getAllByRole("listitem")).toHaveLength(1);
    expect(within(dialog).queryByText(/не приложены|не больше/)).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "Убрать «a.pdf»" }));
    expect(within(dialog).queryAllByRole("listitem")).toHaveLength(0);

    fake.reject("pick_files", { kind: "internal", code: "DIALOG_FAILED", message: "Не удалось открыть окно выбора файлов." });
    fireEvent.click(attach);
    await flush();
    expect(within(dialog).getByText("Не удалось открыть окно выбора файлов.")).toBeTruthy();
  });

  it("holds a picture of the window and sends it without its data-URL header", async () => {
    vi.mocked(takeWindowPicture).mockResolvedValueOnce("data:image/png;base64,iVBORw0KGgo=");
    const { dialog } = await openDialog({ category: "bug" });
    const button = within(dialog).getByRole("button", { name: "Приложить снимок окна программы" }) as HTMLButtonElement;
    fireEvent.click(button);
    await flush();
    expect(within(dialog).getByRole("img", { name: "Снимок окна программы" })).toBeTruthy();
    expect(button.disabled).toBe(true);
    fake.on("feedback_submit", { feedback_id: "1", status: "ok" });
    typeMessage("См. снимок");
    await send();
    expect(payloads()[0].screenshot_png_base64).toBe("iVBORw0KGgo=");
  });

  it("says so when the picture cannot be taken", async () => {
    vi.mocked(takeWindowPicture).mockRejectedValueOnce(new Error("canvas"));
    const { dialog } = await openDialog();
    fireEvent.click(within(dialog).getByRole("button", { name: "Приложить снимок окна программы" }));
    await flush();
    expect(within(dialog).getByRole("alert").textContent).toBe("Не удалось сделать снимок окна. Можно приложить файл со скриншотом.");
  });
});

describe("focus", () => {
  async function openShell() {
    scriptStartup(fake);
    renderProvider(
      <RunProvider>
        <AppShell />
      </RunProvider>,
    );
    await flush();
  }
  // A click focuses the button in the window, as jsdom's click does not.
  const press = (button: HTMLElement) => {
    button.focus();
    fireEvent.click(button);
  };
  const escape = (dialog: HTMLElement) =>
    act(() => {
      dialog.dispatchEvent(new Event("cancel", { cancelable: true }));
    });

  it.each<[string, (dialog: HTMLElement) => void]>([
    ["Escape", escape],
    ["«Отмена»", (dialog) => fireEvent.click(within(dialog).getByRole("button", { name: "Отмена" }))],
    ["the close button", (dialog) => fireEvent.click(within(dialog).getByRole("button", { name: "Закрыть" }))],
  ])("goes back to the button that opened it after %s", async (_name, close) => {
    await openShell();
    const opener = within(screen.getByRole("complementary", { name: "Боковая панель" })).getByRole("button", { name: "Обратная связь" });
    press(opener);
    const dialog = screen.getByRole("dialog", { name: "Обратная связь" });
    expect(dialog.contains(document.activeElement)).toBe(true);
    close(dialog);
    expect(screen.queryByRole("dialog", { name: "Обратная связь" })).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("goes back to the sidebar after the assistant's hand-over", async () => {
    await openShell();
    const assistant = screen.getByRole("button", { name: "Помощник" });
    press(assistant);
    press(screen.getByRole("button", { name: "Передать разработчику" }));
    const dialog = screen.getByRole("dialog", { name: "Обратная связь" });
    escape(dialog);
    expect(document.activeElement).toBe(assistant);
  });
});
