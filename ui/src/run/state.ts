// One recalculation run as one value, changed only by `runReducer`, and the
// pure rules every screen and the controller decide by.
import type { AppError, EngineProgress } from "../bridge";
import { multiplyToPlain, toPlainDecimal } from "../primitives/format";
import type {
  AnalysisResult,
  Confirmation,
  FileInspection,
  GenerationOutcome,
  InputRole,
  UnitQuestion,
} from "./records";
import type { PreviewModel } from "./previewModel";

export type RunStep = "home" | "files" | "inspect" | "analysis" | "review" | "preview" | "generating" | "result";

export type ProgressEvent = EngineProgress;

export type FileStatus = "inspecting" | "updating" | "ready" | "error";

/** Column role to column index; null means that the role is not used. */
export type ColumnMap = Record<string, number | null>;

export interface MappingOverride {
  sheet: string;
  header_row: number;
  columns: ColumnMap;
}

export interface RunFile {
  local_id: string;
  role: InputRole;
  path: string;
  name: string;
  vision: boolean;
  status: FileStatus;
  inspection: FileInspection | null;
  error: AppError | null;
  progress: string | null;
  overrides: MappingOverride | null;
  exported_path: string | null;
}

export interface UnitAnswer {
  pack_count: string;
  inner_unit: string;
  inner_qty: string;
  base_unit: string;
  remember: boolean;
  confirmed: boolean;
  skip: boolean;
}

export type ConfirmAnswer = "accept" | "change";

export interface GenerationState {
  busy: boolean;
  stage: string | null;
  progress: ProgressEvent | null;
  error: AppError | null;
}

export type ReviewDecision =
  | { kind: "issue"; issue_id: string; choice: string }
  | { kind: "match"; item_id: string; candidate_id: string | null; remember: boolean }
  | { kind: "unit"; question_id: string; skip: true }
  | {
      kind: "unit";
      question_id: string;
      factor: string;
      pack_count?: string;
      inner_unit?: string;
      inner_qty?: string;
      base_unit: string;
      remember: boolean;
    }
  | { kind: "confirm"; confirm_ids: string[]; remember: boolean };

export interface RunState {
  step: RunStep;
  session_id: string | null;
  threshold_pct: number;
  files: RunFile[];
  step_error: AppError | null;
  analysis: AnalysisResult | null;
  /** What the preview shows of `analysis`, built with it (null exactly when it is). */
  preview: PreviewModel | null;
  analysis_progress: ProgressEvent | null;
  analysis_request_id: string | null;
  matches: Record<string, string | null>;
  remember: Record<string, boolean>;
  units: Record<string, UnitAnswer>;
  confirms: Record<string, ConfirmAnswer>;
  confirm_remember: Record<string, boolean>;
  issue_choices: Record<string, string>;
  cycles_acknowledged: boolean;
  review_busy: boolean;
  review_skipped: boolean;
  output_dir: string | null;
  generation: GenerationState;
  outcome: GenerationOutcome | null;
  session_lost: boolean;
  run_id: number;
}

export const GENERATION_IDLE: GenerationState = { busy: false, stage: null, progress: null, error: null };

export function initialRunState(threshold: number): RunState {
  return {
    step: "home",
    session_id: null,
    threshold_pct: threshold,
    files: [],
    step_error: null,
    analysis: null,
    preview: null,
    analysis_progress: null,
    analysis_request_id: null,
    matches: {},
    remember: {},
    units: {},
    confirms: {},
    confirm_remember: {},
    issue_choices: {},
    cycles_acknowledged: false,
    review_busy: false,
    review_skipped: false,
    output_dir: null,
    generation: GENERATION_IDLE,
    outcome: null,
    session_lost: false,
    run_id: 0,
  };
}

export interface NewFile {
  local_id: string;
  role: InputRole;
  path: string;
  name: string;
  vision: boolean;
}

type Stamp = { run_id?: number };

/**
 * What an analysis answer was asked for, beside its run: the session it was
 * asked of and, for "analysis.run", the request, for "review.resolve", the
 * analysis the decisions answer. An answer read over several tasks may find
 * any of them replaced (the session rebuilt, the analysis run again).
 */
export interface AnswerStamp {
  session_id?: string;
  request_id?: string;
  asked?: AnalysisResult | null;
}

