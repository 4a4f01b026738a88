import { createContext, useContext, useMemo, useState, type ReactNode } from "react";
import { client, useEventSubscription, useLatest } from "../bridge";
import { useApp } from "../shared/appContext";
import { RunController, type RunOperations } from "./controller";
import { initialRunState, type RunState } from "./state";

export type { RunStep } from "./state";

/** The run as the screens read it, and the operations they call. */
export interface RunContextValue extends RunOperations {
  state: RunState;
  /** The run's output folder, else the application's default one. */
  outputDir: string;
}

export const RunContext = createContext<RunContextValue | null>(null);

export function useRun(): RunContextValue {
  const value = useContext(RunContext);
  if (!value) throw new Error("useRun outside RunProvider");
  return value;
}

/** Holds the one run of the page; lives as long as the page. */
export function RunProvider({ children }: { children: ReactNode }) {
  const app = useApp();
  const latestApp = useLatest(app);
  const [initial] = useState<RunState>(() => initialRunState(app.settings.threshold_pct));
  const [state, setState] = useState<RunState>(initial);
  // One controller for the life of the provider, made on the first render.
  const [controller] = useState(
    () => new RunController({ client, app: () => latestApp.current, commit: setState }, initial),
  );

  useEventSubscription(client.on.engineProgress, (event) => controller.onProgress(event));
  useEventSubscription(client.on.generateStage, (event) => controller.onStage(event));
  useEventSubscription(client.on.engineStatus, (status) => controller.onEngineStatus(status));

  const outputDir = state.output_dir ?? app.defaultOutputDir;
  const value = useMemo<RunContextValue>(
    () => ({ ...controller.ops, state, outputDir }),
    [controller, state, outputDir],
  );
  return <RunContext.Provider value={value}>{children}</RunContext.Provider>;
}
