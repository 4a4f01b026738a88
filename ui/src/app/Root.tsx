import { AppProvider, type AppTimings } from "./AppProvider";
import { AppShell } from "./AppShell";
import { ErrorBoundary } from "./ErrorBoundary";
import { RunProvider } from "../run/context";

/**
 * The provider tree around the shell. A screen that throws is caught inside
 * the providers, so trying again keeps the application's state; the outer
 * boundary catches the providers themselves.
 */
export function App({ timings, reload }: { timings?: AppTimings; reload?: () => void }) {
  return (
    <ErrorBoundary reload={reload}>
      <AppProvider timings={timings}>
        <RunProvider>
          <ErrorBoundary reload={reload}>
            <AppShell />
          </ErrorBoundary>
        </RunProvider>
      </AppProvider>
    </ErrorBoundary>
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
