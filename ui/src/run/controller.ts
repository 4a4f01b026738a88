// The one place where a recalculation run talks to the core. The controller
// keeps the latest run state itself (each dispatch runs the reducer at once),
// so an operation that follows a dispatch already sees its effect; the
// provider only renders the states it is handed.
import {
  diagnostics,
  isSessionLostError,
  newUuid,
  toAppError,
  type AppError,
  type CommandClient,
  type EngineProgress,
  type EngineStatus,
  type GenerateStageEvent,
  type Settings,
} from "../bridge";
import { stemName } from "../primitives/format";
import {
  MALFORMED_REPLY,
  isLongAnalysis,
  isObject,
  readAnalysisResult,
  readAnalysisResultInSlices,
  readImpactFieldsInSlices,
  readExportedPath,
  readFileInspection,
  readGenerationOutcome,
  readSessionId,
  type AnalysisResult,
  type InputRole,
} from "./records";
import { stepMark } from "./previewLogic";
import { PreviewModel } from "./previewModel";
import { WORK_DROPPED, timeSlicer } from "./slicing";
import {
  buildDecisions,
  bulkConfirmable,
  columnsByRole,
  filesGate,
  filesOfRole,
  answerStillAsked,
  runReducer,
  type AnswerStamp,
  type ColumnMap,
  type ConfirmAnswer,
  type MappingOverride,
  type ReviewDecision,
  type RunAction,
  type RunFile,
  type RunState,
  type RunStep,
  type UnitAnswer,
} from "./state";

/** What the run needs of the application context. */
export interface RunAppDeps {
  settings: Settings;
  loggedIn: boolean;
  defaultOutputDir: string;
  openLogin(): void;
  notify(text: string, tone?: "info" | "success" | "error"): void;
  refreshHistory(): Promise<void>;
}

export interface ControllerDeps {
  client: CommandClient;
  app: () => RunAppDeps;
  commit: (state: RunState) => void;
  newId?: () => string;
}

export interface FileEntry {
  path: string;
  name: string;
  vision?: boolean;
}

/** One structure change: a sheet, a header row, or column roles (null: role not used). */
export interface MappingChange {
  sheet?: string;
  header_row?: number;
  columns?: ColumnMap;
}

export interface RunOperations {
  startRun(): Promise<void>;
  newRun(): Promise<void>;
  addFiles(role: InputRole, files: FileEntry[]): Promise<void>;
  removeFile(localId: string): Promise<void>;
  retryFile(localId: string): Promise<void>;
  setMapping(localId: string, change: MappingChange): Promise<void>;
  exportNormalized(localId: string): Promise<void>;
  setThreshold(value: number): void;
  goto(step: RunStep): void;
  runAnalysis(): Promise<void>;
  setMatch(itemId: string, candidateId: string | null): void;
  setRemember(id: string, value: boolean): void;
  editUnit(questionId: string, patch: Partial<UnitAnswer>): void;
  acknowledgeCycles(value: boolean): void;
  setConfirm(confirmId: string, answer: ConfirmAnswer | null): void;
  setIssue(issueId: string, choice: string | null): void;
  confirmAll(remember: boolean): Promise<void>;
  submitReview(): Promise<void>;
  setOutputDir(path: string): void;
  chooseOutputDir(): Promise<void>;
  generate(): Promise<void>;
  dismissGenerationError(): void;
  /** Resolves with the failure of the new session, or null once it stands (or the run was replaced). */
  rebuildSession(): Promise<AppError | null>;
}

const READING = "Читаем файл";
const WAITING = "Ожидает очереди";

export class RunController {
  state: RunState;
  readonly ops: RunOperations;
  /** Request id of every "files.inspect" in flight, to the file it reads. */
  private readonly inspectionRequests = new Map<string, string>();
  private queueTail: Promise<unknown> = Promise.resolve();
  /** Replacements of the prices file, one after another: the last choice wins. */
  private pricesTail: Promise<unknown> = Promise.resolve();
  private pricesPending = 0;
  private readonly deps: ControllerDeps;
  private readonly newId: () => string;

