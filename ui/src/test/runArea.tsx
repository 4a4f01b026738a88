import { render } from "@testing-library/react";
import type { ReactNode } from "react";
import { AppProvider } from "../app/AppProvider";
import { RunProvider, useRun, type RunContextValue } from "../run/context";
import { RunScreen } from "../run/RunScreen";
import { flush } from "./harness";

/**
 * Renders the run area inside the application's providers and waits for the
 * start-up answers; gives an accessor of the run as the screens see it.
 * `beside` is rendered after the run area (a toast stack, say).
 */
export async function renderRunArea(beside?: ReactNode): Promise<() => RunContextValue> {
  const ctx: { run: RunContextValue | null } = { run: null };
  function Probe() {
    ctx.run = useRun();
    return null;
  }
  render(
    <AppProvider>
      <RunProvider>
        <Probe />
        <RunScreen />
        {beside}
      </RunProvider>
    </AppProvider>,
  );
  await flush();
  return () => ctx.run as RunContextValue;
}
