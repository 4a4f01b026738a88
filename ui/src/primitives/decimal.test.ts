import { describe, expect, it } from "vitest";
import {
  compareDecimals,
  formatDecimal,
  groupThousands,
  multiplyDecimals,
  parseDecimal,
  rescale,
  toPlainText,
  trimZeros,
  type Decimal,
} from "./decimal";

const d = (units: bigint | number, scale: number): Decimal => ({ units: BigInt(units), scale });
const parsed = (v: unknown) => {
  const x = parseDecimal(v);
  return x && { units: x.units.toString(), scale: x.scale };
};

describe("parseDecimal", () => {
  it.each<[unknown, string | null, number?]>([
    ["1\u00A0234,50\u00A0₽", "123450", 2],
    ["\u221212.5%", "-125", 1],
    ["5.", "5", 0],
    [",5", "5", 1],
    ["+7", "7", 0],
    ["1 000", "1000", 0],
    ["1\u202F000", "1000", 0],
    ["-0", "0", 0],
    [12.5, "125", 1],
    [1e-7, "100000", 12],
    [0.1 + 0.2, "30000000000000004", 17],
    ["123456789012345678901234567890", "123456789012345678901234567890", 0],
    ["1.000.000", null],
    ["1,000.50", null],
    ["", null],
    ["-", null],
    ["+", null],
    [".", null],
    ["abc", null],
    ["1e5", null],
    [1e21, null],
    [Number.NaN, null],
    [Number.POSITIVE_INFINITY, null],
    [null, null],
    [undefined, null],
  ])("%j", (input, units, scale) => {
    expect(parsed(input)).toEqual(units === null ? null : { units, scale });
  });
});

describe("rescale rounds half away from zero", () => {
  it.each<[string, number, string]>([
    ["0.125", 2, "0.13"],
    ["-0.125", 2, "-0.13"],
    ["0.124", 2, "0.12"],
    ["0.005", 2, "0.01"],
    ["-0.005", 2, "-0.01"],
    ["-0.004", 2, "0.00"],
    ["2.5", 0, "3"],
    ["-2.5", 0, "-3"],
    ["1.5", 3, "1.500"],
    ["9.995", 2, "10.00"],
  ])("%s to %i decimals is %s", (text, scale, expected) => {
    expect(toPlainText(rescale(parseDecimal(text)!, scale))).toBe(expected);
  });
});

describe("exact arithmetic", () => {
  it("multiplies beyond 2^53 without losing digits", () => {
    const a = parseDecimal("9007199254740993.25")!;
    const b = parseDecimal("3")!;
    expect(toPlainText(multiplyDecimals(a, b))).toBe("27021597764222979.75");
    expect(toPlainText(multiplyDecimals(parseDecimal("0.1")!, parseDecimal("0.2")!))).toBe("0.02");
  });

  it("compares across scales", () => {
    expect(compareDecimals(d(150, 2), d(15, 1))).toBe(0);
    expect(compareDecimals(d(-1, 0), d(0, 3))).toBe(-1);
    expect(compareDecimals(d(10000000000000001n, 0), d(10000000000000000n, 0))).toBe(1);
  });

  it("trims trailing zeros only down to the minimum scale", () => {
    expect(trimZeros(d(12500, 3))).toEqual(d(125, 1));
    expect(trimZeros(d(12000, 3), 2)).toEqual(d(1200, 2));
    expect(trimZeros(d(0, 4))).toEqual(d(0, 0));
  });
});

describe("text forms", () => {
  it.each<[number, number, string]>([
    [125, 1, "12.5"],
    [-5, 2, "-0.05"],
    [7, 0, "7"],
    [5, 3, "0.005"],
  ])("toPlainText of %i at scale %i is %s", (units, scale, text) => {
    expect(toPlainText(d(units, scale))).toBe(text);
  });

  it("groups digits from the right with no-break spaces", () => {
    expect(groupThousands("1")).toBe("1");
    expect(groupThousands("123")).toBe("123");
    expect(groupThousands("1234")).toBe("1\u00A0234");
    expect(groupThousands("1234567")).toBe("1\u00A0234\u00A0567");
  });

  it.each<[number, number, boolean, string]>([
    [-123456789, 2, false, "\u22121\u00A0234\u00A0567,89"],
    [5, 0, true, "+5"],
    [0, 2, true, "0,00"],
    [0, 2, false, "0,00"],
    [-0, 0, false, "0"],
    [1000, 0, false, "1\u00A0000"],
  ])("formatDecimal of %i at scale %i (sign %s) is %s", (units, scale, sign, text) => {
    expect(formatDecimal(d(units, scale), sign)).toBe(text);
  });
});
