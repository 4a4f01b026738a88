// Engine replies as the processing engine sends them (raw JSON, decimal
// texts), for the run's reader, reducer and controller tests.

export const PRICES_PATH = "/home/anna/Документы/Изменение цен март.xlsx";
export const TECHCARDS_PATH = "/home/anna/Документы/Техкарты 2026.xlsx";
export const SETS_PATH = "/home/anna/Документы/Наборы.xlsx";

export function pricesInspection(fileId = "f-prices-1", path = PRICES_PATH) {
  return {
    file_id: fileId,
    role: "prices",
    file_name: path.split("/").pop(),
    path,
    format: "xlsx",
    sheet: "TDSheet",
    sheets: [{ name: "TDSheet", used: true, hidden: false, rows: 412 }],
    header_row: 3,
    columns: [
      { index: 0, letter: "A", header: "Номенклатура", role: "name", confidence: 0.97, samples: ["Перчатки нитриловые М", "Лидокаин 2% 2 мл"] },
      { index: 1, letter: "B", header: "Артикул", role: "article", confidence: 0.91, samples: ["ПН-М-100", "ЛД-2"] },
      { index: 2, letter: "C", header: "Ед.", role: "unit", confidence: 0.88, samples: ["уп", "уп"] },
      { index: 3, letter: "D", header: "Цена на начало", role: "old_price", confidence: 0.95, samples: ["845.00", "312.40"] },
      { index: 4, letter: "E", header: "Цена на конец", role: "new_price", confidence: 0.95, samples: ["912.50", "12345678901234567.89"] },
      { index: 5, letter: "F", header: "", role: "ignore", confidence: 0.2, samples: [] },
    ],
    required_missing: [],
    warnings: [],
    mapping_confidence: 0.93,
    summary: { rows: 410, examples: ["Перчатки нитриловые М", "Лидокаин 2% 2 мл"], materials: 410, changed: 37 },
    schema_memory: { matched: true, name: "Выгрузка 1С: изменение цен" },
    engine_internal: { parser: "openpyxl", took_ms: 412 },
  };
}

export function techcardsInspection(fileId = "f-tech-1", path = TECHCARDS_PATH) {
  return {
    file_id: fileId,
    role: "techcards",
    file_name: path.split("/").pop(),
    path,
    format: "xlsx",
    sheet: "Стоматология",
    sheets: [
      { name: "Стоматология", used: true, hidden: false, rows: 640 },
      { name: "Косметология", used: true, hidden: false, rows: 655 },
      { name: "Справочник", used: false, hidden: true, rows: 48 },
    ],
    header_row: 2,
    columns: [
      { index: 0, letter: "A", header: "Услуга", role: "parent", confidence: 0.9, samples: ["Лечение кариеса", "Пилинг"] },
      { index: 1, letter: "B", header: "Материал", role: "name", confidence: 0.94, samples: ["Лидокаин 2% 2 мл"] },
      { index: 2, letter: "C", header: "Кол-во", role: "qty", confidence: 0.66, samples: ["1", "0.5"] },
      { index: 3, letter: "D", header: "Ед.", role: "unit", confidence: 0.8, samples: ["амп"] },
      { index: 4, letter: "E", header: "Цена", role: "price", confidence: 0.9, samples: ["31.24"] },
      { index: 5, letter: "F", header: "Сумма", role: "sum", confidence: 0.9, samples: ["31.24"] },
    ],
    required_missing: [],
    warnings: [{ code: "MERGED_HEADER", message: "В шапке листа «Косметология» есть объединённые ячейки." }],
    mapping_confidence: 0.81,
    summary: { rows: 1280, examples: ["Лечение кариеса", "Пилинг"], calculations: 96, components: 1184 },
    schema_memory: { matched: false, name: "" },
  };
}

/** The same techcards file after the user moved "price" to column G. */
export function techcardsMapped(fileId = "f-tech-1", path = TECHCARDS_PATH) {
  const r = techcardsInspection(fileId, path);
  r.columns = r.columns.map((c) => (c.role === "price" ? { ...c, role: "ignore" } : c));
  r.columns.push({ index: 6, letter: "G", header: "Цена с НДС", role: "price", confidence: 1, samples: ["37.49"] });
  return r;
}

export function setsInspection(fileId = "f-sets-1", path = SETS_PATH) {
  return {
    ...techcardsInspection(fileId, path),
    role: "sets",
    sheet: "Наборы",
    sheets: [{ name: "Наборы", used: true, hidden: false, rows: 120 }],
    summary: { rows: 118, examples: ["Набор «Имплантация»"], calculations: 12, components: 106 },
  };
}

export const BIG_PRICE = "12345678901234567.89";

