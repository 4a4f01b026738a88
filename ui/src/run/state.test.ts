import { describe, expect, it } from "vitest";
import type { AppError } from "../bridge";
import { analysisWithQuestions, analysisSettled, pricesInspection, techcardsInspection } from "../test/engineFixtures";
import { PreviewModel } from "./previewModel";
import { readAnalysisResult, readFileInspection, type AnalysisResult, type Confirmation, type FileInspection } from "./records";
import {
  GENERATION_IDLE,
  buildDecisions,
  bulkConfirmable,
  columnsByRole,
  defaultUnitAnswer,
  filesGate,
  initialRunState,
  isAiConfirmation,
  laneStatus,
  needsReview,
  openAiConfirmations,
  openReviewCount,
  reviewProgress,
  reviewRemainingText,
  runReducer,
  stepIndex,
  structureGate,
  unitAnswerComplete,
  unitFactor,
  type RunAction,
  type RunFile,
  type RunState,
  type UnitAnswer,
} from "./state";

const ERR: AppError = { kind: "engine", code: "INTERNAL", message: "Модуль обработки вернул ошибку." };
const analysis = (raw: unknown = analysisWithQuestions()) => readAnalysisResult(raw) as AnalysisResult;
/** A result as the controller hands it on: with the preview built of it. */
const withPreview = (result: AnalysisResult) => ({ result, preview: PreviewModel.of(result.preview) });
const prices = readFileInspection(pricesInspection(), "prices") as FileInspection;
const techcards = readFileInspection(techcardsInspection(), "techcards") as FileInspection;
const lacking = (insp: FileInspection): FileInspection => ({ ...insp, required_missing: ["price"] });

function file(local_id: string, role: RunFile["role"], status: RunFile["status"], inspection: FileInspection | null = null): RunFile {
  return {
    local_id,
    role,
    path: `/home/anna/${local_id}.xlsx`,
    name: `${local_id}.xlsx`,
    vision: false,
    status,
    inspection,
    error: status === "error" ? ERR : null,
    progress: null,
    overrides: null,
    exported_path: null,
  };
}

function base(patch: Partial<RunState> = {}): RunState {
  return { ...initialRunState(5), run_id: 3, session_id: "s-1", step: "files", ...patch };
}

const stored = (a: AnalysisResult) => ({ analysis: a, preview: PreviewModel.of(a.preview) });
const reviewing = (patch: Partial<RunState> = {}) => base({ step: "review", ...stored(analysis()), ...patch });
const apply = (state: RunState, ...actions: RunAction[]) => actions.reduce(runReducer, state);

const ANSWERS_CLEARED = {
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
};

const answered = () =>
  reviewing({
    matches: { "it-1": "c-1" },
    remember: { "it-1": false },
    confirms: { "m:42": "accept" },
    confirm_remember: { "m:42": true },
    issue_choices: { "iss-1": "recalc" },
    cycles_acknowledged: true,
    analysis_progress: { id: "r", stage: null, message: "m", current: 1, total: 2 },
  });

