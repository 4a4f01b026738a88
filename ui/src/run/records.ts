// The engine's records as the page reads them. Each reader builds a fresh
// object with only the keys the page uses, so members the engine adds are
// ignored; a value of the wrong type falls back as stated per field. Money,
// quantities, factors and percentages stay exact: they are kept as plain
// decimal texts ("1234.5", "-3.25") and only parsed where they are shown or
// computed with.
import { parseDecimal, toPlainText } from "../primitives/decimal";
import type { AppError } from "../bridge";
import { LaterList, readListInSlices, type Slicer } from "./slicing";

/** A plain decimal text with "." as point, or null when missing or unreadable. */
export type Dec = string | null;

export type InputRole = "prices" | "sets" | "techcards";
export const INPUT_ROLES: readonly InputRole[] = ["prices", "sets", "techcards"];

type Obj = Record<string, unknown>;

export function isObject(v: unknown): v is Obj {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** A text, else the fallback. */
export function readText(v: unknown, fallback = ""): string {
  return typeof v === "string" ? v : fallback;
}

/** A text, else null. */
export function readOptText(v: unknown): string | null {
  return typeof v === "string" ? v : null;
}

export function readBool(v: unknown): boolean {
  return v === true;
}

/** A finite number, else null. */
export function readNumber(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

/** A whole, non-negative count; anything else (negative, fractional, text) is null. */
export function readCount(v: unknown): number | null {
  return typeof v === "number" && Number.isSafeInteger(v) && v >= 0 ? v : null;
}

/**
 * A decimal value: a decimal text, or a JSON number accepted as well, turned
 * into the plain text the page keeps. Nothing is rounded: the digits of the
 * text are kept as they are.
 */
export function readDec(v: unknown): Dec {
  if (typeof v !== "string" && typeof v !== "number") return null;
  // A text already in the plain form (the engine's own) is kept as it is:
  // parsing it and writing it out again would give the same text.
  if (typeof v === "string" && PLAIN_DECIMAL.test(v) && !NEGATIVE_ZERO.test(v)) return v;
  const d = parseDecimal(v);
  return d ? toPlainText(d) : null;
}

/** The plain decimal text: an optional minus, no leading zeros, "." as point. */
const PLAIN_DECIMAL = /^-?(?:0|[1-9]\d*)(?:\.\d+)?$/;
/** A zero with a minus, which the plain text of the value writes without it. */
const NEGATIVE_ZERO = /^-0(?:\.0+)?$/;

/** An array read item by item; items the reader refuses are left out. A missing array is empty. */
export function readList<T>(v: unknown, item: (x: unknown) => T | null): T[] {
  if (!Array.isArray(v)) return [];
  const out: T[] = [];
  for (const x of v) {
    const r = item(x);
    if (r !== null) out.push(r);
  }
  return out;
}

const textItem = (x: unknown): string | null => (typeof x === "string" ? x : null);

export function readTexts(v: unknown): string[] {
  return readList(v, textItem);
}

function readRole(v: unknown, fallback: InputRole): InputRole {
  return v === "prices" || v === "sets" || v === "techcards" ? v : fallback;
}

// ---------------------------------------------------------------------------
// File inspection

export interface InspectedSheet {
  name: string;
  used: boolean;
  hidden: boolean;
  rows: number | null;
}

export interface InspectedColumn {
  index: number;
  letter: string;
  header: string;
  /** A column role, "ignore", or null when the column has none. */
  role: string | null;
  confidence: number | null;
  samples: string[];
}

export interface InspectionSummary {
  rows: number | null;
  examples: string[];
  materials: number | null;
  changed: number | null;
  calculations: number | null;
  components: number | null;
}

export interface InspectionWarning {
  code: string;
  message: string;
}

export interface FileInspection {
  file_id: string;
  role: InputRole;
  file_name: string;
  path: string;
  format: string;
  sheet: string;
  sheets: InspectedSheet[];
  header_row: number;
  columns: InspectedColumn[];
  required_missing: string[];
  warnings: InspectionWarning[];
  mapping_confidence: number;
  summary: InspectionSummary;
  schema_memory: { matched: boolean; name: string };
}

function readSheet(v: unknown): InspectedSheet | null {
  if (!isObject(v)) return null;
  return { name: readText(v.name), used: readBool(v.used), hidden: readBool(v.hidden), rows: readCount(v.rows) };
}

/** A column without a numeric index cannot be sent back and is left out. */
function readColumn(v: unknown): InspectedColumn | null {
  if (!isObject(v)) return null;
  const index = readNumber(v.index);
  if (index === null) return null;
  return {
    index,
    letter: readText(v.letter),
    header: readText(v.header),
    role: readOptText(v.role),
    confidence: readNumber(v.confidence),
    samples: readTexts(v.samples),
  };
}

function readWarning(v: unknown): InspectionWarning | null {
  if (!isObject(v)) return null;
  return { code: readText(v.code), message: readText(v.message) };
}

function readSummary(v: unknown): InspectionSummary {
  const s = isObject(v) ? v : {};
  return {
    rows: readCount(s.rows),
    examples: readTexts(s.examples),
    materials: readCount(s.materials),
    changed: readCount(s.changed),
    calculations: readCount(s.calculations),
    components: readCount(s.components),
  };
}

/**
 * The record of "files.inspect" and "files.set_mapping". Null when it is not
 * an object or has no text `file_id` (the page could not name the file back).
 * A role the page does not know falls back to the role the file was read for.
 */
export function readFileInspection(v: unknown, role: InputRole = "techcards"): FileInspection | null {
  if (!isObject(v) || typeof v.file_id !== "string") return null;
  const headerRow = readCount(v.header_row);
  const confidence = readNumber(v.mapping_confidence);
  const memory = isObject(v.schema_memory) ? v.schema_memory : {};
  return {
    file_id: v.file_id,
    role: readRole(v.role, role),
    file_name: readText(v.file_name),
    path: readText(v.path),
    format: readText(v.format),
    sheet: readText(v.sheet),
    sheets: readList(v.sheets, readSheet),
    header_row: headerRow !== null && headerRow >= 1 ? headerRow : 1,
    columns: readList(v.columns, readColumn),
    required_missing: readTexts(v.required_missing),
    warnings: readList(v.warnings, readWarning),
    mapping_confidence: confidence === null ? 0 : Math.min(1, Math.max(0, confidence)),
    summary: readSummary(v.summary),
    schema_memory: { matched: readBool(memory.matched), name: readText(memory.name) },
  };
}

// ---------------------------------------------------------------------------
// Analysis result

export interface MatchCandidate {
  id: string;
  text: string;
  unit: string | null;
  article: string | null;
  score: number | null;
  conflicts: string[];
  changed: boolean;
  old_price: Dec;
  new_price: Dec;
  change_pct: Dec;
}

export interface ReviewItem {
  item_id: string;
  kind: string;
  source: { text: string; unit: string | null; occurrences: number | null; files: string[] };
  reason: string | null;
  candidates: MatchCandidate[];
  suggested_candidate_id: string | null;
}

/** The engine's proposed pack answer; the values go into editable fields as they are. */
export interface UnitSuggestion {
  pack_count: string | null;
  inner_unit: string | null;
  inner_qty: string | null;
  base_unit: string | null;
  factor: string | null;
}

export interface UnitQuestion {
  question_id: string;
  /** Set only for a question built from a unit confirmation. */
  material_id?: string;
  material_name: string;
  purchase_unit: string;
  consumption_unit: string;
  observed_factor: Dec;
  suggestion: UnitSuggestion | null;
  example: { calc_name: string; component_price_old: Dec; material_price_old: Dec };
}

export interface Confirmation {
  confirm_id: string;
  kind: string;
  item_id: string | null;
  question_id: string | null;
  source: string;
  target: string;
  target_id: string | null;
  method: string;
  method_code: string | null;
  occurrences: number | null;
  reason: string;
  evidence: string[];
  candidates: MatchCandidate[];
  purchase_unit: string | null;
  consumption_unit: string | null;
  suggestion: UnitSuggestion | null;
}

export interface IssueOption {
  value: string;
  label: string;
}

export interface TotalsIssue {
  issue_id: string;
  title: string;
  message: string;
  cells: string[];
  options: IssueOption[];
  default: string | null;
}

export interface DependencyError {
  code: string;
  message: string;
  /** The calculations of the chain, in order; empty when the engine named none. */
  chain: string[];
}

export interface AnalysisCounters {
  materials_changed: number | null;
  sets_recalculated: number | null;
  techcards_affected: number | null;
  cells_changed: number | null;
  issues_pending: number | null;
  confirmations_pending: number | null;
}

export interface PreviewMaterial {
  id: string;
  name: string;
  unit: string;
  old_price: Dec;
  new_price: Dec;
  change_pct: Dec;
  per_unit: { old: Dec; new: Dec; unit: string } | null;
  used_in: number | null;
  significant: boolean;
}

export interface PreviewCalculation {
  id: string;
  kind: string;
  name: string;
  file: string;
  sheet: string;
  old_total: Dec;
  new_total: Dec;
  change_pct: Dec;
  used_in: number | null;
  changed_components: number | null;
  estimated: boolean;
}

export interface SourceIssue {
  message: string;
  calc_name: string;
  file: string;
  sheet: string;
  cell: string;
}

export interface PreviewData {
  materials: PreviewMaterial[];
  calculations: PreviewCalculation[];
  source_issues: SourceIssue[];
  skipped: Array<{ name: string; reason: string }>;
  warnings: InspectionWarning[];
}

export interface AnalysisResult {
  review_items: ReviewItem[];
  unit_questions: UnitQuestion[];
  confirmations: Confirmation[];
  issues: TotalsIssue[];
  errors: DependencyError[];
  stats: AnalysisCounters;
  preview: PreviewData;
  threshold_pct: number | null;
  ai_available: boolean;
}

function readCandidate(v: unknown): MatchCandidate | null {
  if (!isObject(v) || typeof v.id !== "string") return null;
  return {
    id: v.id,
    text: readText(v.text),
    unit: readOptText(v.unit),
    article: readOptText(v.article),
    score: readNumber(v.score),
    conflicts: readTexts(v.conflicts),
    changed: readBool(v.changed),
    old_price: readDec(v.old_price),
    new_price: readDec(v.new_price),
    change_pct: readDec(v.change_pct),
  };
}

function readReviewItem(v: unknown): ReviewItem | null {
  if (!isObject(v) || typeof v.item_id !== "string") return null;
  const src = isObject(v.source) ? v.source : {};
  const reason = readOptText(v.reason);
  return {
    item_id: v.item_id,
    kind: readText(v.kind),
    source: {
      text: readText(src.text),
      unit: readOptText(src.unit),
      occurrences: readCount(src.occurrences),
      files: readTexts(src.files),
    },
    reason: reason !== null && reason.trim() !== "" ? reason : null,
    candidates: readList(v.candidates, readCandidate),
    suggested_candidate_id: readOptText(v.suggested_candidate_id),
  };
}

/** Suggestion values are texts; a JSON number is taken as its decimal text. */
function suggestionValue(v: unknown): string | null {
  if (typeof v === "string") return v;
  return typeof v === "number" ? readDec(v) : null;
}

export function readSuggestion(v: unknown): UnitSuggestion | null {
  if (!isObject(v)) return null;
  return {
    pack_count: suggestionValue(v.pack_count),
    inner_unit: readOptText(v.inner_unit),
    inner_qty: suggestionValue(v.inner_qty),
    base_unit: readOptText(v.base_unit),
    factor: suggestionValue(v.factor),
  };
}

function readUnitQuestion(v: unknown): UnitQuestion | null {
  if (!isObject(v) || typeof v.question_id !== "string") return null;
  const ex = isObject(v.example) ? v.example : {};
  const q: UnitQuestion = {
    question_id: v.question_id,
    material_name: readText(v.material_name),
    purchase_unit: readText(v.purchase_unit),
    consumption_unit: readText(v.consumption_unit),
    observed_factor: readDec(v.observed_factor),
    suggestion: readSuggestion(v.suggestion),
    example: {
      calc_name: readText(ex.calc_name),
      component_price_old: readDec(ex.component_price_old),
      material_price_old: readDec(ex.material_price_old),
    },
  };
  if (typeof v.material_id === "string") q.material_id = v.material_id;
  return q;
}

function readConfirmation(v: unknown): Confirmation | null {
  if (!isObject(v) || typeof v.confirm_id !== "string") return null;
  return {
    confirm_id: v.confirm_id,
    kind: readText(v.kind),
    item_id: readOptText(v.item_id),
    question_id: readOptText(v.question_id),
    source: readText(v.source),
    target: readText(v.target),
    target_id: readOptText(v.target_id),
    method: readText(v.method),
    method_code: readOptText(v.method_code),
    occurrences: readCount(v.occurrences),
    reason: readText(v.reason),
    evidence: readTexts(v.evidence),
    candidates: readList(v.candidates, readCandidate),
    purchase_unit: readOptText(v.purchase_unit),
    consumption_unit: readOptText(v.consumption_unit),
    suggestion: readSuggestion(v.suggestion),
  };
}

function readOption(v: unknown): IssueOption | null {
  if (!isObject(v) || typeof v.value !== "string") return null;
  return { value: v.value, label: readText(v.label, v.value) };
}

function readIssue(v: unknown): TotalsIssue | null {
  if (!isObject(v) || typeof v.issue_id !== "string") return null;
  return {
    issue_id: v.issue_id,
    title: readText(v.title),
    message: readText(v.message),
    cells: readTexts(v.cells),
    options: readList(v.options, readOption),
    default: readOptText(v.default),
  };
}

/**
 * The links of a dependency chain: a text split on "→" (each part trimmed,
 * empty parts dropped) or an array of texts.
 */
export function chainLinks(chain: unknown): string[] {
  const parts = typeof chain === "string" ? chain.split("→") : readTexts(chain);
  return parts.map((p) => p.trim()).filter((p) => p !== "");
}

function readDependencyError(v: unknown): DependencyError | null {
  if (!isObject(v)) return null;
  const details = isObject(v.details) ? v.details : {};
  return { code: readText(v.code), message: readText(v.message), chain: chainLinks(details.chain) };
}

function readCounters(v: unknown): AnalysisCounters {
  const s = isObject(v) ? v : {};
  return {
    materials_changed: readCount(s.materials_changed),
    sets_recalculated: readCount(s.sets_recalculated),
    techcards_affected: readCount(s.techcards_affected),
    cells_changed: readCount(s.cells_changed),
    issues_pending: readCount(s.issues_pending),
    confirmations_pending: readCount(s.confirmations_pending),
  };
}

function readMaterial(v: unknown): PreviewMaterial | null {
  if (!isObject(v) || typeof v.id !== "string") return null;
  const pu = isObject(v.per_unit) ? v.per_unit : null;
  return {
    id: v.id,
    name: readText(v.name),
    unit: readText(v.unit),
    old_price: readDec(v.old_price),
    new_price: readDec(v.new_price),
    change_pct: readDec(v.change_pct),
    per_unit: pu ? { old: readDec(pu.old), new: readDec(pu.new), unit: readText(pu.unit) } : null,
    used_in: readCount(v.used_in),
    significant: readBool(v.significant),
  };
}

function readCalculation(v: unknown): PreviewCalculation | null {
  if (!isObject(v) || typeof v.id !== "string") return null;
  return {
    id: v.id,
    kind: readText(v.kind),
    name: readText(v.name),
    file: readText(v.file),
    sheet: readText(v.sheet),
    old_total: readDec(v.old_total),
    new_total: readDec(v.new_total),
    change_pct: readDec(v.change_pct),
    used_in: readCount(v.used_in),
    changed_components: readCount(v.changed_components),
    estimated: readBool(v.estimated),
  };
}

function readSourceIssue(v: unknown): SourceIssue | null {
  if (!isObject(v)) return null;
  return {
    message: readText(v.message),
    calc_name: readText(v.calc_name),
    file: readText(v.file),
    sheet: readText(v.sheet),
    cell: readText(v.cell),
  };
}

function readSkipped(v: unknown): { name: string; reason: string } | null {
  return isObject(v) ? { name: readText(v.name), reason: readText(v.reason) } : null;
}

function readPreview(v: unknown): PreviewData {
  const p = isObject(v) ? v : {};
  return {
    materials: readList(p.materials, readMaterial),
    calculations: readList(p.calculations, readCalculation),
    source_issues: readList(p.source_issues, readSourceIssue),
    skipped: readList(p.skipped, readSkipped),
    warnings: readList(p.warnings, readWarning),
  };
}

/** Previews this long are read in slices: a short one costs less than a pause. */
const LONG_PREVIEW = 2000;

/** Whether an answer's preview is long enough to be read in slices. */
export function isLongAnalysis(v: unknown): boolean {
  const p = isObject(v) && isObject(v.preview) ? v.preview : {};
  const length = (x: unknown) => (Array.isArray(x) ? x.length : 0);
  return length(p.materials) + length(p.calculations) >= LONG_PREVIEW;
}

const hasId = (v: unknown) => isObject(v) && typeof v.id === "string";

/** A long answer read for the preview's first screen: the result, and its calculations still to read. */
export interface LongAnalysis {
  result: AnalysisResult;
  /** The calculations of the answer as they came, read once the screen has painted. */
  calculations: LaterList<PreviewCalculation>;
}

/**
 * readAnalysisResult of a long answer, for the preview's first screen: the
 * materials read in slices, so the page goes on answering (its spinner
 * turning, a key pressed) while thousands of rows are read, and the
 * calculations left in the answer as a LaterList, read once the screen has
 * painted (the preview model reads them); `result.preview.calculations`
 * stays empty.
 */
export async function readAnalysisResultInSlices(v: unknown, slicer: Slicer): Promise<LongAnalysis | null> {
  if (!isObject(v)) return null;
  const p = isObject(v.preview) ? v.preview : {};
  const materials = await readListInSlices(p.materials, readMaterial, slicer);
  const rest = readAnalysisResult({ ...v, preview: { ...p, materials: [], calculations: [] } })!;
  const calculations = new LaterList(Array.isArray(p.calculations) ? p.calculations : [], readCalculation, hasId);
  return { result: { ...rest, preview: { ...rest.preview, materials } }, calculations };
}

/** The fields of a calculation its kind's price impact is worked out from. */
export type ImpactFields = Pick<PreviewCalculation, "kind" | "old_total" | "new_total" | "change_pct" | "estimated">;

/**
 * Those fields of each calculation of a raw answer that readAnalysisResult
 * would keep, read in slices, without reading the rest of the rows.
 */
export async function readImpactFieldsInSlices(v: unknown, slicer: Slicer): Promise<ImpactFields[]> {
  const p = isObject(v) && isObject(v.preview) ? v.preview : {};
  const fields = (x: unknown): ImpactFields | null =>
    isObject(x) && typeof x.id === "string"
      ? { kind: readText(x.kind), old_total: readDec(x.old_total), new_total: readDec(x.new_total), change_pct: readDec(x.change_pct), estimated: readBool(x.estimated) }
      : null;
  return readListInSlices(p.calculations, fields, slicer);
}

/**
 * The result of "analysis.run" and "review.resolve"; null when it is not an
 * object. Missing arrays (required or optional) read as empty; entries
 * without their id are left out, since no answer could name them.
 */
export function readAnalysisResult(v: unknown): AnalysisResult | null {
  if (!isObject(v)) return null;
  return {
    review_items: readList(v.review_items, readReviewItem),
    unit_questions: readList(v.unit_questions, readUnitQuestion),
    confirmations: readList(v.confirmations, readConfirmation),
    issues: readList(v.issues, readIssue),
    errors: readList(v.errors, readDependencyError),
    stats: readCounters(v.stats),
    preview: readPreview(v.preview),
    threshold_pct: readNumber(v.threshold_pct),
    ai_available: readBool(v.ai_available),
  };
}

// ---------------------------------------------------------------------------
// Calculation breakdown

export interface LineSource {
  kind: string;
  name: string;
  old_price: Dec;
  new_price: Dec;
  factor_text: string | null;
}

export interface BreakdownLine {
  row: number | null;
  name: string;
  explanation: string;
  source: LineSource | null;
  qty: Dec;
  unit: string | null;
  old_price: Dec;
  new_price: Dec;
  old_sum: Dec;
  new_sum: Dec;
  changed: boolean;
}

export interface BreakdownTotal {
  cell: string;
  label: string;
  formula: boolean;
  old: Dec;
  new: Dec;
}

export interface CalculationBreakdown {
  name: string;
  lines: BreakdownLine[];
  totals: BreakdownTotal[];
  estimated: boolean;
}

function readLineSource(v: unknown): LineSource | null {
  if (!isObject(v)) return null;
  return {
    kind: readText(v.kind),
    name: readText(v.name),
    old_price: readDec(v.old_price),
    new_price: readDec(v.new_price),
    factor_text: readOptText(v.factor_text),
  };
}

function readLine(v: unknown): BreakdownLine | null {
  if (!isObject(v)) return null;
  return {
    row: readCount(v.row),
    name: readText(v.name),
    explanation: readText(v.explanation),
    source: readLineSource(v.source),
    qty: readDec(v.qty),
    unit: readOptText(v.unit),
    old_price: readDec(v.old_price),
    new_price: readDec(v.new_price),
    old_sum: readDec(v.old_sum),
    new_sum: readDec(v.new_sum),
    changed: readBool(v.changed),
  };
}

function readTotal(v: unknown): BreakdownTotal | null {
  if (!isObject(v)) return null;
  return { cell: readText(v.cell), label: readText(v.label), formula: readBool(v.formula), old: readDec(v.old), new: readDec(v.new) };
}

/** The result of "preview.calculation"; null when it is not an object. */
export function readCalculationBreakdown(v: unknown): CalculationBreakdown | null {
  if (!isObject(v)) return null;
  return {
    name: readText(v.name),
    lines: readList(v.lines, readLine),
    totals: readList(v.totals, readTotal),
    estimated: readBool(v.estimated),
  };
}

// ---------------------------------------------------------------------------
// Generation outcome

export interface OutputFile {
  source: string;
  output: string;
  cells_changed: number | null;
  format_changed: boolean;
}

export interface VerificationCheck {
  key: string;
  name: string;
  checked: number | null;
  failed: number | null;
}

export interface VerificationReport {
  passed: boolean;
  checks: VerificationCheck[];
}

export interface GenerationStats {
  materials_total: number | null;
  materials_changed: number | null;
  sets_recalculated: number | null;
  techcards_affected: number | null;
  cells_changed: number | null;
  review_required: number | null;
  unit_questions: number | null;
}

export interface GenerationResult {
  mode: string;
  stats: GenerationStats;
  verification: VerificationReport | null;
  output_dir: string;
  report_path: string;
  files: OutputFile[];
}

export interface GenerationOutcome {
  result: GenerationResult;
  /** Kept as the core sent it; the page reloads the history list instead of reading it. */
  history_entry: unknown;
}

function readOutputFile(v: unknown): OutputFile | null {
  if (!isObject(v)) return null;
  return {
    source: readText(v.source),
    output: readText(v.output),
    cells_changed: readCount(v.cells_changed),
    format_changed: readBool(v.format_changed),
  };
}

function readCheck(v: unknown): VerificationCheck | null {
  if (!isObject(v)) return null;
  return { key: readText(v.key), name: readText(v.name), checked: readCount(v.checked), failed: readCount(v.failed) };
}

function readVerification(v: unknown): VerificationReport | null {
  if (!isObject(v)) return null;
  return { passed: readBool(v.passed), checks: readList(v.checks, readCheck) };
}

const STAT_KEYS = [
  "materials_total",
  "materials_changed",
  "sets_recalculated",
  "techcards_affected",
  "cells_changed",
  "review_required",
  "unit_questions",
] as const;

/** The reply of `generate_outputs`; null when it or its `result` is not an object. */
export function readGenerationOutcome(v: unknown): GenerationOutcome | null {
  if (!isObject(v) || !isObject(v.result)) return null;
  const r = v.result;
  const s = isObject(r.stats) ? r.stats : {};
  const stats = {} as GenerationStats;
  for (const k of STAT_KEYS) stats[k] = readCount(s[k]);
  return {
    result: {
      mode: readText(r.mode),
      stats,
      verification: readVerification(r.verification),
      output_dir: readText(r.output_dir),
      report_path: readText(r.report_path),
      files: readList(r.files, readOutputFile),
    },
    history_entry: v.history_entry ?? null,
  };
}

/** The discrepancies of a "VERIFICATION_FAILED" error; entries that are not texts are ignored. */
export function verificationFailures(error: AppError): string[] {
  return readTexts(error.details?.failures);
}

/** The `session_id` of "session.create", or null when the reply has none. */
export function readSessionId(v: unknown): string | null {
  return isObject(v) && typeof v.session_id === "string" && v.session_id !== "" ? v.session_id : null;
}

/** The `path` of "files.export_normalized", or null. */
export function readExportedPath(v: unknown): string | null {
  return isObject(v) && typeof v.path === "string" && v.path !== "" ? v.path : null;
}

/** What the page reports when an engine reply lacks what it must hold. */
export const MALFORMED_REPLY: AppError = {
  kind: "engine",
  code: "ENGINE_PROTOCOL",
  message: "Модуль обработки вернул некорректный ответ.",
};
