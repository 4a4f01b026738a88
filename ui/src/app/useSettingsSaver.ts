import { useCallback, useRef } from "react";
import { client, type Settings } from "../bridge";

/**
 * `saveSettings`: sends the whole record with the given members merged in,
 * stores the answer and returns it. Saves go out one after another, and each
 * merges with the record as it stands when its turn comes, that is with the
 * answer of the save before it: a second save made before the first has
 * answered keeps the first one's change. A failed save reaches its caller,
 * leaves the record as it was and does not hold up the next one.
 */
export function useSettingsSaver(current: () => Settings | null, store: (settings: Settings) => void) {
  const queue = useRef<Promise<unknown>>(Promise.resolve());
  return useCallback(
    (partial: Partial<Settings>): Promise<Settings> => {
      const run = queue.current.then(async () => {
        const base = current();
        if (!base) throw new Error("settings are not loaded yet");
        const stored = await client.settingsSet({ ...base, ...partial });
        store(stored);
        return stored;
      });
      queue.current = run.catch(() => undefined);
      return run;
    },
    [current, store],
  );
}
