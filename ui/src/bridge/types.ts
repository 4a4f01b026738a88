// Records the page reads from the core's answers and events. Keys keep the
// core's snake case.

export type EngineState = "starting" | "ready" | "restarting" | "failed";

export interface EngineStatus {
  state: EngineState;
  engine_version: string | null;
  message: string | null;
}

export interface Settings {
  threshold_pct: number;
  output_dir: string | null;
  use_ai: boolean;
  skip_auth: boolean;
}

export interface UserInfo {
  id: string;
  email: string;
  full_name: string | null;
  email_verified?: boolean;
}

export interface OrganizationInfo {
  id: string;
  name: string;
}

export interface AuthStatus {
  logged_in: boolean;
  user: UserInfo | null;
  organization: OrganizationInfo | null;
  from_cache: boolean;
}

export interface AppInfo {
  app_version: string;
  windows_version: string;
  data_dir: string;
  online: boolean;
  default_output_dir: string;
  engine: EngineStatus;
  [key: string]: unknown;
}

export interface AnalysisStats {
  materials_total: number;
  materials_changed: number;
  sets_recalculated: number;
  techcards_affected: number;
  cells_changed: number;
  review_required: number;
  unit_questions: number;
}

export interface HistoryFile {
  source: string;
  output: string;
}

export interface HistoryEntry {
  id: string;
  created_at: string;
  output_dir: string;
  report_path: string;
  threshold_pct: number;
  stats: AnalysisStats;
  files: HistoryFile[];
}

export type FileRole = "prices" | "sets" | "techcards" | "attachment";

export interface PickedFile {
  path: string;
  name: string;
  size: number | null;
}

export interface NetCheckResult {
  online: boolean;
}

export interface EngineProgress {
  id: string;
  stage: string | null;
  message: string | null;
  current: number | null;
  total: number | null;
}

export interface FileDragEvent {
  type: "enter" | "over" | "drop" | "leave";
  paths: string[];
  position: { x: number; y: number } | null;
}

export interface NetStatusEvent {
  online: boolean;
}

export interface GenerateStageEvent {
  stage: "plan" | "generate" | "complete";
}

export interface CloseBlockedEvent {
  message: string;
}

export interface TranscribeResult {
  text: string;
  duration_sec: number;
}

export interface FeedbackSubmitResult {
  feedback_id: string;
  status: string;
}

export interface ApiReply {
  status: number;
  body: unknown;
}