/** Whether an answer stamped so still belongs to the state (its run is checked apart). */
export function answerStillAsked(state: RunState, stamp: AnswerStamp): boolean {
  if (stamp.session_id !== undefined && stamp.session_id !== state.session_id) return false;
  if (stamp.request_id !== undefined && stamp.request_id !== state.analysis_request_id) return false;
  if (stamp.asked !== undefined && stamp.asked !== state.analysis) return false;
  return true;
}

export type RunAction = Stamp &
  (
    | { type: "RESET"; threshold: number }
    | { type: "SESSION_READY"; session_id: string; threshold: number }
    | { type: "SESSION_REBUILT"; session_id: string }
    | { type: "SESSION_LOST" }
    | { type: "STEP_ERROR"; error: AppError }
    | { type: "GOTO"; step: RunStep }
    | { type: "THRESHOLD_SET"; value: number }
    | { type: "FILE_ADDED"; file: NewFile }
    | { type: "FILE_PROGRESS"; local_id: string; message: string | null }
    | { type: "FILE_INSPECTED"; local_id: string; inspection: FileInspection }
    | { type: "FILE_FAILED"; local_id: string; error: AppError }
    | { type: "FILE_REMOVED"; local_id: string }
    | { type: "FILE_UPDATING"; local_id: string }
    | { type: "FILE_MAPPED"; local_id: string; inspection: FileInspection; override: MappingOverride }
    | { type: "FILE_MAPPING_FAILED"; local_id: string; error: AppError }
    | { type: "FILE_EXPORTED"; local_id: string; path: string }
    | { type: "ANALYSIS_STARTED"; request_id: string }
    | { type: "ANALYSIS_PROGRESS"; progress: ProgressEvent }
    | ({ type: "ANALYSIS_DONE"; result: AnalysisResult; preview: PreviewModel } & AnswerStamp)
    | ({ type: "ANALYSIS_FAILED"; error: AppError } & AnswerStamp)
    | { type: "MATCH_SET"; item_id: string; candidate_id: string | null }
    | { type: "REMEMBER_SET"; id: string; value: boolean }
    | { type: "UNIT_EDIT"; question_id: string; patch: Partial<UnitAnswer> }
    | { type: "CYCLES_ACK"; value: boolean }
    | { type: "CONFIRM_SET"; confirm_id: string; answer: ConfirmAnswer | null }
    | { type: "ISSUE_SET"; issue_id: string; choice: string | null }
    | { type: "CONFIRM_BULK"; confirm_ids: string[]; remember: boolean }
    | { type: "REVIEW_SUBMITTED" }
    | ({ type: "REVIEW_DONE"; result: AnalysisResult; preview: PreviewModel } & AnswerStamp)
    | ({ type: "REVIEW_FAILED"; error: AppError } & AnswerStamp)
    | { type: "OUTPUT_DIR_SET"; path: string }
    | { type: "GENERATE_STARTED" }
    | { type: "GENERATE_STAGE"; stage: string }
    | { type: "GENERATE_PROGRESS"; progress: ProgressEvent }
    | { type: "GENERATE_DONE"; outcome: GenerationOutcome }
    | { type: "GENERATE_FAILED"; error: AppError }
    | { type: "GENERATE_DISMISS" }
    | { type: "GENERATE_SETTLED" }
  );

const has = (map: object, key: string) => Object.prototype.hasOwnProperty.call(map, key);

function pick<V>(map: Record<string, V>, keep: Set<string>): Record<string, V> {
  const out: Record<string, V> = {};
  for (const [k, v] of Object.entries(map)) if (keep.has(k)) out[k] = v;
  return out;
}

function without<V>(map: Record<string, V>, key: string): Record<string, V> {
  const out = { ...map };
  delete out[key];
  return out;
}

const CLEARED_ANSWERS = {
  analysis: null,
  preview: null,
  analysis_progress: null,
  matches: {},
  units: {},
  remember: {},
  confirms: {},
  confirm_remember: {},
  issue_choices: {},
  cycles_acknowledged: false,
  review_skipped: false,
} as const satisfies Partial<RunState>;

// ---------------------------------------------------------------------------
// Confirmations and unit answers

/** The match item id a match confirmation answers under. */
export function confirmationItemId(c: Confirmation): string {
  return c.item_id ?? (c.confirm_id.startsWith("m:") ? c.confirm_id.slice(2) : c.confirm_id);
}