describe("runReducer actions", () => {
  type Case = [string, RunState, RunAction, Partial<RunState>];
  const files = [file("a", "prices", "ready", prices), file("b", "techcards", "inspecting")];
  const cases: Case[] = [
    ["RESET starts over with the next run id", answered(), { type: "RESET", threshold: 7.5 }, { ...initialRunState(7.5), run_id: 4 }],
    ["SESSION_READY adopts the session", base({ session_id: null, step_error: ERR }), { type: "SESSION_READY", session_id: "s-2", threshold: 2.5, run_id: 3 }, { session_id: "s-2", threshold_pct: 2.5, step: "files", step_error: null }],
    ["SESSION_REBUILT goes to the structure and clears answers and generation", answered(), { type: "SESSION_REBUILT", session_id: "s-9", run_id: 3 }, { ...ANSWERS_CLEARED, session_id: "s-9", session_lost: false, step: "inspect", step_error: null, generation: GENERATION_IDLE }],
    ["SESSION_LOST marks the loss and ends a review in flight", reviewing({ review_busy: true }), { type: "SESSION_LOST" }, { session_lost: true, review_busy: false, session_id: "s-1" }],
    ["STEP_ERROR stores the error", base(), { type: "STEP_ERROR", error: ERR, run_id: 3 }, { step_error: ERR }],
    ["GOTO files clears the answers", answered(), { type: "GOTO", step: "files" }, { ...ANSWERS_CLEARED, step: "files" }],
    ["GOTO inspect clears the answers", answered(), { type: "GOTO", step: "inspect" }, { ...ANSWERS_CLEARED, step: "inspect" }],
    ["GOTO review keeps them", answered(), { type: "GOTO", step: "review" }, { step: "review", matches: { "it-1": "c-1" }, cycles_acknowledged: true }],
    ["GOTO preview clears a generation error", base({ step: "generating", step_error: ERR, generation: { busy: false, stage: "generate", progress: null, error: ERR } }), { type: "GOTO", step: "preview" }, { step: "preview", step_error: null, generation: { busy: false, stage: "generate", progress: null, error: null } }],
    ["THRESHOLD_SET", base(), { type: "THRESHOLD_SET", value: 2.5 }, { threshold_pct: 2.5 }],
    ["FILE_ADDED appends an inspecting line", base({ files }), { type: "FILE_ADDED", file: { local_id: "c", role: "sets", path: "/s.xlsx", name: "s.xlsx", vision: true } }, { files: [...files, { local_id: "c", role: "sets", path: "/s.xlsx", name: "s.xlsx", vision: true, status: "inspecting", inspection: null, error: null, progress: null, overrides: null, exported_path: null }] }],
    ["FILE_PROGRESS sets the text only", base({ files }), { type: "FILE_PROGRESS", local_id: "b", message: "Лист 2 из 3" }, { files: [files[0], { ...files[1], progress: "Лист 2 из 3" }] }],
    ["FILE_INSPECTED", base({ files: [{ ...files[1], progress: "p", error: ERR }] }), { type: "FILE_INSPECTED", local_id: "b", inspection: techcards }, { files: [{ ...files[1], status: "ready", inspection: techcards, error: null, progress: null }] }],
    ["FILE_FAILED keeps an earlier inspection", base({ files: [{ ...file("a", "prices", "updating", prices), progress: "p" }] }), { type: "FILE_FAILED", local_id: "a", error: ERR }, { files: [{ ...file("a", "prices", "error", prices), progress: null }] }],
    ["FILE_REMOVED", base({ files }), { type: "FILE_REMOVED", local_id: "a" }, { files: [files[1]] }],
    ["FILE_UPDATING clears the error", base({ files: [{ ...files[0], error: ERR }] }), { type: "FILE_UPDATING", local_id: "a" }, { files: [{ ...files[0], status: "updating", error: null }] }],
    ["FILE_MAPPED stores the reading and the override", base({ files: [{ ...files[0], status: "updating" }] }), { type: "FILE_MAPPED", local_id: "a", inspection: prices, override: { sheet: "TDSheet", header_row: 3, columns: { name: 0 } } }, { files: [{ ...files[0], overrides: { sheet: "TDSheet", header_row: 3, columns: { name: 0 } } }] }],
    ["FILE_MAPPING_FAILED keeps the reading", base({ files: [{ ...files[0], status: "updating" }] }), { type: "FILE_MAPPING_FAILED", local_id: "a", error: ERR }, { files: [{ ...files[0], status: "ready", error: ERR }] }],
    ["FILE_EXPORTED", base({ files }), { type: "FILE_EXPORTED", local_id: "a", path: "/out/копия.xlsx" }, { files: [{ ...files[0], exported_path: "/out/копия.xlsx" }, files[1]] }],
    ["ANALYSIS_STARTED clears the answers", { ...answered(), step: "inspect", step_error: ERR }, { type: "ANALYSIS_STARTED", request_id: "r-1" }, { ...ANSWERS_CLEARED, step: "analysis", step_error: null, analysis_request_id: "r-1" }],
    ["ANALYSIS_PROGRESS of the request", base({ step: "analysis", analysis_request_id: "r-1" }), { type: "ANALYSIS_PROGRESS", progress: { id: "r-1", stage: "match", message: "Сопоставляем", current: 3, total: 9 } }, { analysis_progress: { id: "r-1", stage: "match", message: "Сопоставляем", current: 3, total: 9 } }],
    ["ANALYSIS_DONE with questions goes to the review", base({ step: "analysis", analysis_request_id: "r-1" }), { type: "ANALYSIS_DONE", ...withPreview(analysis()), run_id: 3 }, { step: "review", review_skipped: false, analysis_request_id: null, analysis: analysis() }],
    ["ANALYSIS_DONE without questions goes to the preview", base({ step: "analysis", analysis_request_id: "r-1" }), { type: "ANALYSIS_DONE", ...withPreview(analysis(analysisSettled())), run_id: 3 }, { step: "preview", review_skipped: true, analysis_request_id: null }],
    ["ANALYSIS_FAILED stays on the analysis", base({ step: "analysis", analysis_request_id: "r-1" }), { type: "ANALYSIS_FAILED", error: ERR, run_id: 3 }, { step: "analysis", step_error: ERR, analysis_request_id: null }],
    ["MATCH_SET to no match", reviewing(), { type: "MATCH_SET", item_id: "it-1", candidate_id: null }, { matches: { "it-1": null } }],
    ["REMEMBER_SET", reviewing(), { type: "REMEMBER_SET", id: "q-lido", value: false }, { remember: { "q-lido": false } }],
    ["CYCLES_ACK", reviewing(), { type: "CYCLES_ACK", value: true }, { cycles_acknowledged: true }],
    ["ISSUE_SET", reviewing(), { type: "ISSUE_SET", issue_id: "iss-1", choice: "keep" }, { issue_choices: { "iss-1": "keep" } }],
    ["ISSUE_SET null removes the choice", answered(), { type: "ISSUE_SET", issue_id: "iss-1", choice: null }, { issue_choices: {} }],
    ["CONFIRM_SET accept remembers", reviewing(), { type: "CONFIRM_SET", confirm_id: "m:42", answer: "accept" }, { confirms: { "m:42": "accept" }, confirm_remember: { "m:42": true } }],
    ["CONFIRM_SET change of a match forgets the remember entry", answered(), { type: "CONFIRM_SET", confirm_id: "m:42", answer: "change" }, { confirms: { "m:42": "change" }, confirm_remember: {} }],
    ["CONFIRM_SET null removes the answer", answered(), { type: "CONFIRM_SET", confirm_id: "m:42", answer: null }, { confirms: {}, confirm_remember: {} }],
    ["REVIEW_SUBMITTED", reviewing({ step_error: ERR }), { type: "REVIEW_SUBMITTED" }, { review_busy: true, step_error: null }],
    ["REVIEW_DONE with questions stays", reviewing({ review_busy: true }), { type: "REVIEW_DONE", ...withPreview(analysis()), run_id: 3 }, { review_busy: false, step: "review" }],
    ["REVIEW_DONE with only errors goes to the preview", reviewing({ review_busy: true }), { type: "REVIEW_DONE", ...withPreview(analysis({ ...analysisSettled(), errors: analysisWithQuestions().errors })), run_id: 3 }, { review_busy: false, step: "preview" }],
    ["REVIEW_FAILED", reviewing({ review_busy: true }), { type: "REVIEW_FAILED", error: ERR, run_id: 3 }, { review_busy: false, step_error: ERR, step: "review" }],
    ["OUTPUT_DIR_SET", base(), { type: "OUTPUT_DIR_SET", path: "/home/anna/Пересчёты" }, { output_dir: "/home/anna/Пересчёты" }],
    ["GENERATE_STARTED", base({ step: "preview" }), { type: "GENERATE_STARTED" }, { step: "generating", generation: { busy: true, stage: "plan", progress: null, error: null } }],
    ["GENERATE_STAGE", base({ step: "generating", generation: { busy: true, stage: "plan", progress: null, error: null } }), { type: "GENERATE_STAGE", stage: "generate" }, { generation: { busy: true, stage: "generate", progress: null, error: null } }],
    ["GENERATE_PROGRESS while busy", base({ step: "generating", generation: { busy: true, stage: "generate", progress: null, error: null } }), { type: "GENERATE_PROGRESS", progress: { id: "x", stage: null, message: "Книга 1", current: 1, total: 4 } }, { generation: { busy: true, stage: "generate", progress: { id: "x", stage: null, message: "Книга 1", current: 1, total: 4 }, error: null } }],
    ["GENERATE_FAILED stays on the generation", base({ step: "generating", generation: { busy: true, stage: "generate", progress: null, error: null } }), { type: "GENERATE_FAILED", error: ERR, run_id: 3 }, { step: "generating", generation: { busy: false, stage: "generate", progress: null, error: ERR } }],
    ["GENERATE_DISMISS", base({ step: "generating", generation: { busy: false, stage: "generate", progress: null, error: ERR } }), { type: "GENERATE_DISMISS" }, { step: "preview", generation: GENERATION_IDLE }],
    ["GENERATE_SETTLED", base({ step: "generating", generation: { busy: true, stage: "generate", progress: null, error: null } }), { type: "GENERATE_SETTLED", run_id: 3 }, { step: "generating", generation: { busy: false, stage: "generate", progress: null, error: null } }],
  ];
  it.each(cases)("%s", (_n, state, action, expected) => {
    const next = runReducer(state, action);
    expect(next).not.toBe(state);
    expect(next).toMatchObject(expected);
  });

  it("GENERATE_DONE shows the result and resets the generation", () => {
    const outcome = { result: { mode: "full" }, history_entry: null } as never;
    const next = runReducer(base({ step: "generating", generation: { busy: true, stage: "complete", progress: null, error: null } }), { type: "GENERATE_DONE", outcome, run_id: 3 });
    expect(next).toMatchObject({ step: "result", outcome, generation: GENERATION_IDLE });
    expect(runReducer(next, { type: "GENERATE_PROGRESS", progress: { id: "x", stage: null, message: "late", current: 1, total: 2 } })).toBe(next);
  });

  it.each<[string, RunAction]>([
    ["an unknown type", { type: "NOTHING" } as unknown as RunAction],
    ["a file action for a removed line", { type: "FILE_INSPECTED", local_id: "gone", inspection: techcards }],
    ["removing a removed line", { type: "FILE_REMOVED", local_id: "gone" }],
    ["a unit edit of an unknown question", { type: "UNIT_EDIT", question_id: "q-none", patch: { pack_count: "3" } }],
    ["progress of another analysis request", { type: "ANALYSIS_PROGRESS", progress: { id: "r-0", stage: null, message: "x", current: null, total: null } }],
    ["generation progress while idle", { type: "GENERATE_PROGRESS", progress: { id: "x", stage: null, message: "late", current: 1, total: 4 } }],
  ])("leaves the state alone for %s", (_n, action) => {
    const state = reviewing({ files: [file("a", "prices", "ready", prices)], analysis_request_id: "r-1" });
    expect(runReducer(state, action)).toBe(state);
  });
});

