import { describe, expect, it } from "vitest";
import { parseDecimal, toPlainText } from "../primitives/decimal";
import { formatMoney, multiplyToPlain, withinPercent } from "../primitives/format";
import { BIG_PRICE, analysisWithQuestions, generationReply, pricesInspection, techcardsInspection } from "../test/engineFixtures";
import {
  chainLinks,
  readAnalysisResult,
  readCalculationBreakdown,
  readCount,
  readDec,
  readFileInspection,
  readGenerationOutcome,
  verificationFailures,
} from "./records";

describe("field readers", () => {
  it.each<[string, unknown, string | null]>([
    ["a decimal text", "1234.5", "1234.5"],
    ["trailing zeros kept", "845.00", "845.00"],
    ["a negative text", "-3.25", "-3.25"],
    ["a JSON number", 12.5, "12.5"],
    ["a whole JSON number", 7, "7"],
    ["a long text, digit for digit", BIG_PRICE, BIG_PRICE],
    ["a text that is no number", "двенадцать", null],
    ["an empty text", "", null],
    ["null", null, null],
    ["missing", undefined, null],
    ["a boolean", true, null],
    ["an object", { value: "1" }, null],
  ])("decimal: %s", (_n, input, expected) => {
    expect(readDec(input)).toBe(expected);
  });

  // A text already in the plain form is kept as it stands; any other is
  // written out plainly: either way the text is the value's plain text.
  it.each<[string, string]>([
    ["0.50", "0.50"],
    ["-0.5", "-0.5"],
    ["0", "0"],
    ["-0", "0"],
    ["-0.00", "0.00"],
    ["007.50", "7.50"],
    ["+5", "5"],
    ["1,5", "1.5"],
    [" 12 ", "12"],
    [".5", "0.5"],
    ["10.", "10"],
    ["-120.000", "-120.000"],
  ])("decimal text %j reads as %j", (input, expected) => {
    expect(readDec(input)).toBe(expected);
    expect(readDec(input)).toBe(toPlainText(parseDecimal(input)!));
  });

  it.each<[string, unknown, number | null]>([
    ["zero", 0, 0],
    ["a whole count", 14, 14],
    ["negative", -1, null],
    ["fractional", 2.5, null],
    ["a text", "14", null],
    ["infinite", Infinity, null],
    ["missing", undefined, null],
  ])("count: %s", (_n, input, expected) => {
    expect(readCount(input)).toBe(expected);
  });

  it.each<[string, unknown, string[]]>([
    ["A, B and A again", "A → B → A", ["A", "B", "A"]],
    ["no arrow", "Набор «Имплантация»", ["Набор «Имплантация»"]],
    ["empty parts dropped", " → A →  → B", ["A", "B"]],
    ["an array, non-texts dropped", ["A", 3, "B", null], ["A", "B"]],
    ["missing", undefined, []],
  ])("chain: %s", (_n, input, expected) => {
    expect(chainLinks(input)).toEqual(expected);
  });
});

