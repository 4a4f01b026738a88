import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PausableTimer } from "./PausableTimer";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("PausableTimer", () => {
  it("keeps the remaining time across pauses", () => {
    const action = vi.fn();
    const t = new PausableTimer(6_000, action);
    vi.advanceTimersByTime(10_000);
    expect(action).not.toHaveBeenCalled(); // not started yet
    t.resume();
    vi.advanceTimersByTime(4_000);
    t.pause();
    vi.advanceTimersByTime(60_000);
    expect(action).not.toHaveBeenCalled();
    t.resume();
    vi.advanceTimersByTime(1_999);
    expect(action).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(action).toHaveBeenCalledTimes(1);
    expect(t.done).toBe(true);
    t.resume();
    vi.advanceTimersByTime(10_000);
    expect(action).toHaveBeenCalledTimes(1);
  });

  it("ignores a second resume and never fires once cancelled", () => {
    const action = vi.fn();
    const t = new PausableTimer(1_000, action);
    t.resume();
    vi.advanceTimersByTime(600);
    t.resume();
    vi.advanceTimersByTime(400);
    expect(action).toHaveBeenCalledTimes(1);

    const c = new PausableTimer(1_000, action);
    c.resume();
    c.cancel();
    c.resume();
    vi.advanceTimersByTime(5_000);
    expect(action).toHaveBeenCalledTimes(1);
  });

  it("does not let the remaining time go below zero", () => {
    const action = vi.fn();
    const t = new PausableTimer(100, action);
    t.resume();
    vi.setSystemTime(Date.now() + 500); // the clock jumps without the timer firing
    t.pause();
    t.resume();
    vi.advanceTimersByTime(0);
    expect(action).toHaveBeenCalledTimes(1);
  });
});
