import { useCallback, useMemo, useState, type ReactNode } from "react";
import { client, diagnostics, toAppError, type AuthStatus } from "../bridge";
import { AppContext, type AppContextValue, type FeedbackRequest, type Section } from "../shared/appContext";
import { StartupScreen } from "./StartupScreen";
import { useEnginePoll } from "./useEnginePoll";
import { useFocusRefresh } from "./useFocusRefresh";
import { useSettingsSaver } from "./useSettingsSaver";
import { useStartup } from "./useStartup";
import { useToasts } from "./useToasts";

/** Timings of the provider; tests may shorten them. */
export interface AppTimings {
  enginePollMs: number;
  focusRefreshMs: number;
}

export const DEFAULT_TIMINGS: AppTimings = { enginePollMs: 2_000, focusRefreshMs: 10_000 };

/**
 * The application-wide state: the start-up data and the live status
 * (`useStartup`), the engine poll, the refresh on focus, the settings saves
 * and the toasts, combined into the `AppContext`. Until the start-up data is
 * in, it shows the start-up screen instead of its children.
 */
export function AppProvider({ children, timings = DEFAULT_TIMINGS }: { children: ReactNode; timings?: AppTimings }) {
  const startup = useStartup();
  const { running, info, settings, auth, online, engine, history, live, storeAuth, storeSettings, storeHistory } = startup;
  const [screen, setScreenState] = useState<Section>("run");
  const [loginRequested, setLoginRequested] = useState(false);
  const [verifyRequested, setVerifyRequested] = useState(false);
  const [feedback, setFeedback] = useState<FeedbackRequest | null>(null);
  const [assistantOpen, setAssistantOpenState] = useState(false);
  const { toasts, notify, dismissToast } = useToasts();

  useEnginePoll(running && (engine.state === "starting" || engine.state === "restarting"), startup.storeEngine, timings.enginePollMs);
  useFocusRefresh(running && auth?.logged_in === true && online, startup.refreshAuth, timings.focusRefreshMs);

  const currentSettings = useCallback(() => live().settings, [live]);
  const saveSettings = useSettingsSaver(currentSettings, storeSettings);

  const actions = useMemo(
    () => ({
      setScreen(section: Section) {
        setScreenState(section);
        diagnostics.push("screen", section);
      },
      openLogin: () => setLoginRequested(true),
      closeLogin: () => setLoginRequested(false),
      applyAuth(status: AuthStatus) {
        storeAuth(status);
        if (status.logged_in) setLoginRequested(false);
      },
      async continueWithoutLogin() {
        await saveSettings({ skip_auth: true });
        setLoginRequested(false);
        diagnostics.push("action", "auth:local_mode");
      },
      async logout() {
        const status = await client.authLogout();
        if (live().settings?.skip_auth) {
          await saveSettings({ skip_auth: false }).catch(() => undefined);
        }
        storeAuth(status);
        diagnostics.push("action", "auth:logout");
      },
      saveSettings,
      async refreshHistory() {
        storeHistory(await client.historyList());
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
    [saveSettings, notify, dismissToast, live, storeAuth, storeHistory],
  );

  const value = useMemo<AppContextValue | null>(() => {
    if (!running || !info || !settings || !auth) return null;
    const loggedIn = auth.logged_in;
    const emailUnverified = loggedIn && auth.user?.email_verified === false;
    return {
      ...actions,
      info: { ...info, online, engine },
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
      defaultOutputDir: settings.output_dir || info.default_output_dir,
      emailUnverified,
      verifyOpen: verifyRequested && emailUnverified,
      toasts,
    };
  }, [actions, running, info, settings, auth, online, engine, history, screen, loginRequested, feedback, assistantOpen, verifyRequested, toasts]);

  if (!value) return <StartupScreen failure={startup.failure} onRetry={startup.retry} />;
  return <AppContext.Provider value={value}>{children}</AppContext.Provider>;
}