  constructor(deps: ControllerDeps, initial: RunState) {
    this.deps = deps;
    this.newId = deps.newId ?? (() => newUuid());
    this.state = initial;
    this.ops = {
      startRun: () => this.startRun(),
      newRun: () => this.newRun(),
      addFiles: (role, files) => this.addFiles(role, files),
      removeFile: (id) => this.removeFile(id),
      retryFile: (id) => this.retryFile(id),
      setMapping: (id, change) => this.setMapping(id, change),
      exportNormalized: (id) => this.exportNormalized(id),
      setThreshold: (value) => this.dispatch({ type: "THRESHOLD_SET", value }),
      goto: (step) => {
        this.dispatch({ type: "GOTO", step });
        diagnostics.push("screen", `run:${step}`);
      },
      runAnalysis: () => this.runAnalysis(),
      setMatch: (item_id, candidate_id) => this.dispatch({ type: "MATCH_SET", item_id, candidate_id }),
      setRemember: (id, value) => this.dispatch({ type: "REMEMBER_SET", id, value }),
      editUnit: (question_id, patch) => this.dispatch({ type: "UNIT_EDIT", question_id, patch }),
      acknowledgeCycles: (value) => this.dispatch({ type: "CYCLES_ACK", value }),
      setConfirm: (confirm_id, answer) => this.dispatch({ type: "CONFIRM_SET", confirm_id, answer }),
      setIssue: (issue_id, choice) => this.dispatch({ type: "ISSUE_SET", issue_id, choice }),
      confirmAll: (remember) => this.confirmAll(remember),
      submitReview: () => this.submitReview(),
      setOutputDir: (path) => this.dispatch({ type: "OUTPUT_DIR_SET", path }),
      chooseOutputDir: () => this.chooseOutputDir(),
      generate: () => this.generate(),
      dismissGenerationError: () => this.dispatch({ type: "GENERATE_DISMISS" }),
      rebuildSession: () => this.rebuildSession(),
    };
  }

  dispatch(action: RunAction): void {
    const next = runReducer(this.state, action);
    if (next === this.state) return;
    this.state = next;
    this.deps.commit(next);
  }

  /** The run's output folder: its own choice, else the application's default. */
  outputDir(): string {
    return this.state.output_dir ?? this.deps.app().defaultOutputDir;
  }

  private get app(): RunAppDeps {
    return this.deps.app();
  }

  private engine(method: string, params: Record<string, unknown>, requestId?: string): Promise<unknown> {
    return this.deps.client.engine(method, params, requestId ?? null);
  }

  private isCurrent(runId: number): boolean {
    return this.state.run_id === runId;
  }

  private file(localId: string): RunFile | undefined {
    return this.state.files.find((f) => f.local_id === localId);
  }

  /**
   * Every failure of a run operation passes here. A lost session is marked
   * for the run and the session the operation used, so a late failure of a
   * replaced run, or of the session a rebuild replaced, cannot mark the
   * current one.
   */
  private onRunError(error: AppError, runId: number, sessionId?: string): void {
    diagnostics.push("error", "run", { code: error.code });
    if (!isSessionLostError(error) || this.state.session_id === null) return;
    if (sessionId !== undefined && sessionId !== this.state.session_id) return;
    this.dispatch({ type: "SESSION_LOST", run_id: runId });
  }

  /** The session work may be sent to: none while it is lost. */
  private liveSession(): string | null {
    return this.state.session_lost ? null : this.state.session_id;
  }

  private closeSession(sessionId: string): void {
    this.engine("session.close", { session_id: sessionId }).catch(() => undefined);
  }

  private enqueue(task: () => Promise<void>): Promise<void> {
    const run = this.queueTail.then(task);
    this.queueTail = run.catch(() => undefined);
    return run;
  }

  // -- starting ----------------------------------------------------------

