import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { diagnostics } from "../bridge";
import { SIGNED_IN, SIGNED_OUT, flush, renderApp, renderProvider, scriptStartup } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";
import { RunProvider } from "../run/context";
import { AppShell } from "./AppShell";
import { diagnosticScreenName } from "../shared/screenName";

const fake = setUpPageBridge();
afterEach(() => {
  vi.useRealTimers();
});

const screens = () => diagnostics.entries.filter((e) => e.kind === "screen").map((e) => e.name);

describe("diagnostic screen name", () => {
  it.each<[boolean, string, string, string]>([
    [true, "run", "home", "auth"],
    [false, "run", "preview", "run:preview"],
    [false, "history", "preview", "history"],
    [false, "settings", "home", "settings"],
  ])("auth %s, %s, step %s → %s", (authVisible, section, step, name) => {
    expect(diagnosticScreenName(authVisible, section, step)).toBe(name);
  });

  it("records the first screen, and a section change twice", async () => {
    scriptStartup(fake);
    renderApp();
    await flush();
    const before = screens().length;
    expect(screens().at(-1)).toBe("run:home");
    fireEvent.click(screen.getByRole("button", { name: "История" }));
    expect(screens().slice(before)).toEqual(["history", "history"]);
    expect(screen.getByRole("button", { name: "История" }).getAttribute("aria-current")).toBe("page");
    expect(screen.getByRole("heading", { level: 1, name: "История" })).toBeTruthy();
  });

  it("records auth while only the sign-in screen shows", async () => {
    scriptStartup(fake, { auth: SIGNED_OUT });
    renderApp();
    await flush();
    expect(screens().at(-1)).toBe("auth");
    expect(screen.queryByRole("complementary", { name: "Боковая панель" })).toBeNull();
  });
});

describe("shell", () => {
  it("toggles the assistant panel from the sidebar", async () => {
    scriptStartup(fake);
    renderApp();
    await flush();
    const toggle = screen.getByRole("button", { name: "Помощник" });
    expect(toggle.getAttribute("aria-controls")).toBe("assistant-panel");
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    expect(document.getElementById("assistant-panel")?.hidden).toBe(true);
    fireEvent.click(toggle);
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    expect(document.getElementById("assistant-panel")?.hidden).toBe(false);
  });

  it("moves the focus to the section heading from the skip link", async () => {
    scriptStartup(fake);
    renderApp();
    await flush();
    fireEvent.click(screen.getByText("Перейти к содержимому"));
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1, name: "Новый пересчёт" }));
  });

  it("shows the sign-in card only while signed out", async () => {
    scriptStartup(fake, { auth: SIGNED_OUT, settings: { skip_auth: true } });
    renderApp();
    await flush();
    expect(screen.getByText("Работа без входа")).toBeTruthy();
    act(() => fake.emit("auth://changed", SIGNED_IN));
    expect(screen.queryByText("Работа без входа")).toBeNull();
  });

  it("checks the connection from the offline banner and waits for the event to hide it", async () => {
    scriptStartup(fake, { info: { online: false } });
    fake.hold("net_check");
    renderApp();
    await flush();
    const button = screen.getByRole("button", { name: "Проверить связь" });
    fireEvent.click(button);
    expect(button.getAttribute("aria-busy")).toBe("true");
    fake.takePending("net_check").resolve({ online: true });
    await flush();
    expect(button.getAttribute("aria-busy")).toBeNull();
    expect(screen.getByText("Нет связи с сервером.")).toBeTruthy();
    act(() => fake.emit("net://status", { online: true }));
    expect(screen.queryByText("Нет связи с сервером.")).toBeNull();
  });

  it.each<[string | null, string]>([
    [null, "Перезапустите программу. Если не поможет — переустановите её и напишите нам через «Обратную связь»."],
    ["Версия модуля обработки не подходит к этой версии программы. Переустановите программу.", "Версия модуля обработки не подходит к этой версии программы. Переустановите программу."],
  ])("explains a failed engine (message %j)", async (message, shown) => {
    scriptStartup(fake, { info: { engine: { state: "failed", engine_version: null, message } } });
    renderApp();
    await flush();
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toBe(`Модуль обработки файлов не работает. ${shown}`);
  });
});

describe("when the sign-in state flips", () => {
  const shell = () => renderProvider(
    <RunProvider>
      <AppShell />
    </RunProvider>,
  );
  const openDialog = () => [...document.querySelectorAll("dialog")].find((d) => d.open);

  it.each<[string, boolean]>([
    ["signing out", true],
    ["signing in", false],
  ])("keeps the feedback dialog and the toasts mounted on %s", async (_name, signedIn) => {
    vi.useFakeTimers();
    scriptStartup(fake, { auth: signedIn ? SIGNED_IN : SIGNED_OUT });
    const { app } = shell();
    await flush();
    act(() => app().openFeedback());
    act(() => app().notify("Настройки сохранены", "success"));
    const dialog = openDialog();
    expect(dialog?.querySelector("h2")?.textContent).toBe("Обратная связь");
    await act(() => vi.advanceTimersByTimeAsync(4_000));

    act(() => fake.emit("auth://changed", signedIn ? SIGNED_OUT : SIGNED_IN));
    expect(screen.queryByRole("navigation", { name: "Разделы" }) !== null).toBe(!signedIn);
    expect(openDialog()).toBe(dialog);
    expect(screen.getByText("Настройки сохранены")).toBeTruthy();
    // The toast's timer goes on from where it was.
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    expect(screen.queryByText("Настройки сохранены")).toBeNull();
  });
});
