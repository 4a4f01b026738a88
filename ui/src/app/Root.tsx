import { AppProvider, type AppTimings } from "./AppProvider";
import { AppShell } from "./AppShell";
import { RunProvider } from "../run/context";

/** The provider tree around the shell. */
export function App({ timings }: { timings?: AppTimings }) {
  return (
    <AppProvider timings={timings}>
      <RunProvider>
        <AppShell />
      </RunProvider>
    </AppProvider>
  );
}

/** Shown alone when the page does not run inside the program's window. */
export function BridgeMissing({ message }: { message: string }) {
  return (
    <div role="alert" style={{ padding: 32, fontFamily: "system-ui, sans-serif" }}>
      {message}
    </div>
  );
}