  private async startRun(): Promise<void> {
    const threshold = this.app.settings.threshold_pct;
    const runId = this.state.run_id + 1;
    this.dispatch({ type: "RESET", threshold });
    this.dispatch({ type: "GOTO", step: "files" });
    diagnostics.push("action", "run:start");
    try {
      const sessionId = readSessionId(await this.engine("session.create", { threshold_pct: threshold }));
      if (sessionId === null) throw MALFORMED_REPLY;
      if (!this.isCurrent(runId)) {
        // Another start overtook this one: nobody will ever use this session.
        this.closeSession(sessionId);
        return;
      }
      // The field is open while the session is made: what the user typed
      // there meanwhile is the run's threshold.
      this.dispatch({ type: "SESSION_READY", session_id: sessionId, threshold: this.state.threshold_pct, run_id: runId });
    } catch (e) {
      const error = toAppError(e);
      this.dispatch({ type: "STEP_ERROR", error, run_id: runId });
      this.onRunError(error, runId);
    }
  }

  private async newRun(): Promise<void> {
    const sessionId = this.state.session_id;
    if (sessionId !== null) this.closeSession(sessionId);
    await this.startRun();
  }

  // -- files -------------------------------------------------------------

  /**
   * Reads one file in the session it was queued for. Nothing is sent while
   * that session is lost or after a rebuild replaced it: the rebuild reads
   * the file again. A read that failed only because the session went away
   * leaves the file waiting for the rebuild; only the engine's refusal of
   * the file marks it failed.
   */
  private async inspectFile(file: RunFile, override: MappingOverride | null, queuedFor: string | null): Promise<void> {
    const sessionId = this.liveSession();
    if (sessionId === null || (queuedFor !== null && queuedFor !== sessionId) || !this.file(file.local_id)) return;
    const runId = this.state.run_id;
    const localId = file.local_id;
    const requestId = this.newId();
    this.inspectionRequests.set(requestId, localId);
    this.dispatch({ type: "FILE_PROGRESS", local_id: localId, message: READING });
    try {
      const params = { session_id: sessionId, path: file.path, role: file.role, allow_vision: file.vision };
      const inspection = readFileInspection(await this.engine("files.inspect", params, requestId), file.role);
      if (inspection === null) throw MALFORMED_REPLY;
      if (this.state.session_id !== sessionId) return;
      if (!this.file(localId)) {
        // The line went away while it was read: the engine forgets it too.
        this.forgetInEngine(sessionId, inspection.file_id);
        return;
      }
      if (override === null) {
        this.dispatch({ type: "FILE_INSPECTED", local_id: localId, inspection });
        return;
      }
      const mapped = readFileInspection(
        await this.engine("files.set_mapping", {
          session_id: sessionId,
          file_id: inspection.file_id,
          sheet: override.sheet,
          header_row: override.header_row,
          columns: override.columns,
        }),
        file.role,
      );
      if (mapped === null) throw MALFORMED_REPLY;
      if (this.state.session_id !== sessionId) return;
      if (!this.file(localId)) {
        this.forgetInEngine(sessionId, mapped.file_id);
        return;
      }
      this.dispatch({ type: "FILE_MAPPED", local_id: localId, inspection: mapped, override });
    } catch (e) {
      const error = toAppError(e);
      this.onRunError(error, runId, sessionId);
      if (this.lostWith(error, sessionId)) {
        if (this.state.session_id === sessionId) this.dispatch({ type: "FILE_PROGRESS", local_id: localId, message: WAITING });
      } else {
        this.dispatch({ type: "FILE_FAILED", local_id: localId, error });
      }
    } finally {
      this.inspectionRequests.delete(requestId);
    }
  }

  /** Whether a failure says only that `sessionId` went away, not that the engine refused the work. */
  private lostWith(error: AppError, sessionId: string): boolean {
    return (
      isSessionLostError(error) ||
      error.code === "SESSION_LOST" ||
      this.state.session_id !== sessionId ||
      this.state.session_lost
    );
  }

  private forgetInEngine(sessionId: string, fileId: string): void {
    this.engine("files.remove", { session_id: sessionId, file_id: fileId }).catch(() => undefined);
  }

