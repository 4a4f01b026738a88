// Shared fixtures of the page's integration tests.
import { act, render } from "@testing-library/react";
import type { ReactNode } from "react";
import { AppProvider, DEFAULT_TIMINGS, type AppTimings } from "../app/AppProvider";
import { useApp, type AppContextValue } from "../shared/appContext";
import { App } from "../app/Root";
import type { AppInfo, AuthStatus, EngineStatus, Settings } from "../bridge";
import type { FakeBridge } from "./fakeBridge";

export const ENGINE_READY: EngineStatus = { state: "ready", engine_version: "1.4.0", message: null };
export const ENGINE_STARTING: EngineStatus = { state: "starting", engine_version: null, message: "Запускаем модуль обработки…" };

export const INFO: AppInfo = {
  app_version: "0.1.0",
  windows_version: "Debian GNU/Linux 12 (bookworm) 6.1.0",
  data_dir: "/home/user/.local/share/ru.talmira.desktop",
  online: true,
  default_output_dir: "/home/user/Documents/Тальмира",
  engine: ENGINE_READY,
};

export const SETTINGS: Settings = { threshold_pct: 5, output_dir: null, use_ai: true, skip_auth: false };

export const SIGNED_OUT: AuthStatus = { logged_in: false, user: null, organization: null, from_cache: false };

export const SIGNED_IN: AuthStatus = {
  logged_in: true,
  user: { id: "7", email: "anna@clinic.ru", full_name: "Анна", email_verified: true },
  organization: { id: "3", name: "Клиника «Здоровье»" },
  from_cache: false,
};

export interface Startup {
  info?: Partial<AppInfo>;
  settings?: Partial<Settings>;
  auth?: AuthStatus;
}

/** Scripts the three start-up answers, the history and the refresh. */
export function scriptStartup(fake: FakeBridge, s: Startup = {}): void {
  const auth = s.auth ?? SIGNED_IN;
  fake
    .on("app_info", { ...INFO, ...s.info })
    .on("settings_get", { ...SETTINGS, ...s.settings })
    .on("auth_status", auth)
    .on("history_list", []);
}

export const flush = () => act(async () => {});

export const FAST_TIMINGS: AppTimings = DEFAULT_TIMINGS;

export function renderApp(timings?: AppTimings) {
  return render(<App timings={timings} />);
}

/** Renders the provider around a probe that hands out the live context. */
export function renderProvider(children?: ReactNode) {
  const ctx: { current: AppContextValue | null } = { current: null };
  function Probe() {
    ctx.current = useApp();
    return <>{children}</>;
  }
  const view = render(
    <AppProvider>
      <Probe />
    </AppProvider>,
  );
  const app = () => {
    if (!ctx.current) throw new Error("the context is not there yet");
    return ctx.current;
  };
  return { view, app };
}