describe("the run stamp", () => {
  it.each<[string, RunAction]>([
    ["ANALYSIS_DONE", { type: "ANALYSIS_DONE", ...withPreview(analysis()), run_id: 2 }],
    ["SESSION_READY", { type: "SESSION_READY", session_id: "old", threshold: 5, run_id: 2 }],
    ["SESSION_LOST", { type: "SESSION_LOST", run_id: 2 }],
    ["GENERATE_SETTLED", { type: "GENERATE_SETTLED", run_id: 4 }],
    ["GOTO", { type: "GOTO", step: "review", run_id: 1 }],
  ])("drops %s of another run", (_n, action) => {
    const state = base({ step: "analysis" });
    expect(runReducer(state, action)).toBe(state);
  });

  it("adopts only the second session of two quick starts", () => {
    let s = apply(initialRunState(5), { type: "RESET", threshold: 5 }, { type: "GOTO", step: "files" });
    const first = s.run_id;
    s = apply(s, { type: "RESET", threshold: 5 }, { type: "GOTO", step: "files" });
    s = apply(s, { type: "SESSION_READY", session_id: "s-first", threshold: 5, run_id: first });
    expect(s.session_id).toBeNull();
    s = apply(s, { type: "SESSION_READY", session_id: "s-second", threshold: 5, run_id: first + 1 });
    expect(s).toMatchObject({ session_id: "s-second", step: "files", run_id: 2 });
  });

  it("applies unstamped actions in any run", () => {
    expect(runReducer(base(), { type: "SESSION_LOST" }).session_lost).toBe(true);
  });
});

