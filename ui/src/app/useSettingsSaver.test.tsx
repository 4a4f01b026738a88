import { act, renderHook } from "@testing-library/react";
import { useCallback, useRef, useState } from "react";
import { describe, expect, it } from "vitest";
import { type Settings } from "../bridge";
import { SETTINGS, flush } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";
import { useSettingsSaver } from "./useSettingsSaver";

const fake = setUpPageBridge();

// The saver over a record kept the way the provider keeps it: a ref written
// with the state.
function useStore(initial: Settings) {
  const [settings, setSettings] = useState(initial);
  const ref = useRef(initial);
  const current = useCallback(() => ref.current, []);
  const store = useCallback((s: Settings) => {
    ref.current = s;
    setSettings(s);
  }, []);
  const save = useSettingsSaver(current, store);
  return { settings, save };
}

const sent = () => fake.callsOf("settings_set").map((c) => c.args.settings);

describe("saveSettings", () => {
  it("keeps the first change when a second save follows before the first has answered", async () => {
    fake.hold("settings_set");
    const { result } = renderHook(() => useStore(SETTINGS));
    let first!: Promise<Settings>;
    let second!: Promise<Settings>;
    act(() => {
      first = result.current.save({ threshold_pct: 7.5 });
      second = result.current.save({ use_ai: false });
    });
    await flush();
    expect(sent()).toEqual([{ ...SETTINGS, threshold_pct: 7.5 }]);

    fake.takePending("settings_set").resolve({ ...SETTINGS, threshold_pct: 7.5 });
    await flush();
    expect(sent()[1]).toEqual({ ...SETTINGS, threshold_pct: 7.5, use_ai: false });
    fake.takePending("settings_set").resolve({ ...SETTINGS, threshold_pct: 7.5, use_ai: false });
    await flush();
    await expect(first).resolves.toEqual({ ...SETTINGS, threshold_pct: 7.5 });
    await expect(second).resolves.toEqual({ ...SETTINGS, threshold_pct: 7.5, use_ai: false });
    expect(result.current.settings).toEqual({ ...SETTINGS, threshold_pct: 7.5, use_ai: false });
  });

  it("sends the next save over the stored record when one fails, and reports the failure to its caller", async () => {
    fake.hold("settings_set");
    const { result } = renderHook(() => useStore(SETTINGS));
    let first!: Promise<Settings>;
    let second!: Promise<Settings>;
    act(() => {
      first = result.current.save({ threshold_pct: 0 });
      second = result.current.save({ use_ai: false });
    });
    const refused = expect(first).rejects.toMatchObject({ code: "INVALID_INPUT" });
    await flush();
    fake.takePending("settings_set").reject({ kind: "validation", code: "INVALID_INPUT", message: "Порог изменения цены должен быть больше 0 и не больше 100 %." });
    await refused;
    await flush();
    expect(result.current.settings).toEqual(SETTINGS);
    expect(sent()[1]).toEqual({ ...SETTINGS, use_ai: false });
    fake.takePending("settings_set").resolve({ ...SETTINGS, use_ai: false });
    await expect(second).resolves.toEqual({ ...SETTINGS, use_ai: false });
    await flush();
    expect(result.current.settings).toEqual({ ...SETTINGS, use_ai: false });
  });

  it("stores the core's answer, not what was sent", async () => {
    fake.on("settings_set", { ...SETTINGS, output_dir: "/home/user/Документы/out" });
    const { result } = renderHook(() => useStore(SETTINGS));
    await act(() => result.current.save({ output_dir: "/home/user/Документы/out/" }));
    expect(result.current.settings.output_dir).toBe("/home/user/Документы/out");
  });
});
