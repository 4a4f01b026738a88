// Exact decimal arithmetic. A value is `units` / 10^`scale`; nothing here goes
// through floating point once the text has been read.

export interface Decimal {
  units: bigint;
  scale: number;
}

export const NBSP = "\u00A0";
export const MINUS = "\u2212";
export const PLACEHOLDER = "\u2014";

const pow10 = (n: number): bigint => 10n ** BigInt(n);
const abs = (n: bigint): bigint => (n < 0n ? -n : n);

const DECIMAL_FORM = /^([+-]?)(\d*)(?:[.,](\d*))?$/;

/**
 * Reads a decimal from a text or a number. Blanks (also no-break and narrow
 * no-break spaces), "₽" and "%" are ignored, "−" reads as "-", and either a
 * point or a comma separates the fraction.
 */
export function parseDecimal(value: unknown): Decimal | null {
  if (value === undefined || value === null) return null;
  let text: string;
  if (typeof value === "number") {
    if (!Number.isFinite(value)) return null;
    text = String(value);
    if (/e/i.test(text)) text = value.toFixed(12);
  } else if (typeof value === "bigint") {
    text = value.toString();
  } else {
    text = String(value);
  }
  text = text.replace(/\s/gu, "").replace(/\u2212/g, "-").replace(/[₽%]/g, "");
  if (text === "" || text === "-" || text === "+") return null;
  const m = DECIMAL_FORM.exec(text);
  if (!m) return null;
  const intDigits = m[2];
  const fracDigits = m[3] ?? "";
  if (intDigits === "" && fracDigits === "") return null;
  let units = BigInt((intDigits || "0") + fracDigits);
  if (m[1] === "-") units = -units;
  return { units, scale: fracDigits.length };
}

/** The value with exactly `scale` decimals, rounded half away from zero. */
export function rescale(d: Decimal, scale: number): Decimal {
  if (d.scale === scale) return d;
  if (scale > d.scale) return { units: d.units * pow10(scale - d.scale), scale };
  const divisor = pow10(d.scale - scale);
  const a = abs(d.units);
  let q = a / divisor;
  if (2n * (a % divisor) >= divisor) q += 1n;
  return { units: d.units < 0n ? -q : q, scale };
}

/** Drops trailing zero decimals while the scale stays above `minScale`. */
export function trimZeros(d: Decimal, minScale = 0): Decimal {
  let { units, scale } = d;
  while (scale > minScale && units % 10n === 0n) {
    units /= 10n;
    scale -= 1;
  }
  return { units, scale };
}

export function multiplyDecimals(a: Decimal, b: Decimal): Decimal {
  return { units: a.units * b.units, scale: a.scale + b.scale };
}

export function compareDecimals(a: Decimal, b: Decimal): -1 | 0 | 1 {
  const s = Math.max(a.scale, b.scale);
  const x = rescale(a, s).units;
  const y = rescale(b, s).units;
  return x < y ? -1 : x > y ? 1 : 0;
}

function digitsOf(d: Decimal): { int: string; frac: string } {
  const digits = abs(d.units).toString().padStart(d.scale + 1, "0");
  return { int: digits.slice(0, digits.length - d.scale), frac: digits.slice(digits.length - d.scale) };
}

/** Plain text with "-" and ".", the form the engine reads. */
export function toPlainText(d: Decimal): string {
  const { int, frac } = digitsOf(d);
  return (d.units < 0n ? "-" : "") + int + (d.scale > 0 ? "." + frac : "");
}

/** Digits with a no-break space between groups of three, from the right. */
export function groupThousands(digits: string): string {
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, NBSP);
}

/**
 * Display text: grouped integer part, decimal comma, "−" before a negative
 * value, "+" before a positive one when asked; zero carries no sign.
 */
export function formatDecimal(d: Decimal, withSign = false): string {
  const { int, frac } = digitsOf(d);
  const sign = d.units < 0n ? MINUS : d.units > 0n && withSign ? "+" : "";
  return sign + groupThousands(int) + (d.scale > 0 ? "," + frac : "");
}
