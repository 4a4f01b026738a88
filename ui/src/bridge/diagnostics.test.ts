import { describe, expect, it } from "vitest";
import { DiagnosticsLog, isDiagnosticCode, isDiagnosticName } from "./diagnostics";

describe("diagnostic patterns", () => {
  it.each<[string, boolean]>([
    ["auth:logout", true],
    ["engine:files.inspect", true],
    ["api:GET:/v1/me", true],
    ["run_step-2", true],
    ["a".repeat(64), true],
    ["a".repeat(65), false],
    ["", false],
    ["пересчёт", false],
    ["has space", false],
    ["api:GET:/v1/me?x=1", false],
  ])("name %j accepted: %s", (name, ok) => {
    expect(isDiagnosticName(name)).toBe(ok);
  });

  it.each<[unknown, boolean]>([
    ["UNAUTHORIZED", true],
    ["HTTP_404", true],
    ["A".repeat(48), true],
    ["A".repeat(49), false],
    ["Unauthorized", false],
    ["BAD-CODE", false],
    ["", false],
    [42, false],
  ])("code %j accepted: %s", (code, ok) => {
    expect(isDiagnosticCode(code)).toBe(ok);
  });
});

describe("DiagnosticsLog", () => {
  const fixedNow = () => new Date(Date.UTC(2024, 4, 6, 7, 8, 9, 10));

  it("builds entries with keys in order and only the extras that hold", () => {
    const log = new DiagnosticsLog(80, fixedNow);
    log.push("command", "settings_get", { ms: 12.5 });
    log.push("command", "auth_login", { code: "UNAUTHORIZED", ms: 3 });
    log.push("action", "net:online", { code: "not a code", ms: Number.NaN });
    log.push("screen", "bad name!");
    expect(log.entries).toEqual([
      { t: "2024-05-06T07:08:09.010Z", kind: "command", name: "settings_get", ms: 13 },
      { t: "2024-05-06T07:08:09.010Z", kind: "command", name: "auth_login", code: "UNAUTHORIZED", ms: 3 },
      { t: "2024-05-06T07:08:09.010Z", kind: "action", name: "net:online" },
    ]);
    expect(Object.keys(log.entries[1])).toEqual(["t", "kind", "name", "code", "ms"]);
  });

  it("keeps the newest 80 entries and snapshots the last 40 by default", () => {
    const log = new DiagnosticsLog();
    for (let i = 1; i <= 81; i++) log.push("action", `a${i}`);
    expect(log.entries).toHaveLength(80);
    expect(log.entries[0].name).toBe("a2");
    expect(log.entries[79].name).toBe("a81");
    const snap = log.snapshot();
    expect(snap.map((e) => e.name)).toEqual(Array.from({ length: 40 }, (_, i) => `a${i + 42}`));
    expect(log.snapshot(200)).toHaveLength(80);
    expect(log.snapshot(0)).toEqual([]);
  });

  it("takes the last error code only from commands and errors with a valid code", () => {
    const log = new DiagnosticsLog();
    expect(log.lastError()).toBeNull();
    log.push("action", "x", { code: "FROM_ACTION" });
    expect(log.lastError()).toBeNull();
    log.push("error", "run", { code: "ENGINE_TIMEOUT" });
    expect(log.lastError()).toBe("ENGINE_TIMEOUT");
    log.push("command", "engine_call", { code: "lower_case" });
    expect(log.lastError()).toBe("ENGINE_TIMEOUT");
    log.push("command", "history_list", { ms: 1 });
    expect(log.lastErrorCode).toBe("ENGINE_TIMEOUT");
    log.push("command", "a".repeat(65), { code: "LOST" });
    expect(log.lastError()).toBe("ENGINE_TIMEOUT");
  });
});