describe("readFileInspection", () => {
  it("reads an inspection field by field and drops members it does not know", () => {
    const r = readFileInspection(pricesInspection())!;
    expect(r).not.toHaveProperty("engine_internal");
    expect(r).toMatchObject({
      file_id: "f-prices-1",
      role: "prices",
      file_name: "Изменение цен март.xlsx",
      sheet: "TDSheet",
      header_row: 3,
      mapping_confidence: 0.93,
      summary: { rows: 410, materials: 410, changed: 37, calculations: null, components: null },
      schema_memory: { matched: true, name: "Выгрузка 1С: изменение цен" },
    });
    expect(r.columns.map((c) => [c.letter, c.role])).toEqual([
      ["A", "name"],
      ["B", "article"],
      ["C", "unit"],
      ["D", "old_price"],
      ["E", "new_price"],
      ["F", "ignore"],
    ]);
  });

  type Case = [string, Record<string, unknown>, (r: NonNullable<ReturnType<typeof readFileInspection>>) => unknown, unknown];
  const cases: Case[] = [
    ["required arrays missing read as empty", { sheets: undefined, columns: undefined, required_missing: undefined, warnings: undefined }, (r) => [r.sheets, r.columns, r.required_missing, r.warnings], [[], [], [], []]],
    ["a column without a numeric index is left out", { columns: [{ index: "A", letter: "A", role: "name" }, { index: 2, letter: "C", role: null }] }, (r) => r.columns.map((c) => c.letter), ["C"]],
    ["a header row below 1 falls back to 1", { header_row: 0 }, (r) => r.header_row, 1],
    ["a fractional header row falls back to 1", { header_row: 2.5 }, (r) => r.header_row, 1],
    ["an unknown role falls back to the role asked for", { role: "catalogue" }, (r) => r.role, "sets"],
    ["confidence out of range is clamped", { mapping_confidence: 1.7 }, (r) => r.mapping_confidence, 1],
    ["confidence missing is 0", { mapping_confidence: "высокая" }, (r) => r.mapping_confidence, 0],
    ["negative and fractional counts are no counts", { summary: { rows: -3, materials: 1.5, examples: "нет" } }, (r) => [r.summary.rows, r.summary.materials, r.summary.examples], [null, null, []]],
    ["texts of the wrong type give empty texts", { file_name: 42, sheet: null }, (r) => [r.file_name, r.sheet], ["", ""]],
    ["schema memory missing", { schema_memory: null }, (r) => r.schema_memory, { matched: false, name: "" }],
  ];
  it.each(cases)("%s", (_n, patch, get, expected) => {
    const r = readFileInspection({ ...techcardsInspection(), ...patch }, "sets");
    expect(r).not.toBeNull();
    expect(get(r!)).toEqual(expected);
  });

  it.each<[string, unknown]>([
    ["null", null],
    ["an array", [pricesInspection()]],
    ["a record without file_id", { ...pricesInspection(), file_id: undefined }],
    ["a numeric file_id", { ...pricesInspection(), file_id: 17 }],
  ])("gives nothing for %s", (_n, value) => {
    expect(readFileInspection(value)).toBeNull();
  });
});

describe("readAnalysisResult", () => {
  it("reads every part of a full result", () => {
    const r = readAnalysisResult(analysisWithQuestions())!;
    expect(r.review_items[0]).not.toHaveProperty("engine_score_debug");
    expect(r.review_items[0].candidates[1]).toMatchObject({ id: "c-2", unit: "уп", article: null, old_price: null, new_price: null, change_pct: null });
    expect(r.unit_questions[0].suggestion).toEqual({ pack_count: "10", inner_unit: null, inner_qty: null, base_unit: "амп", factor: "10" });
    expect(r.unit_questions[1].observed_factor).toBeNull();
    expect(r.confirmations.map((c) => [c.confirm_id, c.item_id, c.method_code])).toEqual([
      ["m:42", null, "article"],
      ["u:7", null, "memory"],
      ["m:77", null, "name_ai"],
    ]);
    expect(r.errors[0].chain).toEqual(["Набор «Имплантация»", "Техкарта «Синус-лифтинг»", "Набор «Имплантация»"]);
    expect(r.stats).toEqual({ materials_changed: 37, sets_recalculated: 5, techcards_affected: 41, cells_changed: 312, issues_pending: 1, confirmations_pending: null });
    expect(r.preview.source_issues).toEqual([]);
    expect(r.ai_available).toBe(true);
  });

  type Case = [string, Record<string, unknown>, (r: NonNullable<ReturnType<typeof readAnalysisResult>>) => unknown, unknown];
  const cases: Case[] = [
    ["optional confirmations and issues missing are empty", { confirmations: undefined, issues: null }, (r) => [r.confirmations, r.issues], [[], []]],
    ["required arrays missing are empty too", { review_items: undefined, unit_questions: "нет", errors: undefined }, (r) => [r.review_items, r.unit_questions, r.errors], [[], [], []]],
    ["entries without their id are left out", { review_items: [{ kind: "material" }, { item_id: "it-9" }], issues: [{ title: "т" }] }, (r) => [r.review_items.map((i) => i.item_id), r.issues], [["it-9"], []]],
    ["an empty reason is no reason", { review_items: [{ item_id: "i", reason: "  " }] }, (r) => r.review_items[0].reason, null],
    ["a number where a decimal text is expected is read exactly", { preview: { materials: [{ id: "m", old_price: 845, new_price: 912.5 }] } }, (r) => [r.preview.materials[0].old_price, r.preview.materials[0].new_price], ["845", "912.5"]],
    ["an unreadable decimal text is no value", { preview: { materials: [{ id: "m", old_price: "845,00 руб." }] } }, (r) => r.preview.materials[0].old_price, null],
    ["a suggestion number becomes its text", { unit_questions: [{ question_id: "q", suggestion: { pack_count: 10, factor: 2.5 } }] }, (r) => [r.unit_questions[0].suggestion?.pack_count, r.unit_questions[0].suggestion?.factor], ["10", "2.5"]],
    ["a counter that is negative or fractional is no count", { stats: { materials_changed: -2, cells_changed: 3.5 } }, (r) => [r.stats.materials_changed, r.stats.cells_changed], [null, null]],
    ["missing preview reads as empty tables", { preview: undefined }, (r) => r.preview, { materials: [], calculations: [], source_issues: [], skipped: [], warnings: [] }],
    ["ai_available missing is false", { ai_available: undefined }, (r) => r.ai_available, false],
    ["an option without a value is left out", { issues: [{ issue_id: "i", options: [{ label: "x" }, { value: "keep" }] }] }, (r) => r.issues[0].options, [{ value: "keep", label: "keep" }]],
  ];
  it.each(cases)("%s", (_n, patch, get, expected) => {
    expect(get(readAnalysisResult({ ...analysisWithQuestions(), ...patch })!)).toEqual(expected);
  });

  it("gives nothing for a reply that is not an object", () => {
    expect(readAnalysisResult(null)).toBeNull();
    expect(readAnalysisResult("ok")).toBeNull();
  });
});

