import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush, renderProvider, scriptStartup } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";
import { ToastStack } from "./ToastStack";

const fake = setUpPageBridge();
beforeEach(() => {
  vi.useFakeTimers();
  scriptStartup(fake);
});
afterEach(() => {
  vi.useRealTimers();
});

async function setup() {
  const r = renderProvider(<ToastStack />);
  await flush();
  return r;
}

const texts = () => Array.from(screen.getByRole("status").querySelectorAll("p")).map((p) => p.textContent);
const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));

describe("ToastStack", () => {
  it("keeps the last four toasts with fresh ids", async () => {
    const { app } = await setup();
    act(() => {
      for (let i = 1; i <= 5; i++) app().notify(`т${i}`);
    });
    expect(texts()).toEqual(["т2", "т3", "т4", "т5"]);
    const ids = app().toasts.map((t) => t.id);
    expect(new Set(ids).size).toBe(4);
    expect(ids).toEqual([...ids].sort((a, b) => a - b));
  });

  it("removes info and success toasts after 6,000 ms and keeps error toasts", async () => {
    const { app } = await setup();
    act(() => {
      app().notify("Сохранено", "success");
      app().notify("Сбой", "error");
      app().notify("Готово");
    });
    await advance(5_999);
    expect(texts()).toEqual(["Сохранено", "Ошибка: Сбой", "Готово"]);
    await advance(1);
    expect(texts()).toEqual(["Ошибка: Сбой"]);
    await advance(600_000);
    expect(texts()).toEqual(["Ошибка: Сбой"]);
    fireEvent.click(screen.getByRole("button", { name: "Скрыть уведомление" }));
    expect(texts()).toEqual([]);
  });

  it("pauses every timer while the pointer rests on the stack", async () => {
    const { app } = await setup();
    act(() => app().notify("раньше"));
    await advance(4_000);
    const stack = screen.getByRole("status");
    fireEvent.pointerEnter(stack);
    act(() => app().notify("во время паузы"));
    await advance(30_000);
    expect(texts()).toEqual(["раньше", "во время паузы"]);
    fireEvent.pointerLeave(stack);
    await advance(1_999);
    expect(texts()).toEqual(["раньше", "во время паузы"]);
    await advance(1);
    expect(texts()).toEqual(["во время паузы"]);
    await advance(4_000);
    expect(texts()).toEqual([]);
  });

  it("stays paused while the focus moves between toasts", async () => {
    const { app } = await setup();
    act(() => {
      app().notify("один");
      app().notify("два");
    });
    const [first, second] = screen.getAllByRole("button", { name: "Скрыть уведомление" });
    act(() => first.focus());
    act(() => second.focus());
    await advance(10_000);
    expect(texts()).toEqual(["один", "два"]);
    act(() => second.blur());
    await advance(6_000);
    expect(texts()).toEqual([]);
  });

  it("ends the pause when the toast that had the focus goes away", async () => {
    const { app } = await setup();
    act(() => {
      app().notify("первое");
      app().notify("второе");
    });
    const [first] = screen.getAllByRole("button", { name: "Скрыть уведомление" });
    act(() => first.focus());
    await advance(10_000);
    expect(texts()).toEqual(["первое", "второе"]);
    // Closing the focused toast removes its element; no focusout follows.
    fireEvent.click(first);
    expect(document.activeElement).toBe(document.body);
    act(() => app().notify("третье"));
    await advance(6_000);
    expect(texts()).toEqual([]);
  });

  it("cancels the timer of a dismissed toast", async () => {
    const { app } = await setup();
    act(() => app().notify("a"));
    const id = app().toasts[0].id;
    act(() => app().dismissToast(id));
    act(() => app().notify("b"));
    await advance(3_000);
    expect(texts()).toEqual(["b"]);
    expect(vi.getTimerCount()).toBe(1);
  });
});
