import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { FakeBridge } from "../test/fakeBridge";
import { BAD_EVENT_PAYLOAD, apiLogName, callCommand, client } from "./client";
import { diagnostics } from "./diagnostics";
import { UNEXPECTED_ERROR_MESSAGE, isAppError, isSessionLostError, toAppError } from "./errors";
import { initBridge } from "./ipc";

const fake = new FakeBridge().install();

beforeAll(async () => {
  await initBridge();
});

afterEach(() => {
  fake.reset();
  vi.restoreAllMocks();
});

const lastEntry = () => diagnostics.entries.at(-1);

describe("toAppError", () => {
  const record = { kind: "http", code: "HTTP_404", message: "Не найдено.", status: 404, details: { a: 1 } };

  it.each<[string, unknown, unknown]>([
    ["a core record, unchanged", record, record],
    ["a text", "command not allowed", { kind: "internal", code: "INTERNAL", message: "command not allowed" }],
    ["a runtime error", new TypeError("boom"), { kind: "internal", code: "INTERNAL", message: "boom" }],
    ["an object without kind", { code: "X", message: "m" }, { kind: "internal", code: "INTERNAL", message: UNEXPECTED_ERROR_MESSAGE }],
    ["a record with a non-text code", { kind: "http", code: 5, message: "m" }, { kind: "internal", code: "INTERNAL", message: UNEXPECTED_ERROR_MESSAGE }],
    ["null", null, { kind: "internal", code: "INTERNAL", message: UNEXPECTED_ERROR_MESSAGE }],
    ["a number", 42, { kind: "internal", code: "INTERNAL", message: UNEXPECTED_ERROR_MESSAGE }],
  ])("%s", (_name, input, expected) => {
    expect(toAppError(input)).toEqual(expected);
  });

  it("passes a core record through as the same object", () => {
    expect(toAppError(record)).toBe(record);
    expect(isAppError(record)).toBe(true);
  });

  it("recognises a lost engine session", () => {
    const e = (code: string) => ({ kind: "engine", code, message: "" });
    expect(isSessionLostError(e("SESSION_NOT_FOUND"))).toBe(true);
    expect(isSessionLostError(e("ENGINE_RESTARTED"))).toBe(true);
    expect(isSessionLostError(e("ENGINE_TIMEOUT"))).toBe(false);
  });
});

describe("callCommand", () => {
  it("resolves with the result unchanged and records the elapsed time", async () => {
    const result = { nested: [1, { b: null }] };
    fake.on("history_list", result);
    vi.spyOn(performance, "now").mockReturnValueOnce(100).mockReturnValueOnce(112.5);
    await expect(callCommand("history_list")).resolves.toBe(result);
    expect(fake.calls).toEqual([{ cmd: "history_list", args: {} }]);
    expect(lastEntry()).toMatchObject({ kind: "command", name: "history_list", ms: 13 });
    expect(lastEntry()).not.toHaveProperty("code");
  });

  it("rejects with the core's record itself and keeps its code as the last error", async () => {
    const record = { kind: "auth", code: "UNAUTHORIZED", message: "Сеанс входа завершён. Войдите в аккаунт ещё раз." };
    fake.reject("auth_status", record);
    const err = await callCommand("auth_status", { refresh: true }).catch((e) => e);
    expect(err).toBe(record);
    expect(lastEntry()).toMatchObject({ kind: "command", name: "auth_status", code: "UNAUTHORIZED" });
    expect(diagnostics.lastError()).toBe("UNAUTHORIZED");

    fake.on("settings_get", {});
    await callCommand("settings_get");
    expect(diagnostics.lastError()).toBe("UNAUTHORIZED");
  });

  it("passes a record with a lower-case code on but does not record the code", async () => {
    const record = { kind: "engine", code: "Bad_code", message: "m" };
    fake.reject("engine_status", record);
    const before = diagnostics.lastError();
    await expect(callCommand("engine_status")).rejects.toBe(record);
    expect(lastEntry()).toMatchObject({ name: "engine_status" });
    expect(lastEntry()).not.toHaveProperty("code");
    expect(diagnostics.lastError()).toBe(before);
  });

  it("normalises the shell's text refusals", async () => {
    fake.reject("history_append", "command history_append not allowed");
    await expect(callCommand("history_append")).rejects.toEqual({
      kind: "internal",
      code: "INTERNAL",
      message: "command history_append not allowed",
    });
    expect(lastEntry()).toMatchObject({ name: "history_append", code: "INTERNAL" });
  });

  it("still makes a call whose log name cannot be recorded", async () => {
    fake.on("net_check", { online: true });
    const count = diagnostics.entries.length;
    const last = lastEntry();
    await expect(callCommand("net_check", undefined, "x".repeat(65))).resolves.toEqual({ online: true });
    expect(fake.calls).toHaveLength(1);
    expect(diagnostics.entries.length).toBe(count);
    expect(lastEntry()).toBe(last);
  });
});