describe("readCalculationBreakdown and readGenerationOutcome", () => {
  it("reads a breakdown with missing arrays as empty and wrong types as no value", () => {
    const r = readCalculationBreakdown({
      name: "Лечение кариеса",
      lines: [{ row: 14, name: "Лидокаин", qty: "0.5", old_price: 31.24, new_price: BIG_PRICE, old_sum: "15.62", new_sum: "x", source: { kind: "material", name: "Лидокаин 2% 2 мл", factor_text: "1 уп = 10 амп" } }],
      estimated: "да",
    })!;
    expect(r.totals).toEqual([]);
    expect(r.estimated).toBe(false);
    expect(r.lines[0]).toMatchObject({ row: 14, qty: "0.5", old_price: "31.24", new_price: BIG_PRICE, new_sum: null, unit: null, changed: false });
    expect(r.lines[0].source).toEqual({ kind: "material", name: "Лидокаин 2% 2 мл", old_price: null, new_price: null, factor_text: "1 уп = 10 амп" });
  });

  it("reads the generation reply and keeps the history entry as it came", () => {
    const raw = generationReply();
    const r = readGenerationOutcome(raw)!;
    expect(r.result.verification?.checks.map((c) => [c.key, c.checked, c.failed])).toEqual([
      ["written", 1200, 0],
      ["totals", 35, 0],
    ]);
    expect(r.result.files[0].cells_changed).toBe(312);
    expect(r.history_entry).toBe(raw.history_entry);
    const bare = readGenerationOutcome({ result: { files: null, verification: "нет", stats: { cells_changed: -1 } } })!;
    expect(bare.result.files).toEqual([]);
    expect(bare.result.verification).toBeNull();
    expect(bare.result.stats.cells_changed).toBeNull();
    expect(readGenerationOutcome({ history_entry: {} })).toBeNull();
  });

  it.each<[string, Record<string, unknown> | undefined, string[]]>([
    ["texts", { failures: ["F12: 100 ≠ 120", "G3: пусто"] }, ["F12: 100 ≠ 120", "G3: пусто"]],
    ["non-texts ignored", { failures: [1, "F12", null] }, ["F12"]],
    ["no failures", {}, []],
    ["no details", undefined, []],
  ])("verification failures: %s", (_n, details, expected) => {
    expect(verificationFailures({ kind: "engine", code: "VERIFICATION_FAILED", message: "m", details })).toEqual(expected);
  });
});

describe("exact decimals", () => {
  it("keep a price of 12345678901234567.89 through reading, arithmetic and display", () => {
    const r = readAnalysisResult(analysisWithQuestions())!;
    const m = r.preview.materials[0];
    expect(m.new_price).toBe("12345678901234567.89");
    expect(multiplyToPlain(m.new_price, "10")).toBe("123456789012345678.9");
    expect(withinPercent(m.new_price, "12345678901234567.88", "0.0000000000000001")).toBe(true);
    expect(withinPercent(m.new_price, "12345678901234567.88", "0")).toBe(false);
    expect(formatMoney(m.new_price)).toBe("12\u00a0345\u00a0678\u00a0901\u00a0234\u00a0567,89\u00a0₽");
    expect(m.per_unit?.new).toBe("1234567890123456.789");
  });
});