describe("gates", () => {
  type Case = [string, Partial<RunState>, string | null];
  const files: Case[] = [
    ["no session", { session_id: null, files: [file("p", "prices", "ready", prices), file("t", "techcards", "ready", techcards)] }, "Модуль обработки ещё запускается."],
    ["a file still read", { files: [file("p", "prices", "ready", prices), file("t", "techcards", "inspecting")] }, "Дождитесь, пока программа прочитает все файлы."],
    ["a file being updated", { files: [file("p", "prices", "updating", prices), file("t", "techcards", "ready", techcards)] }, "Дождитесь, пока программа прочитает все файлы."],
    ["nothing ready", { files: [file("s", "sets", "ready", techcards)] }, "Добавьте выгрузку из 1С и технологические карты."],
    ["no prices", { files: [file("t", "techcards", "ready", techcards)] }, "Добавьте выгрузку из 1С с изменением закупочных цен."],
    ["failed prices only", { files: [file("p", "prices", "error"), file("t", "techcards", "ready", techcards)] }, "Добавьте выгрузку из 1С с изменением закупочных цен."],
    ["no techcards", { files: [file("p", "prices", "ready", prices)] }, "Добавьте хотя бы один файл технологических карт."],
    ["a failed sets file", { files: [file("p", "prices", "ready", prices), file("t", "techcards", "ready", techcards), file("s", "sets", "error")] }, "Уберите файлы, которые не удалось прочитать, или замените их."],
    ["no sets needed", { files: [file("p", "prices", "ready", prices), file("t", "techcards", "ready", techcards)] }, null],
  ];
  it.each(files)("files: %s", (_n, patch, reason) => {
    expect(filesGate(base(patch))).toEqual({ ok: reason === null, reason });
  });

  const structure: Case[] = [
    ["a file updating", { files: [file("t", "techcards", "updating", techcards)] }, "Применяем изменения…"],
    ["one file lacking columns", { files: [file("p", "prices", "ready", prices), file("Техкарты", "techcards", "ready", lacking(techcards))] }, "В файле «Техкарты.xlsx» не хватает обязательных колонок."],
    ["two files lacking columns", { files: [file("p", "prices", "ready", lacking(prices)), file("t", "techcards", "ready", lacking(techcards))] }, "Не хватает обязательных колонок в 2 файлах."],
    ["all columns there", { files: [file("p", "prices", "ready", prices), file("t", "techcards", "ready", techcards)] }, null],
  ];
  it.each(structure)("structure: %s", (_n, patch, reason) => {
    expect(structureGate(base(patch))).toEqual({ ok: reason === null, reason });
  });

  it("colours the lanes and numbers the steps", () => {
    const s = base({ files: [file("p", "prices", "ready", prices), file("t1", "techcards", "error"), file("t2", "techcards", "ready", techcards)] });
    expect([laneStatus(s, "sets"), laneStatus(s, "prices"), laneStatus(s, "techcards")]).toEqual(["empty", "ready", "error"]);
    expect(laneStatus(base({ files: [file("t1", "techcards", "error"), file("t2", "techcards", "updating")] }), "techcards")).toBe("busy");
    expect((["home", "files", "inspect", "analysis", "review", "preview", "generating", "result"] as const).map(stepIndex)).toEqual([0, 0, 1, 2, 2, 3, 3, 4]);
    expect(columnsByRole(prices)).toEqual({ name: 0, article: 1, unit: 2, old_price: 3, new_price: 4 });
  });
});

