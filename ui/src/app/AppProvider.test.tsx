import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { diagnostics } from "../bridge";
import {
  ENGINE_READY,
  ENGINE_STARTING,
  SIGNED_IN,
  SIGNED_OUT,
  flush,
  renderApp,
  renderProvider,
  scriptStartup,
} from "../test/harness";
import { useApp } from "../shared/appContext";
import { useRun } from "../run/context";
import { setUpPageBridge } from "../test/pageBridge";

const fake = setUpPageBridge();
afterEach(() => {
  vi.useRealTimers();
});

const commandsSent = () => fake.calls.filter((c) => !c.cmd.startsWith("plugin:")).map((c) => c.cmd);
const lastAction = () => diagnostics.entries.filter((e) => e.kind === "action").at(-1);
const refreshes = () => fake.callsOf("auth_status").filter((c) => c.args.refresh === true).length;

describe("start-up", () => {
  it("issues the three calls together, then subscribes, and shows the shell when all have answered", async () => {
    fake.hold("app_info").hold("settings_get").hold("auth_status").on("history_list", []);
    renderApp();
    await flush();
    expect(fake.calls.slice(0, 3)).toEqual([
      { cmd: "app_info", args: {} },
      { cmd: "settings_get", args: {} },
      { cmd: "auth_status", args: { refresh: false } },
    ]);
    expect(fake.callsOf("plugin:event|listen").map((c) => c.args.event)).toEqual([
      "auth://changed",
      "net://status",
      "engine://status",
    ]);
    expect(screen.getByText("Запускаем «Тальмира»…")).toBeTruthy();

    fake.takePending("settings_get").resolve({ threshold_pct: 5, output_dir: null, use_ai: true, skip_auth: false });
    fake.takePending("auth_status").resolve(SIGNED_IN);
    await flush();
    expect(screen.queryByRole("navigation", { name: "Разделы" })).toBeNull();

    fake.takePending("app_info").resolve({ app_version: "0.1.0", online: true, default_output_dir: "/o", engine: ENGINE_READY });
    await flush();
    expect(screen.getByRole("navigation", { name: "Разделы" })).toBeTruthy();
    expect(commandsSent().slice(3)).toEqual(["history_list", "auth_status"]);
    expect(refreshes()).toBe(1);
  });

  it("shows the first failure and retries only the three calls", async () => {
    scriptStartup(fake);
    fake.reject("settings_get", { kind: "internal", code: "IO_ERROR", message: "Не удалось прочитать настройки." });
    renderApp();
    await flush();
    expect(screen.getByRole("alert").textContent).toContain("Программа не запустилась");
    expect(screen.getByText("Не удалось прочитать настройки.")).toBeTruthy();
    expect(fake.callsOf("history_list")).toHaveLength(0);

    fake.calls = [];
    fake.on("settings_get", { threshold_pct: 5, output_dir: null, use_ai: true, skip_auth: false });
    fireEvent.click(screen.getByRole("button", { name: "Повторить запуск" }));
    expect(screen.getByText("Запускаем «Тальмира»…")).toBeTruthy();
    await flush();
    expect(fake.calls.slice(0, 3).map((c) => c.cmd)).toEqual(["app_info", "settings_get", "auth_status"]);
    // The provider's subscriptions stay; only the shell's and the run's own come new.
    expect(fake.callsOf("plugin:event|listen").map((c) => c.args.event)).toEqual(["app://close-blocked", "engine://progress", "generate://stage", "engine://status"]);
    expect(screen.getByRole("navigation", { name: "Разделы" })).toBeTruthy();
  });

  it.each<[string, boolean, boolean, number]>([
    ["signed in and online", true, true, 1],
    ["signed in and offline", true, false, 0],
    ["signed out and online", false, true, 0],
  ])("refreshes the account status at start only when %s", async (_name, signedIn, online, expected) => {
    scriptStartup(fake, { auth: signedIn ? SIGNED_IN : SIGNED_OUT, info: { online }, settings: { skip_auth: true } });
    renderApp();
    await flush();
    expect(refreshes()).toBe(expected);
  });

  it("keeps going with an empty history when the history cannot be read", async () => {
    scriptStartup(fake);
    fake.reject("history_list", "boom");
    const { app } = renderProvider();
    await flush();
    expect(app().history).toEqual([]);
  });
});