/** The unit question id a unit confirmation answers under. */
export function confirmationQuestionId(c: Confirmation): string {
  return c.question_id ?? (c.confirm_id.startsWith("u:") ? c.confirm_id.slice(2) : c.confirm_id);
}

const isBlank = (v: string | null | undefined) => v === null || v === undefined || v.trim() === "";
const commaFirst = (v: string) => v.replace(".", ",");

export function defaultUnitAnswer(question: UnitQuestion): UnitAnswer {
  const s = question.suggestion;
  let pack = s?.pack_count ?? null;
  if (isBlank(pack) && s && isBlank(s.inner_unit) && isBlank(s.inner_qty)) pack = s.factor;
  return {
    pack_count: isBlank(pack) ? "" : commaFirst(pack as string),
    inner_unit: s?.inner_unit ?? "",
    inner_qty: isBlank(s?.inner_qty) ? "" : commaFirst(s?.inner_qty as string),
    base_unit: isBlank(s?.base_unit) ? question.consumption_unit : (s?.base_unit as string),
    remember: true,
    confirmed: false,
    skip: false,
  };
}

export function unitQuestionFromConfirmation(c: Confirmation): UnitQuestion {
  return {
    question_id: confirmationQuestionId(c),
    material_id: c.confirm_id,
    material_name: c.source,
    purchase_unit: c.purchase_unit ?? "ед.",
    consumption_unit: c.consumption_unit ?? c.suggestion?.base_unit ?? "",
    observed_factor: null,
    suggestion: c.suggestion,
    example: { calc_name: "", component_price_old: null, material_price_old: null },
  };
}

const ZERO = /^-?0(\.0*)?$/;

/** The conversion factor of an answer as plain decimal text, or null. */
export function unitFactor(answer: UnitAnswer): string | null {
  const p = toPlainDecimal(answer.pack_count);
  if (p === null || p.startsWith("-") || ZERO.test(p)) return null;
  if (isBlank(answer.inner_qty)) return p;
  const q = toPlainDecimal(answer.inner_qty);
  if (q === null || q.startsWith("-") || ZERO.test(q)) return null;
  return multiplyToPlain(p, q);
}

export function unitAnswerComplete(answer: UnitAnswer): boolean {
  return unitFactor(answer) !== null && !isBlank(answer.base_unit);
}

export function unitAnswerSettled(answer: UnitAnswer | undefined): boolean {
  return answer !== undefined && (answer.skip || answer.confirmed);
}

const AI_WORD = /(?<![А-Яа-яЁё])ИИ(?![А-Яа-яЁё])/;

export function isAiConfirmation(c: Confirmation): boolean {
  if (c.method_code !== null && c.method_code !== "") return c.method_code === "ai" || c.method_code.endsWith("_ai");
  return AI_WORD.test(c.method);
}

const confirmationsOf = (state: RunState) => state.analysis?.confirmations ?? [];

export function bulkConfirmable(state: RunState): Confirmation[] {
  return confirmationsOf(state).filter((c) => !has(state.confirms, c.confirm_id) && !isAiConfirmation(c));
}

export function openAiConfirmations(state: RunState): Confirmation[] {
  return confirmationsOf(state).filter((c) => !has(state.confirms, c.confirm_id) && isAiConfirmation(c));
}

export function confirmationAnswered(state: RunState, c: Confirmation): boolean {
  const answer = state.confirms[c.confirm_id];
  if (answer === "accept") return true;
  if (answer !== "change") return false;
  if (c.kind === "match") return has(state.matches, confirmationItemId(c));
  if (c.kind === "unit") return unitAnswerSettled(state.units[confirmationQuestionId(c)]);
  return false;
}

// ---------------------------------------------------------------------------
// Analysis results

export function openReviewCount(result: AnalysisResult | null): number {
  if (!result) return 0;
  return result.review_items.length + result.unit_questions.length + result.confirmations.length + result.issues.length;
}

export function needsReview(result: AnalysisResult): boolean {
  return openReviewCount(result) > 0 || result.errors.length > 0;
}