  private async addFiles(role: InputRole, entries: FileEntry[]): Promise<void> {
    if (entries.length === 0) return;
    if (role === "prices") {
      // A second choice made while the first still removes the old file waits
      // for it, so exactly one prices file stays, on the page and in the engine.
      const runId = this.state.run_id;
      let reading: Promise<void> = Promise.resolve();
      const replace = async (): Promise<void> => {
        if (!this.isCurrent(runId)) return;
        for (const old of filesOfRole(this.state, "prices")) await this.removeFile(old.local_id);
        if (!this.isCurrent(runId)) return;
        // Queued here, in the same turn as the line is added, so it keeps its place.
        reading = this.inspectAll(this.takeFiles(role, entries.slice(0, 1)));
      };
      // With no replacement under way the file is taken at once.
      const turn = this.pricesPending > 0 ? this.pricesTail.then(replace) : replace();
      this.pricesPending += 1;
      this.pricesTail = turn.catch(() => undefined).finally(() => {
        this.pricesPending -= 1;
      });
      await turn;
      await reading;
      return;
    }
    await this.inspectAll(this.takeFiles(role, entries));
  }

  /** Adds the entries that are not in the run yet as new lines, waiting for their reading. */
  private takeFiles(role: InputRole, list: FileEntry[]): RunFile[] {
    // Told apart by their exact path: on a file system that keeps letter case,
    // "Карты.xlsx" and "карты.xlsx" are two files.
    const taken = new Set(filesOfRole(this.state, role).map((f) => f.path));
    const added: RunFile[] = [];
    for (const entry of list) {
      if (taken.has(entry.path)) continue;
      taken.add(entry.path);
      const localId = this.newId();
      this.dispatch({
        type: "FILE_ADDED",
        file: { local_id: localId, role, path: entry.path, name: entry.name, vision: entry.vision ?? false },
      });
      this.dispatch({ type: "FILE_PROGRESS", local_id: localId, message: WAITING });
      const file = this.file(localId);
      if (file) added.push(file);
    }
    diagnostics.push("action", `files:add:${role}`);
    return added;
  }

  private async inspectAll(files: RunFile[]): Promise<void> {
    const sessionId = this.state.session_id;
    await Promise.all(files.map((f) => this.enqueue(() => this.inspectFile(f, null, sessionId))));
  }

  private async removeFile(localId: string): Promise<void> {
    const file = this.file(localId);
    if (!file) return;
    this.dispatch({ type: "FILE_REMOVED", local_id: localId });
    const sessionId = this.state.session_id;
    if (file.inspection && sessionId !== null) {
      await this.engine("files.remove", { session_id: sessionId, file_id: file.inspection.file_id }).catch(() => undefined);
    }
  }

  private async retryFile(localId: string): Promise<void> {
    const file = this.file(localId);
    if (!file) return;
    this.dispatch({ type: "FILE_REMOVED", local_id: localId });
    await this.addFiles(file.role, [{ path: file.path, name: file.name, vision: file.vision }]);
  }

  private async setMapping(localId: string, change: MappingChange): Promise<void> {
    const file = this.file(localId);
    const sessionId = this.state.session_id;
    if (!file || !file.inspection || sessionId === null) return;
    const inspection = file.inspection;
    const runId = this.state.run_id;
    const sheet = change.sheet ?? inspection.sheet;
    const headerRow = change.header_row ?? inspection.header_row;
    let columns: ColumnMap;
    if (change.columns) columns = { ...columnsByRole(inspection), ...change.columns };
    else if (sheet !== inspection.sheet || headerRow !== inspection.header_row) columns = {};
    else columns = columnsByRole(inspection);
    this.dispatch({ type: "FILE_UPDATING", local_id: localId });
    try {
      const mapped = readFileInspection(
        await this.engine("files.set_mapping", {
          session_id: sessionId,
          file_id: inspection.file_id,
          sheet,
          header_row: headerRow,
          columns,
        }),
        file.role,
      );
      if (mapped === null) throw MALFORMED_REPLY;
      const override: MappingOverride = { sheet: mapped.sheet, header_row: mapped.header_row, columns: columnsByRole(mapped) };
      this.dispatch({ type: "FILE_MAPPED", local_id: localId, inspection: mapped, override });
      diagnostics.push("action", "mapping:set");
    } catch (e) {
      const error = toAppError(e);
      this.dispatch({ type: "FILE_MAPPING_FAILED", local_id: localId, error });
      this.onRunError(error, runId, sessionId);
    }
  }