describe("CommandClient", () => {
  type Case = [string, () => Promise<unknown>, string, Record<string, unknown>, string];
  const cases: Case[] = [
    ["engine", () => client.engine("files.inspect", { path: "/a" }, "id-1"), "engine_call", { method: "files.inspect", params: { path: "/a" }, request_id: "id-1" }, "engine:files.inspect"],
    ["engine without id", () => client.engine("memory.stats", {}), "engine_call", { method: "memory.stats", params: {}, request_id: null }, "engine:memory.stats"],
    ["authRegister", () => client.authRegister({ email: "a@b.ru", password: "p", organization_name: "О", full_name: "И" }), "auth_register", { email: "a@b.ru", password: "p", organization_name: "О", full_name: "И" }, "auth_register"],
    ["authVerifyEmail", () => client.authVerifyEmail("a@b.ru", "123456"), "auth_verify_email", { email: "a@b.ru", code: "123456" }, "auth_verify_email"],
    ["authResendCode", () => client.authResendCode("a@b.ru"), "auth_resend_code", { email: "a@b.ru" }, "auth_resend_code"],
    ["authLogin", () => client.authLogin("a@b.ru", "p"), "auth_login", { email: "a@b.ru", password: "p" }, "auth_login"],
    ["authLogout", () => client.authLogout(), "auth_logout", {}, "auth_logout"],
    ["authStatus", () => client.authStatus(false), "auth_status", { refresh: false }, "auth_status"],
    ["api", () => client.api("POST", "/v1/support/chat", { q: 1 }), "api_request", { method: "POST", path: "/v1/support/chat", body: { q: 1 }, idempotency_key: null, query: null }, "api:POST:/v1/support/chat"],
    ["api with all", () => client.api("GET", "/v1/x", null, "k", [["a", "b"]]), "api_request", { method: "GET", path: "/v1/x", body: null, idempotency_key: "k", query: [["a", "b"]] }, "api:GET:/v1/x"],
    ["generateOutputs", () => client.generateOutputs("s1", "/out", "full"), "generate_outputs", { session_id: "s1", output_dir: "/out", mode: "full" }, "generate_outputs:full"],
    ["memorySync", () => client.memorySync(), "memory_sync", {}, "memory_sync"],
    ["feedbackSubmit", () => client.feedbackSubmit({ category: "bug" }), "feedback_submit", { payload: { category: "bug" } }, "feedback_submit"],
    ["speechTranscribe", () => client.speechTranscribe("UklGRg=="), "speech_transcribe", { audio_base64: "UklGRg==" }, "speech_transcribe"],
    ["appInfo", () => client.appInfo(), "app_info", {}, "app_info"],
    ["netCheck", () => client.netCheck(), "net_check", {}, "net_check"],
    ["engineStatus", () => client.engineStatus(), "engine_status", {}, "engine_status"],
    ["openPath", () => client.openPath("/a.xlsx"), "open_path", { path: "/a.xlsx" }, "open_path"],
    ["revealPath", () => client.revealPath("/a.xlsx"), "reveal_path", { path: "/a.xlsx" }, "reveal_path"],
    ["pickFiles", () => client.pickFiles("techcards"), "pick_files", { role: "techcards" }, "pick_files"],
    ["pickFolder", () => client.pickFolder(), "pick_folder", { default_path: null }, "pick_folder"],
    ["pickFolder from", () => client.pickFolder("/home"), "pick_folder", { default_path: "/home" }, "pick_folder"],
    ["pickSavePath", () => client.pickSavePath("Копия"), "pick_save_path", { default_name: "Копия" }, "pick_save_path"],
    ["settingsGet", () => client.settingsGet(), "settings_get", {}, "settings_get"],
    ["settingsSet", () => client.settingsSet({ threshold_pct: 5, output_dir: null, use_ai: true, skip_auth: false }), "settings_set", { settings: { threshold_pct: 5, output_dir: null, use_ai: true, skip_auth: false } }, "settings_set"],
    ["historyList", () => client.historyList(), "history_list", {}, "history_list"],
  ];

  it.each(cases)("%s", async (_name, call, cmd, args, logName) => {
    fake.on(cmd, "ok");
    await expect(call()).resolves.toBe("ok");
    expect(fake.calls).toEqual([{ cmd, args }]);
    expect(lastEntry()?.name).toBe(logName);
  });

  it.each<[string, string, string]>([
    ["GET", "/v1/feedback/abcdefghij0123456789", "api:GET:/v1/feedback/:id"],
    ["GET", "/v1/feedback/abcdefghij01234", "api:GET:/v1/feedback/abcdefghij01234"],
    ["GET", "/v1/abcdefghij0123456789/items", "api:GET:/v1/abcdefghij0123456789/items"],
    ["POST", "/v1/x/ab_cd-ef_gh-ij_kl-mn", "api:POST:/v1/x/:id"],
  ])("names %s %s as %s", (method, path, name) => {
    expect(apiLogName(method, path)).toBe(name);
  });
});

