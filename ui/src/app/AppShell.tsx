import { useEffect, useLayoutEffect, useRef, type MouseEvent, type RefObject } from "react";
import { diagnostics } from "../bridge";
import { CloseBlockedDialog } from "../primitives";
import { SignInScreen } from "../account/SignInScreen";
import { VerifyEmailBanner, VerifyEmailDialog } from "../account/VerifyEmail";
import { AssistantPanel } from "../feedback/AssistantPanel";
import { FeedbackDialog } from "../feedback/FeedbackDialog";
import { useRun } from "../run/context";
import { RunScreen } from "../run/RunScreen";
import { HistoryScreen } from "../settings/HistoryScreen";
import { SettingsScreen } from "../settings/SettingsScreen";
import { EngineBanner, OfflineBanner } from "./banners";
import { useApp } from "../shared/appContext";
import { diagnosticScreenName } from "../shared/screenName";
import { Sidebar } from "./Sidebar";
import { ToastStack } from "./ToastStack";

function useScreenDiagnostics(name: string) {
  const last = useRef<string | null>(null);
  useEffect(() => {
    if (last.current === name) return;
    last.current = name;
    diagnostics.push("screen", name);
  }, [name]);
}

function skipToContent(e: MouseEvent<HTMLAnchorElement>) {
  e.preventDefault();
  const heading = document.querySelector<HTMLElement>("#main h1");
  if (!heading) return;
  if (!heading.hasAttribute("tabindex")) heading.setAttribute("tabindex", "-1");
  heading.focus();
}

/**
 * The sign-in screen alone, or the sidebar, the main area and the shell's
 * dialogs. The feedback dialog and the toasts sit above both branches and
 * stay mounted when the sign-in state flips, so a message being typed and
 * the toasts' timers carry on.
 */
export function AppShell() {
  const app = useApp();
  const run = useRun();
  useScreenDiagnostics(diagnosticScreenName(app.authVisible, app.screen, run.state.step));

  return (
    <>
      {app.authVisible ? <SignInScreen /> : <MainShell />}
      <FeedbackDialog runStep={run.state.step} />
      <ToastStack />
    </>
  );
}

/**
 * Keeps on `shell` (as --content-top) where the main area's content starts,
 * under the banners above it: in a window narrower than 900 px the floating
 * assistant starts there, so that it never lies over a banner. The content
 * area changes height whenever a banner comes, goes or wraps anew.
 */
function useContentTop(shell: RefObject<HTMLElement | null>, content: RefObject<HTMLElement | null>) {
  useLayoutEffect(() => {
    const s = shell.current;
    const c = content.current;
    if (!s || !c) return;
    const measure = () => s.style.setProperty("--content-top", `${Math.max(0, Math.round(c.getBoundingClientRect().top))}px`);
    measure();
    const watch = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    watch?.observe(c);
    window.addEventListener("resize", measure);
    return () => {
      watch?.disconnect();
      window.removeEventListener("resize", measure);
    };
  }, [shell, content]);
}

function MainShell() {
  const app = useApp();
  const run = useRun();
  const shell = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  useContentTop(shell, content);
  return (
    <>
      <div ref={shell} className="flex h-full">
        <a
          href="#main"
          onClick={skipToContent}
          className="sr-only-focusable fixed top-2 left-2 z-50 rounded-md bg-surface px-3 py-2 text-cobalt shadow-float"
        >
          Перейти к содержимому
        </a>
        <Sidebar />
        <main id="main" className="flex min-w-0 flex-1 flex-col overflow-hidden">
          {!app.online && <OfflineBanner />}
          <VerifyEmailBanner />
          <EngineBanner />
          <div ref={content} className="relative min-h-0 flex-1 overflow-auto">
            {app.screen === "run" && <RunScreen />}
            {app.screen === "history" && <HistoryScreen runStep={run.state.step} startRun={() => void run.newRun()} />}
            {app.screen === "settings" && <SettingsScreen />}
          </div>
        </main>
        <AssistantPanel runStep={run.state.step} />
      </div>
      <VerifyEmailDialog />
      <CloseBlockedDialog />
    </>
  );
}