  private async exportNormalized(localId: string): Promise<void> {
    const file = this.file(localId);
    const sessionId = this.state.session_id;
    if (!file || !file.inspection || sessionId === null) return;
    const fileId = file.inspection.file_id;
    const runId = this.state.run_id;
    try {
      const target = await this.deps.client.pickSavePath(`${stemName(file.name)}_нормализовано.xlsx`);
      if (!target) return;
      const saved = readExportedPath(
        await this.engine("files.export_normalized", { session_id: sessionId, file_id: fileId, output_path: target }),
      );
      if (saved === null) throw MALFORMED_REPLY;
      this.dispatch({ type: "FILE_EXPORTED", local_id: localId, path: saved });
    } catch (e) {
      const error = toAppError(e);
      this.dispatch({ type: "FILE_MAPPING_FAILED", local_id: localId, error });
      this.onRunError(error, runId, sessionId);
    }
  }

  // -- analysis and review -----------------------------------------------

  /**
   * An analysis result of the engine, with the preview the screen shows of
   * it. A long one (thousands of preview rows) is read, and its preview's
   * first screen worked out, in slices with the page given back between
   * them, starting in a task of its own after the one that received the
   * answer; its calculations are read once the preview has painted
   * (PreviewCalculations). The reading stops at the first pause after the
   * answer stopped being `wanted`, with WORK_DROPPED.
   */
  private async readResult(raw: unknown, wanted: () => boolean): Promise<{ result: AnalysisResult; preview: PreviewModel } | null> {
    if (!isLongAnalysis(raw)) {
      const result = readAnalysisResult(raw);
      return result === null ? null : { result, preview: PreviewModel.of(result.preview) };
    }
    stepMark("analysis:answer");
    const slicer = timeSlicer(undefined, wanted);
    await slicer.pause();
    const long = await readAnalysisResultInSlices(raw, slicer);
    if (long === null) return null;
    if (slicer.due()) await slicer.pause();
    const impact = await readImpactFieldsInSlices(raw, slicer);
    stepMark("analysis:read");
    if (slicer.due()) await slicer.pause();
    const preview = await PreviewModel.ofLong(long, impact, slicer);
    stepMark("analysis:derived");
    return { result: long.result, preview };
  }

  /** Whether an answer of the run `runId`, stamped so, is still the one the page waits for. */
  private stillAsked(runId: number, stamp: AnswerStamp): boolean {
    return this.isCurrent(runId) && answerStillAsked(this.state, stamp);
  }

  private async runAnalysis(): Promise<void> {
    const sessionId = this.state.session_id;
    if (sessionId === null) return;
    const requestId = this.newId();
    const runId = this.state.run_id;
    this.dispatch({ type: "ANALYSIS_STARTED", request_id: requestId });
    // The answer is applied only to the run, the session and the request it
    // was asked for: a rebuilt session or a new analysis replaces them.
    const stamp: AnswerStamp = { session_id: sessionId, request_id: requestId };
    try {
      const params = { session_id: sessionId, threshold_pct: this.state.threshold_pct, use_ai: this.app.settings.use_ai };
      const raw = await this.engine("analysis.run", params, requestId);
      const read = await this.readResult(raw, () => this.stillAsked(runId, stamp));
      if (read === null) throw MALFORMED_REPLY;
      if (!this.stillAsked(runId, stamp)) return;
      this.dispatch({ type: "ANALYSIS_DONE", ...read, run_id: runId, ...stamp });
      diagnostics.push("action", "analysis:done");
    } catch (e) {
      if (e === WORK_DROPPED) return;
      const error = toAppError(e);
      this.dispatch({ type: "ANALYSIS_FAILED", error, run_id: runId, ...stamp });
      this.onRunError(error, runId, sessionId);
    }
  }

