import { act, renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { ENGINE_READY, ENGINE_STARTING, INFO, SETTINGS, SIGNED_IN, SIGNED_OUT, flush } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";
import { useStartup } from "./useStartup";

const fake = setUpPageBridge();

async function start() {
  fake.hold("app_info").hold("settings_get").hold("auth_status").on("history_list", []);
  const view = renderHook(() => useStartup());
  await flush();
  const answer = async (cmd: string, value: unknown) => {
    fake.takePending(cmd).resolve(value);
    await flush();
  };
  const emit = (event: string, payload: unknown) => act(() => fake.emit(event, payload));
  return { result: view.result, answer, emit };
}

describe("start-up data against events", () => {
  it("keeps an event that arrives after the answer it replaces, before the start-up is complete", async () => {
    const { result, answer, emit } = await start();
    await answer("auth_status", SIGNED_OUT);
    emit("auth://changed", SIGNED_IN);
    await answer("app_info", { ...INFO, online: true, engine: ENGINE_STARTING });
    emit("net://status", { online: false });
    emit("engine://status", ENGINE_READY);
    expect(result.current.running).toBe(false);
    await answer("settings_get", SETTINGS);

    expect(result.current.running).toBe(true);
    expect(result.current.auth).toEqual(SIGNED_IN);
    expect(result.current.online).toBe(false);
    expect(result.current.engine).toEqual(ENGINE_READY);
    // Offline by the time the start-up completes: no refresh from the service.
    expect(fake.callsOf("auth_status").filter((c) => c.args.refresh === true)).toHaveLength(0);
  });

  it("lets an answer that arrives after an event win over it", async () => {
    const { result, answer, emit } = await start();
    emit("auth://changed", SIGNED_IN);
    emit("net://status", { online: false });
    await answer("auth_status", SIGNED_OUT);
    await answer("app_info", { ...INFO, online: true });
    await answer("settings_get", SETTINGS);
    expect(result.current.auth).toEqual(SIGNED_OUT);
    expect(result.current.online).toBe(true);
  });

  it("refreshes the account when an event signed the user in before the start-up completed", async () => {
    const { result, answer, emit } = await start();
    await answer("auth_status", SIGNED_OUT);
    await answer("app_info", INFO);
    emit("auth://changed", SIGNED_IN);
    await answer("settings_get", SETTINGS);
    expect(fake.pendingCount("auth_status")).toBe(1);
    expect(fake.callsOf("auth_status").at(-1)?.args).toEqual({ refresh: true });
    // An "auth://changed" after the refresh was asked is overwritten by its later answer.
    emit("auth://changed", SIGNED_OUT);
    await answer("auth_status", { ...SIGNED_IN, from_cache: false });
    expect(result.current.auth).toEqual(SIGNED_IN);
  });

  it("drops the answers of a failed attempt once the start-up is retried", async () => {
    const { result, answer } = await start();
    fake.takePending("settings_get").reject({ kind: "internal", code: "IO_ERROR", message: "Не удалось прочитать настройки." });
    await flush();
    expect(result.current.failure?.code).toBe("IO_ERROR");
    act(() => result.current.retry());
    expect(result.current.failure).toBeNull();
    // The first attempt's late answers count for nothing.
    await answer("app_info", { ...INFO, app_version: "старая" });
    await answer("auth_status", SIGNED_OUT);
    await answer("app_info", INFO);
    await answer("settings_get", SETTINGS);
    expect(result.current.running).toBe(false);
    await answer("auth_status", SIGNED_IN);
    expect(result.current.running).toBe(true);
    expect(result.current.info?.app_version).toBe(INFO.app_version);
    expect(result.current.auth).toEqual(SIGNED_IN);
  });
});