/** A full analysis: a match, two unit questions, three confirmations, a totals issue and a cycle. */
export function analysisWithQuestions() {
  return {
    review_items: [
      {
        item_id: "it-1",
        kind: "material",
        source: { text: "Перчатки нитрил. р.М", unit: "пара", occurrences: 14, files: ["Техкарты 2026.xlsx", "Наборы.xlsx"] },
        reason: "Несколько похожих позиций в выгрузке",
        candidates: [
          { id: "c-1", text: "Перчатки нитриловые М", unit: "уп", article: "ПН-М-100", score: 0.857, conflicts: [], changed: true, old_price: "845.00", new_price: "912.50", change_pct: "7.99" },
          { id: "c-2", text: "Перчатки латексные М", unit: "уп", score: 0.61, conflicts: ["Другой материал"], changed: false },
        ],
        suggested_candidate_id: "c-1",
        engine_score_debug: [0.857, 0.61],
      },
    ],
    unit_questions: [
      {
        question_id: "q-lido",
        material_name: "Лидокаин 2% 2 мл",
        purchase_unit: "уп",
        consumption_unit: "амп",
        observed_factor: "10",
        suggestion: { pack_count: "10", inner_unit: null, inner_qty: null, base_unit: "амп", factor: "10" },
        example: { calc_name: "Лечение кариеса", component_price_old: "31.24", material_price_old: "312.40" },
      },
      {
        question_id: "q-bint",
        material_name: "Бинт стерильный 5×10",
        purchase_unit: "кор",
        consumption_unit: "шт",
        suggestion: { pack_count: "2.5", inner_unit: "уп", inner_qty: "4", base_unit: "шт", factor: "10" },
        example: { calc_name: "", component_price_old: null, material_price_old: null },
      },
    ],
    confirmations: [
      {
        confirm_id: "m:42",
        kind: "match",
        source: "Шприц 5 мл",
        target: "Шприц одноразовый 5 мл",
        target_id: "c-42",
        method: "Совпадение по артикулу",
        method_code: "article",
        occurrences: 8,
        reason: "Артикул совпал",
        evidence: ["Артикул ШП-5 в обоих файлах"],
        candidates: [{ id: "c-42", text: "Шприц одноразовый 5 мл", score: 1, conflicts: [], changed: true, old_price: "7.10", new_price: "7.90", change_pct: "11.27" }],
      },
      {
        confirm_id: "u:7",
        kind: "unit",
        source: "Хлоргексидин 0,05% 100 мл",
        target: "1 фл = 100 мл",
        method: "Правило из памяти",
        method_code: "memory",
        occurrences: 3,
        reason: "Такое правило уже применялось",
        evidence: [],
        purchase_unit: "фл",
        suggestion: { pack_count: "100", inner_unit: null, inner_qty: null, base_unit: "мл", factor: "100" },
      },
      {
        confirm_id: "m:77",
        kind: "match",
        source: "Маска мед.",
        target: "Маска медицинская трёхслойная",
        method: "Сопоставлено ИИ",
        method_code: "name_ai",
        occurrences: 21,
        reason: "Похожее название",
        evidence: ["Совпадают слова «маска» и «медицинская»"],
      },
    ],
    issues: [
      {
        issue_id: "iss-1",
        title: "Итог набора «Имплантация» не равен сумме строк",
        message: "После пересчёта сумма строк 12 430,00 ₽, а в ячейке F12 записано 12 000,00 ₽.",
        cells: ["F12"],
        options: [
          { value: "recalc", label: "Пересчитать итог" },
          { value: "keep", label: "Оставить как есть" },
        ],
        default: "recalc",
      },
    ],
    errors: [
      {
        code: "CYCLE_DETECTED",
        message: "Расчёты ссылаются друг на друга по кругу.",
        details: { chain: "Набор «Имплантация» → Техкарта «Синус-лифтинг» → Набор «Имплантация»" },
      },
    ],
    stats: { materials_changed: 37, sets_recalculated: 5, techcards_affected: 41, cells_changed: 312, issues_pending: 1 },
    preview: {
      materials: [
        {
          id: "mat-1",
          name: "Лидокаин 2% 2 мл",
          unit: "уп",
          old_price: "312.40",
          new_price: BIG_PRICE,
          change_pct: "3951878457126.14",
          per_unit: { old: "31.24", new: "1234567890123456.789", unit: "амп" },
          used_in: 22,
          significant: true,
        },
      ],
      calculations: [
        { id: "calc-1", kind: "techcard", name: "Лечение кариеса", file: "Техкарты 2026.xlsx", sheet: "Стоматология", old_total: "1450.00", new_total: "1512.75", change_pct: "4.33", used_in: 0, changed_components: 3, estimated: false },
      ],
      skipped: [{ name: "Вата", reason: "Изменение меньше порога" }],
      warnings: [],
    },
    threshold_pct: 5,
    ai_available: true,
  };
}

/** What the engine answers once everything has been settled. */
export function analysisSettled() {
  const a = analysisWithQuestions();
  return { ...a, review_items: [], unit_questions: [], confirmations: [], issues: [], errors: [] };
}

export function generationReply() {
  return {
    result: {
      mode: "full",
      stats: { materials_total: 410, materials_changed: 37, sets_recalculated: 5, techcards_affected: 41, cells_changed: 312, review_required: 0, unit_questions: 2 },
      verification: {
        passed: true,
        checks: [
          { key: "written", name: "Записанные ячейки", checked: 1200, failed: 0 },
          { key: "totals", name: "Итоги", checked: 35, failed: 0 },
        ],
      },
      output_dir: "/home/anna/Documents/Тальмира/Пересчёт 15.12.2026",
      report_path: "/home/anna/Documents/Тальмира/Пересчёт 15.12.2026/Отчёт.xlsx",
      files: [{ source: TECHCARDS_PATH, output: "/home/anna/Documents/Тальмира/Пересчёт 15.12.2026/Техкарты 2026.xlsx", cells_changed: 312, format_changed: false }],
    },
    history_entry: { id: "h-1", created_at: "2026-12-15T12:00:00Z" },
  };
}

export const engineError = (code: string, message = "Ошибка модуля обработки.", details?: Record<string, unknown>) => ({
  kind: "engine",
  code,
  message,
  ...(details ? { details } : {}),
});
