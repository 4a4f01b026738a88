import { createContext, useContext } from "react";
import type { AppInfo, AuthStatus, EngineStatus, HistoryEntry, Settings } from "../bridge";

export type Section = "run" | "history" | "settings";
export type ToastTone = "info" | "success" | "error";

export interface Toast {
  id: number;
  text: string;
  tone: ToastTone;
}

/** What the feedback dialog is opened with; every member optional. */
export interface FeedbackRequest {
  category?: string;
  prompt?: string;
  conversation?: unknown;
}

export interface AppContextValue {
  info: AppInfo;
  settings: Settings;
  auth: AuthStatus;
  online: boolean;
  engine: EngineStatus;
  history: HistoryEntry[];
  screen: Section;
  authVisible: boolean;
  feedback: FeedbackRequest | null;
  assistantOpen: boolean;
  loggedIn: boolean;
  defaultOutputDir: string;
  emailUnverified: boolean;
  verifyOpen: boolean;
  toasts: Toast[];

  setScreen(section: Section): void;
  openLogin(): void;
  closeLogin(): void;
  applyAuth(status: AuthStatus): void;
  continueWithoutLogin(): Promise<void>;
  logout(): Promise<void>;
  saveSettings(partial: Partial<Settings>): Promise<Settings>;
  refreshHistory(): Promise<void>;
  openVerify(): void;
  closeVerify(): void;
  openFeedback(request?: FeedbackRequest): void;
  closeFeedback(): void;
  setAssistantOpen(open: boolean): void;
  notify(text: string, tone?: ToastTone): void;
  dismissToast(id: number): void;
  open(path: string): Promise<void>;
  reveal(path: string): Promise<void>;
}

export const AppContext = createContext<AppContextValue | null>(null);

export function useApp(): AppContextValue {
  const value = useContext(AppContext);
  if (!value) throw new Error("useApp outside AppProvider");
  return value;
}
