import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import {
  client,
  diagnostics,
  toAppError,
  useEventSubscription,
  useLatest,
  type AppError,
  type AppInfo,
  type AuthStatus,
  type EngineStatus,
  type HistoryEntry,
  type Settings,
} from "../bridge";
import { AppContext, type AppContextValue, type FeedbackRequest, type Section, type Toast, type ToastTone } from "./context";
import { StartupScreen } from "./StartupScreen";

/** Timings of the provider; tests may shorten them. */
export interface AppTimings {
  enginePollMs: number;
  focusRefreshMs: number;
}

export const DEFAULT_TIMINGS: AppTimings = { enginePollMs: 2_000, focusRefreshMs: 10_000 };

const ENGINE_AT_START: EngineStatus = { state: "starting", engine_version: null, message: null };
const MAX_TOASTS = 4;

// Toast ids grow for the life of the page and are never reused.
let nextToastId = 1;

interface StartupData {
  info: AppInfo;
  settings: Settings;
  auth: AuthStatus;
}

export function AppProvider({ children, timings = DEFAULT_TIMINGS }: { children: ReactNode; timings?: AppTimings }) {
  const [data, setData] = useState<StartupData | null>(null);
  const [failure, setFailure] = useState<AppError | null>(null);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [auth, setAuth] = useState<AuthStatus | null>(null);
  const [online, setOnline] = useState(true);
  const [engine, setEngine] = useState<EngineStatus>(ENGINE_AT_START);
  const [history, setHistory] = useState<HistoryEntry[]>([]);
  const [screen, setScreenState] = useState<Section>("run");
  const [loginRequested, setLoginRequested] = useState(false);
  const [verifyRequested, setVerifyRequested] = useState(false);
  const [feedback, setFeedback] = useState<FeedbackRequest | null>(null);
  const [assistantOpen, setAssistantOpenState] = useState(false);
  const [toasts, setToasts] = useState<Toast[]>([]);

  const ready = data !== null;
  const latest = useLatest({ auth, settings, online });
  const attempt = useRef(0);

  const refreshAuth = useCallback(() => {
    client.authStatus(true).then(setAuth, () => undefined);
  }, []);

  const loadStartupData = useCallback(() => {
    const n = ++attempt.current;
    Promise.all([client.appInfo(), client.settingsGet(), client.authStatus(false)]).then(
      ([info, s, a]) => {
        if (n !== attempt.current) return;
        setSettings(s);
        setAuth(a);
        setOnline(info.online);
        setEngine(info.engine);
        setData({ info, settings: s, auth: a });
        client.historyList().then(setHistory, () => undefined);
        if (a.logged_in && info.online) refreshAuth();
      },
      (err) => {
        if (n !== attempt.current) return;
        setFailure(toAppError(err));
      },
    );
  }, [refreshAuth]);

  // The three start-up calls go out first, the subscriptions after them.
  useEffect(() => {
    loadStartupData();
  }, [loadStartupData]);

  useEventSubscription(client.on.authChanged, (payload) => setAuth(payload));
  useEventSubscription(client.on.netStatus, (payload) => {
    const isOnline = payload?.online === true;
    setOnline(isOnline);
    if (isOnline && latest.current.auth?.logged_in) refreshAuth();
    diagnostics.push("action", isOnline ? "net:online" : "net:offline");
  });
  useEventSubscription(client.on.engineStatus, (payload) => {
    setEngine(payload);
    diagnostics.push("action", `engine:${payload?.state}`);
  });

  const retry = useCallback(() => {
    setFailure(null);
    loadStartupData();
  }, [loadStartupData]);

  // Engine status poll while the engine is (re)starting.
  const polling = ready && (engine.state === "starting" || engine.state === "restarting");
  useEffect(() => {
    if (!polling) return;
    let live = true;
    const id = setInterval(() => {
      client.engineStatus().then(
        (status) => {
          // An answer that comes back after the poll ended is stale.
          if (live) setEngine(status);
        },
        () => undefined,
      );
    }, timings.enginePollMs);
    return () => {
      live = false;
      clearInterval(id);
    };
  }, [polling, timings.enginePollMs]);

  // Status refresh on window focus, at most once per interval.
  const focusRefresh = ready && auth?.logged_in === true && online;
  useEffect(() => {
    if (!focusRefresh) return;
    let last: number | null = null;
    const onFocus = () => {
      const now = Date.now();
      if (last !== null && now - last < timings.focusRefreshMs) return;
      last = now;
      refreshAuth();
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [focusRefresh, refreshAuth, timings.focusRefreshMs]);

  const saveSettings = useCallback(async (partial: Partial<Settings>) => {
    const current = latest.current.settings as Settings;
    const stored = await client.settingsSet({ ...current, ...partial });
    setSettings(stored);
    return stored;
  }, [latest]);

  const notify = useCallback((text: string, tone: ToastTone = "info") => {
    const toast: Toast = { id: nextToastId++, text, tone };
    setToasts((list) => [...list.slice(-(MAX_TOASTS - 1)), toast]);
  }, []);

  const dismissToast = useCallback((id: number) => {
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);

  const actions = useMemo(
    () => ({
      setScreen(section: Section) {
        setScreenState(section);
        diagnostics.push("screen", section);
      },
      openLogin: () => setLoginRequested(true),
      closeLogin: () => setLoginRequested(false),
      applyAuth(status: AuthStatus) {
        setAuth(status);
        if (status.logged_in) setLoginRequested(false);
      },
      async continueWithoutLogin() {
        await saveSettings({ skip_auth: true });
        setLoginRequested(false);
        diagnostics.push("action", "auth:local_mode");
      },
      async logout() {
        const status = await client.authLogout();
        if (latest.current.settings?.skip_auth) {
          await saveSettings({ skip_auth: false }).catch(() => undefined);
        }
        setAuth(status);
        diagnostics.push("action", "auth:logout");
      },
      saveSettings,
      async refreshHistory() {
        setHistory(await client.historyList());
      },
      openVerify: () => setVerifyRequested(true),
      closeVerify: () => setVerifyRequested(false),
      openFeedback(request?: FeedbackRequest) {
        setAssistantOpenState(false);
        setFeedback(request ?? {});
        diagnostics.push("action", "feedback:open");
      },
      closeFeedback: () => setFeedback(null),
      setAssistantOpen(open: boolean) {
        setAssistantOpenState(open);
        if (open) diagnostics.push("action", "assistant:open");
      },
      notify,
      dismissToast,
      async open(path: string) {
        await client.openPath(path).catch((err) => notify(toAppError(err).message, "error"));
      },
      async reveal(path: string) {
        await client.revealPath(path).catch((err) => notify(toAppError(err).message, "error"));
      },
    }),
    [saveSettings, notify, dismissToast, latest],
  );

  const value = useMemo<AppContextValue | null>(() => {
    if (!data || !settings || !auth) return null;
    const loggedIn = auth.logged_in;
    const emailUnverified = loggedIn && auth.user?.email_verified === false;
    return {
      ...actions,
      info: { ...data.info, online, engine },
      settings,
      auth,
      online,
      engine,
      history,
      screen,
      authVisible: !loggedIn && (!settings.skip_auth || loginRequested),
      feedback,
      assistantOpen,
      loggedIn,
      defaultOutputDir: settings.output_dir || data.info.default_output_dir,
      emailUnverified,
      verifyOpen: verifyRequested && emailUnverified,
      toasts,
    };
  }, [actions, data, settings, auth, online, engine, history, screen, loginRequested, feedback, assistantOpen, verifyRequested, toasts]);

  if (!value) return <StartupScreen failure={failure} onRetry={retry} />;
  return <AppContext.Provider value={value}>{children}</AppContext.Provider>;
}