  private async resolve(sessionId: string, decisions: ReviewDecision[], actionName: string): Promise<void> {
    const runId = this.state.run_id;
    // The answer is applied only to the run, the session and the analysis
    // the decisions were made on.
    const stamp: AnswerStamp = { session_id: sessionId, asked: this.state.analysis };
    this.dispatch({ type: "REVIEW_SUBMITTED" });
    try {
      const raw = await this.engine("review.resolve", { session_id: sessionId, decisions });
      const read = await this.readResult(raw, () => this.stillAsked(runId, stamp));
      if (read === null) throw MALFORMED_REPLY;
      if (!this.stillAsked(runId, stamp)) return;
      this.dispatch({ type: "REVIEW_DONE", ...read, run_id: runId, ...stamp });
      diagnostics.push("action", actionName);
    } catch (e) {
      if (e === WORK_DROPPED) return;
      const error = toAppError(e);
      this.dispatch({ type: "REVIEW_FAILED", error, run_id: runId, ...stamp });
      this.onRunError(error, runId, sessionId);
    }
  }

  private async submitReview(): Promise<void> {
    const state = this.state;
    if (state.session_id === null || state.session_lost || state.analysis === null || state.review_busy) return;
    const decisions = buildDecisions(state, "all");
    if (decisions.length === 0) {
      this.dispatch({ type: "GOTO", step: "preview" });
      return;
    }
    await this.resolve(state.session_id, decisions, "review:resolved");
  }

  private async confirmAll(remember: boolean): Promise<void> {
    if (this.state.session_lost || this.state.review_busy) return;
    this.dispatch({ type: "CONFIRM_BULK", confirm_ids: bulkConfirmable(this.state).map((c) => c.confirm_id), remember });
    const next = this.state;
    if (next.session_id === null || next.analysis === null) return;
    const decisions = buildDecisions(next, "confirmations");
    if (decisions.length === 0) return;
    await this.resolve(next.session_id, decisions, "review:confirm_all");
  }

  // -- output and generation ---------------------------------------------

  private async chooseOutputDir(): Promise<void> {
    const runId = this.state.run_id;
    try {
      const path = await this.deps.client.pickFolder(this.outputDir());
      if (path) this.dispatch({ type: "OUTPUT_DIR_SET", path });
    } catch (e) {
      this.onRunError(toAppError(e), runId);
    }
  }

  private async generate(): Promise<void> {
    const sessionId = this.liveSession();
    // One generation at a time: a refused one holds until its review is re-read.
    if (sessionId === null || this.state.generation.busy) return;
    if (!this.app.loggedIn) {
      this.app.openLogin();
      return;
    }
    const runId = this.state.run_id;
    this.dispatch({ type: "GENERATE_STARTED" });
    diagnostics.push("action", "generate:start:full");
    try {
      const outcome = readGenerationOutcome(await this.deps.client.generateOutputs(sessionId, this.outputDir(), "full"));
      if (outcome === null) throw MALFORMED_REPLY;
      this.dispatch({ type: "GENERATE_DONE", outcome, run_id: runId });
      this.app.refreshHistory().catch(() => undefined);
      diagnostics.push("action", "generate:done");
    } catch (e) {
      const error = toAppError(e);
      this.onRunError(error, runId, sessionId);
      if (error.code === "UNRESOLVED_ITEMS") {
        this.dispatch({ type: "GENERATE_DISMISS", run_id: runId });
        if (this.isCurrent(runId)) {
          this.app.notify(error.message, "info");
          await this.reloadReview(sessionId, runId);
        }
      } else if (error.kind === "auth") {
        this.dispatch({ type: "GENERATE_DISMISS", run_id: runId });
        if (this.isCurrent(runId)) this.app.openLogin();
      } else {
        this.dispatch({ type: "GENERATE_FAILED", error, run_id: runId });
      }
    } finally {
      this.dispatch({ type: "GENERATE_SETTLED", run_id: runId });
    }
  }