describe("unit answers", () => {
  const answer = (patch: Partial<UnitAnswer>): UnitAnswer => ({
    pack_count: "",
    inner_unit: "",
    inner_qty: "",
    base_unit: "шт",
    remember: true,
    confirmed: false,
    skip: false,
    ...patch,
  });

  it.each<[string, string, string, string | null]>([
    ["2,5 × 4", "2,5", "4", "10"],
    ["a blank inner quantity", "3", " ", "3"],
    ["0,0", "0,0", "", null],
    ["a negative inner quantity", "3", "-1", null],
    ["a zero inner quantity", "3", "0.00", null],
    ["a negative pack", "-2", "", null],
    ["a pack that is no number", "десять", "", null],
    ["an inner quantity that is no number", "3", "x", null],
    ["trailing zeros dropped", "2,50", "", "2.5"],
    ["long decimals exactly", "12345678901234567,89", "10", "123456789012345678.9"],
  ])("factor: %s", (_n, pack_count, inner_qty, factor) => {
    expect(unitFactor(answer({ pack_count, inner_qty }))).toBe(factor);
  });

  it("is complete only with a factor and a base unit", () => {
    expect(unitAnswerComplete(answer({ pack_count: "10" }))).toBe(true);
    expect(unitAnswerComplete(answer({ pack_count: "10", base_unit: "  " }))).toBe(false);
    expect(unitAnswerComplete(answer({ pack_count: "" }))).toBe(false);
  });

  it.each<[string, Partial<UnitAnswer>, boolean, boolean]>([
    ["remember alone keeps a confirmed answer", { remember: false }, true, true],
    ["a changed pack count un-confirms", { pack_count: "12" }, true, false],
    ["confirmed true with skip false confirms", { confirmed: true, skip: false }, false, true],
    ["remember alone keeps an open answer open", { remember: true }, false, false],
  ])("UNIT_EDIT: %s", (_n, patch, before, after) => {
    const s = reviewing();
    const start = { ...s, units: { ...s.units, "q-lido": { ...s.units["q-lido"] } } };
    const prepared = runReducer(applyDone(start), { type: "UNIT_EDIT", question_id: "q-lido", patch: { confirmed: before } });
    const next = runReducer(prepared, { type: "UNIT_EDIT", question_id: "q-lido", patch });
    expect(next.units["q-lido"].confirmed).toBe(after);
    expect(next.units["q-lido"]).toMatchObject(patch.confirmed === undefined ? patch : {});
  });

  it("prefills from the suggestion", () => {
    const [lido, bint] = analysis().unit_questions;
    expect(defaultUnitAnswer(lido)).toEqual({ pack_count: "10", inner_unit: "", inner_qty: "", base_unit: "амп", remember: true, confirmed: false, skip: false });
    expect(defaultUnitAnswer(bint)).toMatchObject({ pack_count: "2,5", inner_unit: "уп", inner_qty: "4", base_unit: "шт" });
    expect(defaultUnitAnswer({ ...lido, suggestion: { pack_count: null, inner_unit: null, inner_qty: null, base_unit: null, factor: "12.5" } })).toMatchObject({ pack_count: "12,5", base_unit: "амп" });
    expect(defaultUnitAnswer({ ...lido, suggestion: { pack_count: null, inner_unit: "уп", inner_qty: null, base_unit: null, factor: "12.5" } }).pack_count).toBe("");
    expect(defaultUnitAnswer({ ...lido, suggestion: null })).toMatchObject({ pack_count: "", base_unit: "амп" });
  });
});