/** Stores a new result, with its preview, and keeps only the answers to what it still asks. */
export function applyAnalysisResult(state: RunState, result: AnalysisResult, preview: PreviewModel): RunState {
  const itemIds = new Set(result.review_items.map((i) => i.item_id));
  for (const c of result.confirmations) if (c.kind === "match") itemIds.add(confirmationItemId(c));
  const rememberIds = new Set(itemIds);
  for (const q of result.unit_questions) rememberIds.add(q.question_id);
  const confirmIds = new Set(result.confirmations.map((c) => c.confirm_id));
  const issueIds = new Set(result.issues.map((i) => i.issue_id));

  const units: Record<string, UnitAnswer> = {};
  for (const q of result.unit_questions) {
    units[q.question_id] = has(state.units, q.question_id) ? state.units[q.question_id] : defaultUnitAnswer(q);
  }
  for (const c of result.confirmations) {
    if (c.kind !== "unit") continue;
    const id = confirmationQuestionId(c);
    if (has(state.units, id)) units[id] = state.units[id];
  }
  return {
    ...state,
    analysis: result,
    preview,
    matches: pick(state.matches, itemIds),
    remember: pick(state.remember, rememberIds),
    confirms: pick(state.confirms, confirmIds),
    issue_choices: pick(state.issue_choices, issueIds),
    units,
  };
}

// ---------------------------------------------------------------------------
// The reducer

function updateFile(state: RunState, localId: string, patch: (f: RunFile) => Partial<RunFile>): RunState {
  const i = state.files.findIndex((f) => f.local_id === localId);
  if (i < 0) return state;
  const files = state.files.slice();
  files[i] = { ...files[i], ...patch(files[i]) };
  return { ...state, files };
}

function editUnit(state: RunState, id: string, patch: Partial<UnitAnswer>): RunState {
  if (!has(state.units, id)) return state;
  const old = state.units[id];
  let confirmed: boolean;
  if (patch.confirmed !== undefined) confirmed = patch.confirmed;
  else if (Object.keys(patch).some((k) => k !== "remember")) confirmed = false;
  else confirmed = old.confirmed;
  return { ...state, units: { ...state.units, [id]: { ...old, ...patch, confirmed } } };
}

function setConfirm(state: RunState, id: string, answer: ConfirmAnswer | null): RunState {
  const confirms = answer === null ? without(state.confirms, id) : { ...state.confirms, [id]: answer };
  const confirm_remember = answer === "accept" ? { ...state.confirm_remember, [id]: true } : without(state.confirm_remember, id);
  let units = state.units;
  if (answer === "change") {
    const c = confirmationsOf(state).find((x) => x.confirm_id === id);
    if (c && c.kind === "unit") {
      const qid = confirmationQuestionId(c);
      if (!has(units, qid)) units = { ...units, [qid]: defaultUnitAnswer(unitQuestionFromConfirmation(c)) };
    }
  }
  return { ...state, confirms, confirm_remember, units };
}

function confirmBulk(state: RunState, ids: string[], remember: boolean): RunState {
  const allowed = new Set(bulkConfirmable(state).map((c) => c.confirm_id));
  const confirms = { ...state.confirms };
  const confirm_remember = { ...state.confirm_remember };
  for (const id of ids) {
    if (!allowed.has(id)) continue;
    confirms[id] = "accept";
    confirm_remember[id] = remember;
  }
  return { ...state, confirms, confirm_remember };
}

