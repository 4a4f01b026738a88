import { render } from "@testing-library/react";
import type { ReactNode } from "react";
import { AppProvider } from "../app/AppProvider";
import { AppShell } from "../app/AppShell";
import { RunProvider, useRun, type RunContextValue } from "../run/context";
import { RunScreen } from "../run/RunScreen";
import { flush } from "./harness";

/**
 * Renders `content` inside the application's providers and the run's, and
 * waits for the start-up answers; gives an accessor of the run as the
 * screens see it.
 */
export async function renderInRun(content: ReactNode): Promise<() => RunContextValue> {
  const ctx: { run: RunContextValue | null } = { run: null };
  function Probe() {
    ctx.run = useRun();
    return null;
  }
  render(
    <AppProvider>
      <RunProvider>
        <Probe />
        {content}
      </RunProvider>
    </AppProvider>,
  );
  await flush();
  return () => ctx.run as RunContextValue;
}

/**
 * Renders the run area inside the application's providers and waits for the
 * start-up answers; gives an accessor of the run as the screens see it.
 * `beside` is rendered after the run area (a toast stack, say).
 */
export function renderRunArea(beside?: ReactNode): Promise<() => RunContextValue> {
  return renderInRun(
    <>
      <RunScreen />
      {beside}
    </>,
  );
}

/** The whole shell around the run: toasts, banners and the sign-in show as they would. */
export function renderShellWithRun(): Promise<() => RunContextValue> {
  return renderInRun(<AppShell />);
}