describe("engine status poll", () => {
  beforeEach(() => vi.useFakeTimers());

  const advance = (ms: number) => act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

  it("polls every 2,000 ms while starting and stops on a ready answer", async () => {
    scriptStartup(fake, { info: { engine: ENGINE_STARTING } });
    fake.on("engine_status", ENGINE_STARTING);
    renderApp();
    await flush();
    expect(screen.getByText("Запускаем модуль обработки файлов…")).toBeTruthy();
    await advance(1_999);
    expect(fake.callsOf("engine_status")).toHaveLength(0);
    await advance(1);
    expect(fake.callsOf("engine_status")).toHaveLength(1);
    await advance(2_000);
    expect(fake.callsOf("engine_status")).toHaveLength(2);

    fake.on("engine_status", ENGINE_READY);
    await advance(2_000);
    expect(fake.callsOf("engine_status")).toHaveLength(3);
    await advance(10_000);
    expect(fake.callsOf("engine_status")).toHaveLength(3);
    expect(screen.queryByText("Запускаем модуль обработки файлов…")).toBeNull();
  });

  it("stops on a ready event and starts again on restarting", async () => {
    scriptStartup(fake, { info: { engine: ENGINE_STARTING } });
    fake.hold("engine_status");
    renderApp();
    await flush();
    await advance(2_000);
    expect(fake.pendingCount("engine_status")).toBe(1);

    act(() => fake.emit("engine://status", ENGINE_READY));
    // The answer of the poll that was under way is stale by now.
    fake.takePending("engine_status").resolve(ENGINE_STARTING);
    await advance(6_000);
    expect(fake.callsOf("engine_status")).toHaveLength(1);
    expect(lastAction()).toMatchObject({ name: "engine:ready" });

    act(() => fake.emit("engine://status", { state: "restarting", engine_version: null, message: null }));
    expect(screen.getByText("Перезапускаем модуль обработки файлов…")).toBeTruthy();
    await advance(2_000);
    expect(fake.callsOf("engine_status")).toHaveLength(2);

    act(() => fake.emit("engine://status", { state: "failed", engine_version: null, message: null }));
    await advance(6_000);
    expect(fake.callsOf("engine_status")).toHaveLength(2);
    expect(screen.getByRole("alert").textContent).toContain("Модуль обработки файлов не работает.");
  });
});

describe("refresh on focus and on reconnection", () => {
  beforeEach(() => vi.useFakeTimers());

  it("refreshes at most once per 10,000 ms of focus events", async () => {
    scriptStartup(fake);
    renderApp();
    await flush();
    const atStart = refreshes();
    const focusAfter = async (ms: number) => {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(ms);
        window.dispatchEvent(new Event("focus"));
      });
    };
    await focusAfter(0);
    expect(refreshes()).toBe(atStart + 1);
    await focusAfter(9_999);
    expect(refreshes()).toBe(atStart + 1);
    await focusAfter(1);
    expect(refreshes()).toBe(atStart + 2);
    await focusAfter(10_000);
    expect(refreshes()).toBe(atStart + 3);

    // Offline: focus does nothing; back online the interval starts afresh.
    act(() => fake.emit("net://status", { online: false }));
    await focusAfter(20_000);
    expect(refreshes()).toBe(atStart + 3);
    act(() => fake.emit("net://status", { online: true }));
    await flush();
    expect(refreshes()).toBe(atStart + 4);
    await focusAfter(1);
    expect(refreshes()).toBe(atStart + 5);
  });

  it("refreshes once per online event while signed in, and records the change", async () => {
    scriptStartup(fake);
    renderApp();
    await flush();
    const atStart = refreshes();
    act(() => fake.emit("net://status", { online: true }));
    act(() => fake.emit("net://status", { online: true }));
    await flush();
    expect(refreshes()).toBe(atStart + 2);
    expect(lastAction()).toMatchObject({ name: "net:online" });

    act(() => fake.emit("net://status", { online: false }));
    expect(screen.getByText("Нет связи с сервером.")).toBeTruthy();
    expect(lastAction()).toMatchObject({ name: "net:offline" });
  });
});