export function runReducer(state: RunState, action: RunAction): RunState {
  // A completion stamped for another run is dropped whole.
  if (action.run_id !== undefined && action.run_id !== state.run_id) return state;
  switch (action.type) {
    case "RESET":
      return { ...initialRunState(action.threshold), run_id: state.run_id + 1 };
    case "SESSION_READY":
      return { ...state, session_id: action.session_id, threshold_pct: action.threshold, step: "files", step_error: null };
    case "SESSION_REBUILT":
      return {
        ...state,
        ...CLEARED_ANSWERS,
        session_id: action.session_id,
        session_lost: false,
        // An analysis asked of the lost session is not the new one's.
        analysis_request_id: null,
        // From the files step the run stays there, behind its gate; from any
        // later step it goes back to the structure, the analysis discarded.
        step: state.step === "files" ? "files" : "inspect",
        step_error: null,
        generation: GENERATION_IDLE,
      };
    case "SESSION_LOST":
      return { ...state, session_lost: true, review_busy: false };
    case "STEP_ERROR":
      return { ...state, step_error: action.error };
    case "GOTO": {
      const next: RunState = { ...state, step: action.step, step_error: null };
      if (action.step === "files" || action.step === "inspect") Object.assign(next, CLEARED_ANSWERS);
      if (action.step === "preview") next.generation = { ...state.generation, error: null };
      return next;
    }
    case "THRESHOLD_SET":
      return { ...state, threshold_pct: action.value };
    case "FILE_ADDED": {
      const { local_id, role, path, name, vision } = action.file;
      const file: RunFile = {
        local_id,
        role,
        path,
        name,
        vision,
        status: "inspecting",
        inspection: null,
        error: null,
        progress: null,
        overrides: null,
        exported_path: null,
      };
      return { ...state, files: [...state.files, file] };
    }
    case "FILE_PROGRESS":
      return updateFile(state, action.local_id, () => ({ progress: action.message }));
    case "FILE_INSPECTED":
      return updateFile(state, action.local_id, () => ({ status: "ready", inspection: action.inspection, error: null, progress: null }));
    case "FILE_FAILED":
      return updateFile(state, action.local_id, () => ({ status: "error", error: action.error, progress: null }));
    case "FILE_REMOVED":
      if (!state.files.some((f) => f.local_id === action.local_id)) return state;
      return { ...state, files: state.files.filter((f) => f.local_id !== action.local_id) };
    case "FILE_UPDATING":
      return updateFile(state, action.local_id, () => ({ status: "updating", error: null }));
    case "FILE_MAPPED":
      return updateFile(state, action.local_id, () => ({
        status: "ready",
        inspection: action.inspection,
        overrides: action.override,
        error: null,
      }));
    case "FILE_MAPPING_FAILED":
      return updateFile(state, action.local_id, () => ({ status: "ready", error: action.error }));
    case "FILE_EXPORTED":
      return updateFile(state, action.local_id, () => ({ exported_path: action.path }));
    case "ANALYSIS_STARTED":
      return { ...state, ...CLEARED_ANSWERS, step: "analysis", step_error: null, analysis_request_id: action.request_id };
    case "ANALYSIS_PROGRESS":
      if (state.analysis_request_id === null || action.progress?.id !== state.analysis_request_id) return state;
      return { ...state, analysis_progress: action.progress };
    case "ANALYSIS_DONE": {
      if (!answerStillAsked(state, action)) return state;
      const review = needsReview(action.result);
      return {
        ...applyAnalysisResult(state, action.result, action.preview),
        step: review ? "review" : "preview",
        review_skipped: !review,
        analysis_request_id: null,
      };
    }
    case "ANALYSIS_FAILED":
      if (!answerStillAsked(state, action)) return state;
      return { ...state, step_error: action.error, analysis_request_id: null };
    case "MATCH_SET":
      return { ...state, matches: { ...state.matches, [action.item_id]: action.candidate_id } };
    case "REMEMBER_SET":
      return { ...state, remember: { ...state.remember, [action.id]: action.value } };
    case "UNIT_EDIT":
      return editUnit(state, action.question_id, action.patch);
    case "CYCLES_ACK":
      return { ...state, cycles_acknowledged: action.value };
    case "CONFIRM_SET":
      return setConfirm(state, action.confirm_id, action.answer);
    case "ISSUE_SET":
      return {
        ...state,
        issue_choices:
          action.choice === null ? without(state.issue_choices, action.issue_id) : { ...state.issue_choices, [action.issue_id]: action.choice },
      };
    case "CONFIRM_BULK":
      return confirmBulk(state, action.confirm_ids, action.remember);
    case "REVIEW_SUBMITTED":
      return { ...state, review_busy: true, step_error: null };
    case "REVIEW_DONE":
      if (!answerStillAsked(state, action)) return state;
      return {
        ...applyAnalysisResult({ ...state, review_busy: false }, action.result, action.preview),
        step: openReviewCount(action.result) > 0 ? "review" : "preview",
      };
    case "REVIEW_FAILED":
      if (!answerStillAsked(state, action)) return state;
      return { ...state, review_busy: false, step_error: action.error };
    case "OUTPUT_DIR_SET":
      return { ...state, output_dir: action.path };
    case "GENERATE_STARTED":
      return { ...state, step: "generating", generation: { busy: true, stage: "plan", progress: null, error: null } };
    case "GENERATE_STAGE":
      return { ...state, generation: { ...state.generation, stage: action.stage } };
    case "GENERATE_PROGRESS":
      if (!state.generation.busy) return state;
      return { ...state, generation: { ...state.generation, progress: action.progress } };
    case "GENERATE_DONE":
      return { ...state, step: "result", outcome: action.outcome, generation: GENERATION_IDLE };
    case "GENERATE_FAILED":
      return { ...state, step: "generating", generation: { ...state.generation, busy: false, error: action.error } };
    case "GENERATE_DISMISS":
      // A request still in flight (a refusal whose review is being re-read)
      // stays busy until it settles, so no second generation can start.
      return { ...state, step: "preview", generation: { ...GENERATION_IDLE, busy: state.generation.busy } };
    case "GENERATE_SETTLED":
      return { ...state, generation: { ...state.generation, busy: false } };
    default:
      return state;
  }
}

