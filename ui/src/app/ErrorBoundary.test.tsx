import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BAD_EVENT_PAYLOAD, diagnostics } from "../bridge";
import { ENGINE_READY, flush, renderApp, scriptStartup } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";
import { ErrorBoundary, RENDER_ERROR } from "./ErrorBoundary";

const fake = setUpPageBridge();
afterEach(() => {
  vi.restoreAllMocks();
});

const shellShown = () => screen.queryByRole("navigation", { name: "Разделы" }) !== null;

describe("status events that do not read", () => {
  it.each<[string, unknown]>([
    ["auth://changed", null],
    ["auth://changed", "signed_in"],
    ["auth://changed", { logged_in: true }],
    ["engine://status", null],
    ["engine://status", "ready"],
    ["net://status", null],
  ])("%s with %j leaves the shell as it was", async (event, payload) => {
    scriptStartup(fake);
    renderApp();
    await flush();
    expect(shellShown()).toBe(true);
    act(() => fake.emit(event, payload));
    await flush();
    expect(shellShown()).toBe(true);
    expect(screen.queryByText("Запускаем «Тальмира»…")).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(diagnostics.entries.at(-1)).toMatchObject({ kind: "error", name: `event:${event}`, code: BAD_EVENT_PAYLOAD });
    // Well-formed events still go through.
    act(() => fake.emit("engine://status", { ...ENGINE_READY, state: "restarting" }));
    expect(screen.getByText("Перезапускаем модуль обработки файлов…")).toBeTruthy();
  });
});

describe("ErrorBoundary", () => {
  it("shows a way back when a screen throws, and renders it again on request", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const state = { broken: true };
    function Screen() {
      if (state.broken) throw new Error("render failed");
      return <p>Экран</p>;
    }
    const reload = vi.fn();
    render(
      <ErrorBoundary reload={reload}>
        <Screen />
      </ErrorBoundary>,
    );
    expect(screen.getByRole("alert").textContent).toContain("Не удалось показать экран");
    expect(diagnostics.entries.at(-1)).toMatchObject({ kind: "error", name: "render", code: RENDER_ERROR });

    fireEvent.click(screen.getByRole("button", { name: "Перезагрузить окно" }));
    expect(reload).toHaveBeenCalledTimes(1);

    state.broken = false;
    fireEvent.click(screen.getByRole("button", { name: "Попробовать ещё раз" }));
    expect(screen.getByText("Экран")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