/** The review state as the reducer makes it from a fresh result. */
function applyDone(state: RunState, result: AnalysisResult = analysis()): RunState {
  return runReducer({ ...state, step: "analysis", analysis: null }, { type: "ANALYSIS_DONE", ...withPreview(result) });
}

describe("answers across results", () => {
  it("keeps answers to what the engine still asks and forgets the rest", () => {
    let s = applyDone(base());
    s = apply(
      s,
      { type: "MATCH_SET", item_id: "it-1", candidate_id: "c-1" },
      { type: "MATCH_SET", item_id: "it-old", candidate_id: "c-9" },
      { type: "REMEMBER_SET", id: "q-lido", value: false },
      { type: "UNIT_EDIT", question_id: "q-lido", patch: { pack_count: "12" } },
      { type: "CONFIRM_SET", confirm_id: "u:7", answer: "change" },
      { type: "ISSUE_SET", issue_id: "iss-1", choice: "keep" },
    );
    expect(Object.keys(s.units).sort()).toEqual(["7", "q-bint", "q-lido"]);
    const raw = analysisWithQuestions();
    const next = runReducer(s, {
      type: "REVIEW_DONE",
      ...withPreview(analysis({ ...raw, unit_questions: [raw.unit_questions[0]], issues: [] })),
    });
    expect(next.matches).toEqual({ "it-1": "c-1" });
    expect(next.remember).toEqual({ "q-lido": false });
    expect(next.units["q-lido"].pack_count).toBe("12");
    expect(Object.keys(next.units).sort()).toEqual(["7", "q-lido"]);
    expect(next.issue_choices).toEqual({});
    expect(next.confirms).toEqual({ "u:7": "change" });
  });

  it("counts open questions without the dependency errors", () => {
    const raw = analysisWithQuestions();
    expect(openReviewCount(analysis())).toBe(1 + 2 + 3 + 1);
    expect(openReviewCount(null)).toBe(0);
    const onlyErrors = analysis({ ...analysisSettled(), errors: raw.errors });
    expect(openReviewCount(onlyErrors)).toBe(0);
    expect(needsReview(onlyErrors)).toBe(true);
    expect(needsReview(analysis({ review_items: [], unit_questions: [], errors: [] }))).toBe(false);
    const s = applyDone(base(), onlyErrors);
    expect(s).toMatchObject({ step: "review", review_skipped: false });
  });
});