// ---------------------------------------------------------------------------
// Files and gates

export type LaneStatus = "empty" | "busy" | "error" | "ready";

export interface Gate {
  ok: boolean;
  reason: string | null;
}

export function filesOfRole(state: RunState, role: InputRole): RunFile[] {
  return state.files.filter((f) => f.role === role);
}

const isBusy = (f: RunFile) => f.status === "inspecting" || f.status === "updating";

export function laneStatus(state: RunState, role: InputRole): LaneStatus {
  const files = filesOfRole(state, role);
  if (files.length === 0) return "empty";
  if (files.some(isBusy)) return "busy";
  if (files.some((f) => f.status === "error")) return "error";
  return "ready";
}

const refuse = (reason: string): Gate => ({ ok: false, reason });
const PASS: Gate = { ok: true, reason: null };

export function filesGate(state: RunState): Gate {
  if (state.session_id === null) return refuse("Модуль обработки ещё запускается.");
  if (state.files.some(isBusy)) return refuse("Дождитесь, пока программа прочитает все файлы.");
  const ready = (role: InputRole) => state.files.some((f) => f.role === role && f.status === "ready");
  const prices = ready("prices");
  const techcards = ready("techcards");
  if (!prices && !techcards) return refuse("Добавьте выгрузку из 1С и технологические карты.");
  if (!prices) return refuse("Добавьте выгрузку из 1С с изменением закупочных цен.");
  if (!techcards) return refuse("Добавьте хотя бы один файл технологических карт.");
  if (state.files.some((f) => f.status === "error")) return refuse("Уберите файлы, которые не удалось прочитать, или замените их.");
  return PASS;
}

export function structureGate(state: RunState): Gate {
  if (state.files.some(isBusy)) return refuse("Применяем изменения…");
  const lacking = state.files.filter((f) => (f.inspection?.required_missing.length ?? 0) > 0);
  if (lacking.length === 1) return refuse(`В файле «${lacking[0].name}» не хватает обязательных колонок.`);
  if (lacking.length > 1) return refuse(`Не хватает обязательных колонок в ${lacking.length} файлах.`);
  return PASS;
}

export function stepIndex(step: RunStep): number {
  switch (step) {
    case "home":
    case "files":
      return 0;
    case "inspect":
      return 1;
    case "analysis":
    case "review":
      return 2;
    case "preview":
    case "generating":
      return 3;
    case "result":
      return 4;
  }
}

