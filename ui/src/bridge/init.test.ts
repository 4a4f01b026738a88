import { describe, expect, it } from "vitest";
import { FakeBridge } from "../test/fakeBridge";
import { callCommand } from "./client";
import { diagnostics } from "./diagnostics";
import { BRIDGE_MISSING_MESSAGE, initBridge } from "./ipc";

// One file, one page: the bridge handle is set once and never cleared.
describe("initBridge", () => {
  it("refuses to start outside the program's window and guards commands until it succeeds", async () => {
    await expect(initBridge()).rejects.toThrow(BRIDGE_MISSING_MESSAGE);
    window.__TALMIRA_IPC__ = { invoke: () => Promise.resolve(1) } as never;
    await expect(initBridge()).rejects.toThrow(BRIDGE_MISSING_MESSAGE);

    await expect(callCommand("app_info")).rejects.toEqual({
      kind: "internal",
      code: "INTERNAL",
      message: "bridge is not initialised",
    });
    expect(diagnostics.entries.at(-1)).toMatchObject({ kind: "command", name: "app_info", code: "INTERNAL" });

    const fake = new FakeBridge().install();
    fake.on("app_info", { app_version: "1.0.0" });
    await expect(initBridge()).resolves.toBeUndefined();
    // The second call resolves at once, keeping the first handle.
    window.__TALMIRA_IPC__ = undefined;
    await expect(initBridge()).resolves.toBeUndefined();
    await expect(callCommand("app_info")).resolves.toEqual({ app_version: "1.0.0" });
  });
});