describe("confirmations", () => {
  const c = (patch: Partial<Confirmation>): Confirmation => ({ ...analysis().confirmations[0], ...patch });
  it.each<[string, string | null, string, boolean]>([
    ["code ai", "ai", "", true],
    ["code ending in _ai", "name_ai", "", true],
    ["another code", "article", "Сопоставлено ИИ", false],
    ["ИИ as a word", null, "Сопоставлено ИИ", true],
    ["ИИ in parentheses", null, "Подсказка (ИИ)", true],
    ["ИИ followed by a letter", null, "ИИСТ", false],
    ["ИИ preceded by a letter", null, "ТИИ", false],
    ["no ИИ", null, "По артикулу", false],
  ])("isAiConfirmation: %s", (_n, method_code, method, ai) => {
    expect(isAiConfirmation(c({ method_code, method }))).toBe(ai);
  });

  it("bulk-confirms only what is open and not made by the AI", () => {
    const s = applyDone(base());
    expect(bulkConfirmable(s).map((x) => x.confirm_id)).toEqual(["m:42", "u:7"]);
    expect(openAiConfirmations(s).map((x) => x.confirm_id)).toEqual(["m:77"]);
    const next = runReducer(s, { type: "CONFIRM_BULK", confirm_ids: ["m:42", "m:77", "nope"], remember: false });
    expect(next.confirms).toEqual({ "m:42": "accept" });
    expect(next.confirm_remember).toEqual({ "m:42": false });
  });

  it("changing a unit confirmation opens an answer under its question id", () => {
    const s = runReducer(applyDone(base()), { type: "CONFIRM_SET", confirm_id: "u:7", answer: "change" });
    expect(s.units["7"]).toEqual({ pack_count: "100", inner_unit: "", inner_qty: "", base_unit: "мл", remember: true, confirmed: false, skip: false });
    const edited = runReducer(s, { type: "UNIT_EDIT", question_id: "7", patch: { pack_count: "50" } });
    expect(runReducer(edited, { type: "CONFIRM_SET", confirm_id: "u:7", answer: "change" }).units["7"].pack_count).toBe("50");
  });
});

describe("review progress", () => {
  it("counts what is left and is ready only with everything answered and the cycle acknowledged", () => {
    let s = applyDone(base());
    expect(reviewProgress(s)).toEqual({ total: 7, answered: 0, left: { matches: 1, units: 2, confirmations: 3, issues: 1 }, cyclesPending: true, ready: false });
    s = apply(
      s,
      { type: "MATCH_SET", item_id: "it-1", candidate_id: null },
      { type: "UNIT_EDIT", question_id: "q-lido", patch: { confirmed: true } },
      { type: "UNIT_EDIT", question_id: "q-bint", patch: { skip: true } },
      { type: "CONFIRM_SET", confirm_id: "m:42", answer: "change" },
      { type: "CONFIRM_SET", confirm_id: "u:7", answer: "accept" },
      { type: "CONFIRM_SET", confirm_id: "m:77", answer: "accept" },
      { type: "ISSUE_SET", issue_id: "iss-1", choice: "recalc" },
    );
    expect(reviewProgress(s).left).toEqual({ matches: 0, units: 0, confirmations: 1, issues: 0 });
    s = runReducer(s, { type: "MATCH_SET", item_id: "42", candidate_id: "c-42" });
    expect(reviewProgress(s)).toMatchObject({ answered: 7, cyclesPending: true, ready: false });
    s = runReducer(s, { type: "CYCLES_ACK", value: true });
    expect(reviewProgress(s).ready).toBe(true);
    expect(reviewProgress(runReducer(s, { type: "REVIEW_SUBMITTED" })).ready).toBe(false);
    expect(reviewProgress(base())).toMatchObject({ total: 0, ready: false });
  });

  it.each<[string, [number, number, number, number], string | null]>([
    ["nothing", [0, 0, 0, 0], null],
    ["confirmations only", [0, 0, 2, 0], "Осталось подтвердить: 2."],
    ["issues only", [0, 0, 0, 1], "Осталось решить расхождения в итогах: 1."],
    ["matches only", [3, 0, 0, 0], "Осталось выбрать соответствие: 3."],
    ["units only", [0, 4, 0, 0], "Осталось указать фасовку: 4."],
    ["several", [1, 2, 3, 4], "Осталось: выбрать соответствие — 1, указать фасовку — 2, решить расхождения в итогах — 4, подтвердить решения программы — 3."],
  ])("remaining text: %s", (_n, [matches, units, confirmations, issues], text) => {
    expect(reviewRemainingText({ matches, units, confirmations, issues })).toBe(text);
  });
});