  /**
   * After a refusal for open items: the engine's review as it stands. The
   * preview shows meanwhile; once the user has left it (back to the
   * structure, a new analysis, a rebuilt session), the answer belongs to an
   * analysis that is gone and changes nothing.
   */
  private async reloadReview(sessionId: string, runId: number): Promise<void> {
    const analysis = this.state.analysis;
    const stillWaiting = () =>
      this.isCurrent(runId) && this.state.session_id === sessionId && this.state.step === "preview" && this.state.analysis === analysis;
    try {
      const read = await this.readResult(await this.engine("review.resolve", { session_id: sessionId, decisions: [] }), stillWaiting);
      if (read === null) throw MALFORMED_REPLY;
      if (stillWaiting()) this.dispatch({ type: "REVIEW_DONE", ...read, run_id: runId });
    } catch (e) {
      if (e === WORK_DROPPED) return;
      this.onRunError(toAppError(e), runId, sessionId);
      if (stillWaiting()) this.dispatch({ type: "GOTO", step: "review", run_id: runId });
    }
  }

  // -- session loss --------------------------------------------------------

  private async rebuildSession(): Promise<AppError | null> {
    const runId = this.state.run_id;
    let sessionId: string;
    try {
      const created = readSessionId(await this.engine("session.create", { threshold_pct: this.state.threshold_pct }));
      if (created === null) throw MALFORMED_REPLY;
      sessionId = created;
    } catch (e) {
      // Shown on the banner, whose button tries again with the files kept;
      // the step's own failure, if any, stays as it was.
      const error = toAppError(e);
      this.onRunError(error, runId);
      return this.isCurrent(runId) ? error : null;
    }
    if (!this.isCurrent(runId)) {
      this.closeSession(sessionId);
      return null;
    }
    this.dispatch({ type: "SESSION_REBUILT", session_id: sessionId, run_id: runId });
    // The files as they stand now, not at the press: a file added while the
    // session was being made (a replaced prices file, say) was queued for
    // the lost session and is read here; one added from now on is queued
    // for the new session by addFiles itself.
    const keep = this.state.files.filter((f) => f.status !== "error").map((f) => ({ file: f, override: f.overrides }));
    for (const f of this.state.files) {
      this.dispatch(f.status === "error" ? { type: "FILE_REMOVED", local_id: f.local_id } : { type: "FILE_UPDATING", local_id: f.local_id });
    }
    diagnostics.push("action", "run:rebuild");
    await Promise.all(keep.map(({ file, override }) => this.enqueue(() => this.inspectFile(file, override, sessionId))));
    // A file the new engine refused may leave the run short of what the
    // analysis needs: the structure step is then left for the files step.
    if (this.isCurrent(runId) && !this.state.session_lost && this.state.step === "inspect" && !filesGate(this.state).ok) {
      this.dispatch({ type: "GOTO", step: "files" });
    }
    return null;
  }

  // -- events --------------------------------------------------------------

  onProgress(event: EngineProgress): void {
    if (!isObject(event)) return;
    const localId = typeof event.id === "string" ? this.inspectionRequests.get(event.id) : undefined;
    if (localId !== undefined) {
      this.dispatch({ type: "FILE_PROGRESS", local_id: localId, message: typeof event.message === "string" ? event.message : null });
    } else if (typeof event.id === "string" && event.id === this.state.analysis_request_id) {
      this.dispatch({ type: "ANALYSIS_PROGRESS", progress: event });
    } else if (this.state.generation.busy) {
      this.dispatch({ type: "GENERATE_PROGRESS", progress: event });
    }
  }

  onStage(event: GenerateStageEvent): void {
    if (isObject(event) && typeof event.stage === "string") this.dispatch({ type: "GENERATE_STAGE", stage: event.stage });
  }

  onEngineStatus(status: EngineStatus): void {
    if (!isObject(status)) return;
    if ((status.state === "restarting" || status.state === "failed") && this.state.session_id !== null) {
      this.dispatch({ type: "SESSION_LOST", run_id: this.state.run_id });
    }
  }
}