describe("event accessors", () => {
  it("subscribes through the shell and hands over the payload", async () => {
    const seen: unknown[] = [];
    const unsubscribe = await client.on.netStatus((p) => seen.push(p));
    const listen = fake.callsOf("plugin:event|listen");
    expect(listen).toHaveLength(1);
    expect(listen[0].args).toMatchObject({ event: "net://status", target: { kind: "Any" } });
    expect(typeof listen[0].args.handler).toBe("number");

    fake.emit("net://status", { online: true });
    fake.emit("engine://status", { state: "ready" });
    expect(seen).toEqual([{ online: true }]);

    expect(fake.listenerCount("net://status")).toBe(1);
    await unsubscribe();
    expect(fake.callsOf("plugin:event|unlisten")[0].args).toMatchObject({ event: "net://status" });
    expect(fake.listenerCount()).toBe(0);
    // The page-side callback is gone too: a late delivery reaches nobody.
    fake.ipc.__deliver(listen[0].args.handler, { event: "net://status", id: 0, payload: { online: false } });
    expect(seen).toEqual([{ online: true }]);
    await unsubscribe();
    expect(fake.callsOf("plugin:event|unlisten")).toHaveLength(1);
  });

  it("unlistens with the event id the shell gave", async () => {
    fake.on("plugin:event|listen", () => 77);
    fake.on("plugin:event|unlisten", null);
    const unsubscribe = await client.on.closeBlocked(() => undefined);
    await unsubscribe();
    expect(fake.callsOf("plugin:event|unlisten")[0].args).toEqual({ event: "app://close-blocked", eventId: 77 });
  });

  it("rejects and drops its callback when the shell refuses the subscription", async () => {
    fake.reject("plugin:event|listen", "not allowed");
    const handler = vi.fn();
    await expect(client.on.authChanged(handler)).rejects.toBe("not allowed");
    const { handler: id } = fake.callsOf("plugin:event|listen")[0].args;
    fake.ipc.__deliver(id, { event: "auth://changed", id: 1, payload: {} });
    expect(handler).not.toHaveBeenCalled();
  });

  describe("payloads that do not read", () => {
    const signedOut = { logged_in: false, user: null, organization: null, from_cache: false };
    const signedIn = {
      logged_in: true,
      user: { id: "7", email: "a@b.ru", full_name: null, email_verified: true },
      organization: { id: "3", name: "Клиника" },
      from_cache: false,
    };
    const ready = { state: "ready", engine_version: "1.4.0", message: null };
    type Accessor = "authChanged" | "engineStatus" | "netStatus" | "fileDrag" | "closeBlocked";
    const cases: Array<[Accessor, string, unknown[], unknown[]]> = [
      [
        "authChanged",
        "auth://changed",
        [signedOut, signedIn, { ...signedIn, user: { id: "7", email: "a@b.ru" } }],
        [null, "signed in", [], 1, {}, { ...signedOut, logged_in: "yes" }, { ...signedIn, user: { id: 7, email: "a@b.ru" } },
          { ...signedIn, user: { id: "7", email: {} } }, { ...signedIn, organization: "О" }, { logged_in: true, user: null, organization: null }],
      ],
      [
        "engineStatus",
        "engine://status",
        [ready, { state: "failed", engine_version: null, message: "Сбой" }],
        [null, "ready", { state: "broken", engine_version: null, message: null }, { state: "ready" }, { ...ready, message: 5 }],
      ],
      ["netStatus", "net://status", [{ online: false }], [null, "online", { online: "true" }, {}]],
      ["fileDrag", "files://drag", [{ type: "drop", paths: [], position: null }], [null, "drop", [1]]],
      ["closeBlocked", "app://close-blocked", [{ message: "Файлы ещё формируются — дождитесь окончания." }], [null, "занято"]],
    ];

    it.each(cases)("%s hands over only its record and notes the rest", async (accessor, event, good, bad) => {
      const seen: unknown[] = [];
      await client.on[accessor]((p: unknown) => seen.push(p));
      const before = diagnostics.entries.length;
      for (const p of bad) fake.emit(event, p);
      expect(seen).toEqual([]);
      expect(diagnostics.entries.slice(before)).toEqual(
        bad.map(() => expect.objectContaining({ kind: "error", name: `event:${event}`, code: BAD_EVENT_PAYLOAD })),
      );
      expect(diagnostics.lastError()).toBe(BAD_EVENT_PAYLOAD);
      for (const p of good) fake.emit(event, p);
      expect(seen).toEqual(good);
    });
  });
});