describe("buildDecisions", () => {
  it("sends each kind of answer exactly, in the engine's order", () => {
    const s = apply(
      applyDone(base()),
      { type: "ISSUE_SET", issue_id: "iss-1", choice: "recalc" },
      { type: "MATCH_SET", item_id: "it-1", candidate_id: "c-1" },
      { type: "REMEMBER_SET", id: "it-1", value: false },
      { type: "UNIT_EDIT", question_id: "q-lido", patch: { pack_count: "10,00", inner_qty: "", base_unit: " амп ", confirmed: true } },
      { type: "UNIT_EDIT", question_id: "q-bint", patch: { skip: true } },
      { type: "CONFIRM_SET", confirm_id: "m:42", answer: "change" },
      { type: "MATCH_SET", item_id: "42", candidate_id: null },
      { type: "CONFIRM_SET", confirm_id: "u:7", answer: "change" },
      { type: "UNIT_EDIT", question_id: "7", patch: { pack_count: "2,5", inner_unit: " фл ", inner_qty: "40", remember: false, confirmed: true } },
    );
    expect(buildDecisions(s)).toEqual([
      { kind: "issue", issue_id: "iss-1", choice: "recalc" },
      { kind: "match", item_id: "it-1", candidate_id: "c-1", remember: false },
      { kind: "unit", question_id: "q-lido", factor: "10", pack_count: "10", base_unit: "амп", remember: true },
      { kind: "unit", question_id: "q-bint", skip: true },
      { kind: "match", item_id: "42", candidate_id: null, remember: true },
      { kind: "unit", question_id: "7", factor: "100", pack_count: "2.5", inner_unit: "фл", inner_qty: "40", base_unit: "мл", remember: false },
    ]);
    expect(Object.keys(buildDecisions(s)[5])).toEqual(["kind", "question_id", "factor", "pack_count", "inner_unit", "inner_qty", "base_unit", "remember"]);
  });

  it("groups accepted confirmations, the remembered group first, and leaves unconfirmed answers out", () => {
    const s = apply(
      applyDone(base()),
      { type: "CONFIRM_SET", confirm_id: "m:77", answer: "accept" },
      { type: "CONFIRM_BULK", confirm_ids: ["m:42", "u:7"], remember: false },
      { type: "CONFIRM_SET", confirm_id: "u:7", answer: "accept" },
      { type: "UNIT_EDIT", question_id: "q-lido", patch: { pack_count: "12" } },
    );
    expect(buildDecisions(s, "all")).toEqual([
      { kind: "confirm", confirm_ids: ["u:7", "m:77"], remember: true },
      { kind: "confirm", confirm_ids: ["m:42"], remember: false },
    ]);
  });

  it("limits the scope to the confirmations", () => {
    const s = apply(
      applyDone(base()),
      { type: "ISSUE_SET", issue_id: "iss-1", choice: "keep" },
      { type: "MATCH_SET", item_id: "it-1", candidate_id: "c-1" },
      { type: "CONFIRM_SET", confirm_id: "m:42", answer: "accept" },
    );
    expect(buildDecisions(s, "confirmations")).toEqual([{ kind: "confirm", confirm_ids: ["m:42"], remember: true }]);
    expect(buildDecisions(base())).toEqual([]);
  });
});