/** Role to column index over the columns whose role is set and is not "ignore". */
export function columnsByRole(inspection: FileInspection): Record<string, number> {
  const out: Record<string, number> = {};
  for (const c of inspection.columns) {
    if (c.role !== null && c.role !== "" && c.role !== "ignore") out[c.role] = c.index;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Review progress and decisions

export interface ReviewLeft {
  matches: number;
  units: number;
  confirmations: number;
  issues: number;
}

export interface ReviewProgress {
  total: number;
  answered: number;
  left: ReviewLeft;
  cyclesPending: boolean;
  ready: boolean;
}

export function reviewProgress(state: RunState): ReviewProgress {
  const a = state.analysis;
  if (!a) {
    return { total: 0, answered: 0, left: { matches: 0, units: 0, confirmations: 0, issues: 0 }, cyclesPending: false, ready: false };
  }
  const left: ReviewLeft = {
    matches: a.review_items.filter((i) => !has(state.matches, i.item_id)).length,
    units: a.unit_questions.filter((q) => !unitAnswerSettled(state.units[q.question_id])).length,
    confirmations: a.confirmations.filter((c) => !confirmationAnswered(state, c)).length,
    issues: a.issues.filter((i) => !has(state.issue_choices, i.issue_id)).length,
  };
  const total = openReviewCount(a);
  const answered = total - left.matches - left.units - left.confirmations - left.issues;
  const cyclesPending = a.errors.length > 0 && !state.cycles_acknowledged;
  return { total, answered, left, cyclesPending, ready: answered === total && !cyclesPending && !state.review_busy };
}

export function reviewRemainingText(left: ReviewLeft): string | null {
  const parts: string[] = [];
  if (left.matches > 0) parts.push(`выбрать соответствие — ${left.matches}`);
  if (left.units > 0) parts.push(`указать фасовку — ${left.units}`);
  if (left.issues > 0) parts.push(`решить расхождения в итогах — ${left.issues}`);
  if (left.confirmations > 0) parts.push(`подтвердить решения программы — ${left.confirmations}`);
  if (parts.length === 0) return null;
  if (parts.length > 1) return `Осталось: ${parts.join(", ")}.`;
  if (left.confirmations > 0) return `Осталось подтвердить: ${left.confirmations}.`;
  if (left.issues > 0) return `Осталось решить расхождения в итогах: ${left.issues}.`;
  if (left.matches > 0) return `Осталось выбрать соответствие: ${left.matches}.`;
  return `Осталось указать фасовку: ${left.units}.`;
}

/** The decision of one unit answer, or null when it is not settled. */
export function unitDecision(questionId: string, answer: UnitAnswer | undefined): ReviewDecision | null {
  if (!answer) return null;
  if (answer.skip) return { kind: "unit", question_id: questionId, skip: true };
  if (!answer.confirmed) return null;
  const factor = unitFactor(answer);
  if (factor === null) return null;
  const pack = toPlainDecimal(answer.pack_count);
  const innerUnit = answer.inner_unit.trim();
  const innerQty = isBlank(answer.inner_qty) ? null : toPlainDecimal(answer.inner_qty);
  return {
    kind: "unit",
    question_id: questionId,
    factor,
    ...(pack !== null ? { pack_count: pack } : {}),
    ...(innerUnit !== "" ? { inner_unit: innerUnit } : {}),
    ...(innerQty !== null ? { inner_qty: innerQty } : {}),
    base_unit: answer.base_unit.trim(),
    remember: answer.remember,
  };
}

export type DecisionScope = "all" | "confirmations";

function matchDecision(state: RunState, itemId: string): ReviewDecision {
  return { kind: "match", item_id: itemId, candidate_id: state.matches[itemId], remember: state.remember[itemId] ?? true };
}

export function buildDecisions(state: RunState, scope: DecisionScope = "all"): ReviewDecision[] {
  const a = state.analysis;
  if (!a) return [];
  const out: ReviewDecision[] = [];
  if (scope === "all") {
    for (const i of a.issues) {
      if (has(state.issue_choices, i.issue_id)) out.push({ kind: "issue", issue_id: i.issue_id, choice: state.issue_choices[i.issue_id] });
    }
    for (const i of a.review_items) if (has(state.matches, i.item_id)) out.push(matchDecision(state, i.item_id));
    for (const q of a.unit_questions) {
      const d = unitDecision(q.question_id, state.units[q.question_id]);
      if (d) out.push(d);
    }
  }
  const remembered: string[] = [];
  const forgotten: string[] = [];
  for (const c of a.confirmations) {
    const answer = state.confirms[c.confirm_id];
    if (answer === "accept") {
      (state.confirm_remember[c.confirm_id] === false ? forgotten : remembered).push(c.confirm_id);
    } else if (answer === "change" && c.kind === "match") {
      const id = confirmationItemId(c);
      if (has(state.matches, id)) out.push(matchDecision(state, id));
    } else if (answer === "change" && c.kind === "unit") {
      const id = confirmationQuestionId(c);
      const d = unitDecision(id, state.units[id]);
      if (d) out.push(d);
    }
  }
  if (remembered.length > 0) out.push({ kind: "confirm", confirm_ids: remembered, remember: true });
  if (forgotten.length > 0) out.push({ kind: "confirm", confirm_ids: forgotten, remember: false });
  return out;
}