describe("sign-in screen and local mode", () => {
  it("shows only the sign-in screen, then the shell after continuing without an account", async () => {
    scriptStartup(fake, { auth: SIGNED_OUT });
    fake.on("settings_set", (args) => args.settings);
    renderApp();
    await flush();
    expect(screen.queryByRole("navigation", { name: "Разделы" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Работать без входа" }));
    fireEvent.click(screen.getByRole("button", { name: "Продолжить без входа" }));
    await flush();
    expect(fake.callsOf("settings_set")[0].args).toEqual({
      settings: { threshold_pct: 5, output_dir: null, use_ai: true, skip_auth: true },
    });
    expect(diagnostics.entries.map((e) => e.name)).toContain("auth:local_mode");
    expect(screen.getByRole("navigation", { name: "Разделы" })).toBeTruthy();

    // "Войти" brings the sign-in screen back; signing in hides it.
    fireEvent.click(screen.getAllByRole("button", { name: "Войти" })[0]);
    expect(screen.queryByRole("navigation", { name: "Разделы" })).toBeNull();
    act(() => fake.emit("auth://changed", SIGNED_IN));
    expect(screen.getByRole("navigation", { name: "Разделы" })).toBeTruthy();
    expect(screen.queryByText("Работа без входа")).toBeNull();
  });

  it("stores skip_auth false on logout before taking the signed-out status", async () => {
    scriptStartup(fake, { settings: { skip_auth: true } });
    fake.on("auth_logout", SIGNED_OUT).on("settings_set", (args) => args.settings);
    const { app } = renderProvider();
    await flush();
    await act(() => app().logout());
    expect(commandsSent().slice(-2)).toEqual(["auth_logout", "settings_set"]);
    expect(app().settings.skip_auth).toBe(false);
    expect(app().authVisible).toBe(true);
    expect(diagnostics.entries.at(-1)).toMatchObject({ name: "auth:logout" });
  });

  it("leaves everything as it was when the logout fails", async () => {
    scriptStartup(fake, { settings: { skip_auth: true } });
    fake.reject("auth_logout", { kind: "network", code: "OFFLINE", message: "Нет связи." });
    const { app } = renderProvider();
    await flush();
    await expect(act(() => app().logout())).rejects.toMatchObject({ code: "OFFLINE" });
    expect(app().loggedIn).toBe(true);
    expect(fake.callsOf("settings_set")).toHaveLength(0);
  });

  it("keeps the settings when a save fails", async () => {
    scriptStartup(fake, { auth: SIGNED_OUT });
    fake.reject("settings_set", { kind: "validation", code: "INVALID_INPUT", message: "Порог" });
    const { app } = renderProvider();
    await flush();
    await expect(act(() => app().continueWithoutLogin())).rejects.toMatchObject({ code: "INVALID_INPUT" });
    expect(app().settings.skip_auth).toBe(false);
    expect(app().authVisible).toBe(true);
  });
});

describe("context members", () => {
  it.each<[string, unknown, boolean]>([
    ["false", false, true],
    ["absent", undefined, false],
    ["true", true, false],
  ])("emailUnverified when the flag is %s", async (_name, flag, expected) => {
    const user = { id: "7", email: "a@b.ru", full_name: null, ...(flag === undefined ? {} : { email_verified: flag }) };
    scriptStartup(fake, { auth: { ...SIGNED_IN, user: user as never } });
    const { app } = renderProvider();
    await flush();
    expect(app().emailUnverified).toBe(expected);
    act(() => app().openVerify());
    expect(app().verifyOpen).toBe(expected);
  });

  it("takes the output folder from the settings, else the default, and live online and engine in info", async () => {
    scriptStartup(fake, { settings: { output_dir: "/srv/out" } });
    const { app } = renderProvider();
    await flush();
    expect(app().defaultOutputDir).toBe("/srv/out");
    act(() => fake.emit("net://status", { online: false }));
    act(() => fake.emit("engine://status", ENGINE_STARTING));
    expect(app().info.online).toBe(false);
    expect(app().info.engine).toEqual(ENGINE_STARTING);
  });

  it("turns a failure to open a file into an error toast", async () => {
    scriptStartup(fake);
    fake.reject("open_path", { kind: "validation", code: "INVALID_INPUT", message: "Файл или папка не найдены. Возможно, они были перемещены или удалены." });
    fake.on("reveal_path", null);
    const { app } = renderProvider();
    await flush();
    await act(() => app().open("/gone.xlsx"));
    await act(() => app().reveal("/there.xlsx"));
    expect(app().toasts.map((t) => [t.text, t.tone])).toEqual([
      ["Файл или папка не найдены. Возможно, они были перемещены или удалены.", "error"],
    ]);
  });

  it("closes the assistant when feedback opens", async () => {
    scriptStartup(fake);
    const { app } = renderProvider();
    await flush();
    act(() => app().setAssistantOpen(true));
    act(() => app().openFeedback());
    expect(app().assistantOpen).toBe(false);
    expect(app().feedback).toEqual({});
    expect(diagnostics.entries.slice(-2).map((e) => e.name)).toEqual(["assistant:open", "feedback:open"]);
  });

  it("fails outside its providers", () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    function App() {
      useApp();
      return null;
    }
    function Run() {
      useRun();
      return null;
    }
    expect(() => render(<App />)).toThrow("useApp outside AppProvider");
    expect(() => render(<Run />)).toThrow("useRun outside RunProvider");
    errors.mockRestore();
  });
});
