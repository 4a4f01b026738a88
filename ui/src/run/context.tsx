import { createContext, useContext, useMemo, type ReactNode } from "react";

export type RunStep = "home" | "files" | "inspect" | "analysis" | "review" | "preview" | "generating" | "result";

/** The run context as the shell reads it; the run controller fills it in. */
export interface RunContextValue {
  state: { step: RunStep };
}

export const RunContext = createContext<RunContextValue | null>(null);

export function useRun(): RunContextValue {
  const value = useContext(RunContext);
  if (!value) throw new Error("useRun outside RunProvider");
  return value;
}

export function RunProvider({ children }: { children: ReactNode }) {
  const value = useMemo<RunContextValue>(() => ({ state: { step: "home" } }), []);
  return <RunContext.Provider value={value}>{children}</RunContext.Provider>;
}
