import {
  MINUS,
  NBSP,
  PLACEHOLDER,
  formatDecimal,
  groupThousands,
  multiplyDecimals,
  parseDecimal,
  rescale,
  toPlainText,
  trimZeros,
  type Decimal,
} from "./decimal";

export type NounForms = readonly [one: string, few: string, many: string];

export const nounForms = {
  material: ["материал", "материала", "материалов"],
  set: ["набор", "набора", "наборов"],
  techcard: ["техкарта", "техкарты", "техкарт"],
  sheet: ["лист", "листа", "листов"],
  row: ["строка", "строки", "строк"],
  item: ["позиция", "позиции", "позиций"],
  calc: ["расчёт", "расчёта", "расчётов"],
  cell: ["ячейка", "ячейки", "ячеек"],
  message: ["сообщение", "сообщения", "сообщений"],
  record: ["запись", "записи", "записей"],
  time: ["раз", "раза", "раз"],
} as const satisfies Record<string, NounForms>;

function withDecimal(value: unknown, placeholder: string, show: (d: Decimal) => string): string {
  const d = parseDecimal(value);
  return d ? show(d) : placeholder;
}

/** 1234.5 → "1 234,50 ₽". */
export function formatMoney(value: unknown, placeholder = PLACEHOLDER): string {
  return withDecimal(value, placeholder, (d) => formatDecimal(rescale(d, 2)) + NBSP + "₽");
}

/** Per-unit prices keep every significant decimal, at least two. */
export function formatAmount(value: unknown, placeholder = PLACEHOLDER): string {
  return withDecimal(value, placeholder, (d) => formatDecimal(d.scale < 2 ? rescale(d, 2) : trimZeros(d, 2)));
}

/** 5 → "+5,00 %"; −3.456 → "−3,46 %". */
export function formatPercentChange(value: unknown, placeholder = PLACEHOLDER): string {
  return withDecimal(value, placeholder, (d) => formatDecimal(rescale(d, 2), true) + NBSP + "%");
}

/** 2.500 → "2,5"; 1000 → "1 000". */
export function formatQuantity(value: unknown, placeholder = PLACEHOLDER): string {
  return withDecimal(value, placeholder, (d) => formatDecimal(trimZeros(d, 0)));
}

/** The threshold in its input box; an unreadable value gives the empty text. */
export function formatThreshold(value: unknown): string {
  return withDecimal(value, "", (d) => formatDecimal(d.scale < 1 ? rescale(d, 1) : trimZeros(d, 1)));
}

/** A typed decimal as the engine reads it, or null. */
export function toPlainDecimal(text: string): string | null {
  const d = parseDecimal(String(text).trim());
  return d ? toPlainText(trimZeros(d)) : null;
}

export function multiplyToPlain(a: unknown, b: unknown): string | null {
  const x = parseDecimal(a);
  const y = parseDecimal(b);
  return x && y ? toPlainText(trimZeros(multiplyDecimals(x, y))) : null;
}

/** |a − b| ≤ p % of |b|, decided exactly; false when any of them is unreadable. */
export function withinPercent(a: unknown, b: unknown, p: unknown): boolean {
  const x = parseDecimal(a);
  const y = parseDecimal(b);
  const t = parseDecimal(p);
  if (!x || !y || !t) return false;
  const s = Math.max(x.scale, y.scale);
  const ax = rescale(x, s).units;
  const by = rescale(y, s).units;
  const diff = ax > by ? ax - by : by - ax;
  const absB = by < 0n ? -by : by;
  return diff * 100n * 10n ** BigInt(t.scale) <= absB * t.units;
}

/** An integer count, cut toward zero, digits grouped. */
export function formatCount(value: unknown, placeholder = PLACEHOLDER): string {
  if (typeof value !== "number" || !Number.isFinite(value)) return placeholder;
  const whole = Math.trunc(Math.abs(value));
  // A value that cuts to zero shows no sign.
  return (value < 0 && whole > 0 ? MINUS : "") + groupThousands(BigInt(whole).toString());
}

export function pluralRu(n: number, forms: NounForms): string {
  const k = Number.isFinite(n) ? Math.trunc(Math.abs(n)) : 0;
  const d10 = k % 10;
  const d100 = k % 100;
  if (d10 === 1 && d100 !== 11) return forms[0];
  if (d10 >= 2 && d10 <= 4 && (d100 < 12 || d100 > 14)) return forms[1];
  return forms[2];
}

/** 3 with the sheet forms → "3 листа". */
export function countWithNoun(n: number, forms: NounForms): string {
  return formatCount(n) + NBSP + pluralRu(n, forms);
}

const SIZE_UNITS = ["КБ", "МБ", "ГБ"] as const;

export function formatFileSize(bytes: unknown): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return PLACEHOLDER;
  if (bytes < 1024) return String(bytes) + NBSP + "Б";
  let size = bytes / 1024;
  let unit = 0;
  while (size >= 1024 && unit < SIZE_UNITS.length - 1) {
    size /= 1024;
    unit += 1;
  }
  // The number of decimals is chosen before rounding.
  const decimals = size < 10 ? 1 : 0;
  const factor = decimals === 1 ? 10 : 1;
  const rounded = Math.floor(size * factor + 0.5) / factor;
  return rounded.toFixed(decimals).replace(".", ",") + NBSP + SIZE_UNITS[unit];
}

const ISO_DATE = /^\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:Z|[+-]\d{2}:?\d{2})?)?$/i;

function toDate(value: unknown): Date | null {
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? null : value;
  if (typeof value === "number") {
    const d = new Date(value);
    return Number.isNaN(d.getTime()) ? null : d;
  }
  if (typeof value === "string" && ISO_DATE.test(value.trim())) {
    const d = new Date(value.trim());
    return Number.isNaN(d.getTime()) ? null : d;
  }
  return null;
}

const two = (n: number) => String(n).padStart(2, "0");

function localDate(d: Date): string {
  return `${two(d.getDate())}.${two(d.getMonth() + 1)}.${d.getFullYear()}`;
}

/** "DD.MM.YYYY, HH:MM" in the local zone; a text that is no date comes back unchanged. */
export function formatDateTime(iso: string): string {
  const d = toDate(iso);
  if (!d) return String(iso);
  return `${localDate(d)}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** "DD.MM.YYYY" in the local zone. */
export function formatDate(value: Date | string | number): string {
  const d = toDate(value);
  if (d) return localDate(d);
  return typeof value === "string" ? value : PLACEHOLDER;
}

/** "M:SS": 75.9 → "1:15", 3600 → "60:00". */
export function formatDuration(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

/** A fraction 0..1 as whole percent: 0.856 → "86 %". */
export function formatShare(fraction: number): string {
  if (typeof fraction !== "number" || !Number.isFinite(fraction)) return PLACEHOLDER;
  const clamped = Math.min(1, Math.max(0, fraction));
  return String(Math.round(clamped * 100)) + NBSP + "%";
}

export function baseName(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== "");
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

export function stemName(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

export function extensionOf(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}
