import { describe, expect, it } from "vitest";
import {
  baseName,
  countWithNoun,
  extensionOf,
  formatAmount,
  formatCount,
  formatDate,
  formatDateTime,
  formatDuration,
  formatFileSize,
  formatMoney,
  formatPercentChange,
  formatQuantity,
  formatShare,
  formatThreshold,
  multiplyToPlain,
  nounForms,
  pluralRu,
  stemName,
  toPlainDecimal,
  withinPercent,
} from "./format";

// Written with ordinary spaces for legibility; every space in a shown number
// or before a unit is a no-break space.
const nb = (s: string) => s.replace(/ /g, "\u00A0").replace(/-/g, "\u2212");

describe("display formats", () => {
  it.each<[string, (v: unknown, p?: string) => string, unknown, string]>([
    ["money", formatMoney, 1234.5, "1 234,50 ₽"],
    ["money", formatMoney, "−0,004", "0,00 ₽"],
    ["money", formatMoney, "0.005", "0,01 ₽"],
    ["money", formatMoney, "-0.005", "-0,01 ₽"],
    ["money", formatMoney, 0.005, "0,01 ₽"],
    ["money", formatMoney, "12345678901234567.895", "12 345 678 901 234 567,90 ₽"],
    ["money", formatMoney, "руб", "—"],
    ["amount", formatAmount, 12, "12,00"],
    ["amount", formatAmount, "12.3400", "12,34"],
    ["amount", formatAmount, "12.3456", "12,3456"],
    ["amount", formatAmount, "-1.5", "-1,50"],
    ["percent", formatPercentChange, 5, "+5,00 %"],
    ["percent", formatPercentChange, -3.456, "-3,46 %"],
    ["percent", formatPercentChange, 0, "0,00 %"],
    ["percent", formatPercentChange, 0.004, "0,00 %"],
    ["percent", formatPercentChange, null, "—"],
    ["quantity", formatQuantity, "2.500", "2,5"],
    ["quantity", formatQuantity, 1000, "1 000"],
    ["quantity", formatQuantity, 1e-7, "0,0000001"],
  ])("%s of %j", (_name, format, input, expected) => {
    expect(format(input)).toBe(nb(expected));
  });

  it("uses the caller's placeholder for a missing value", () => {
    expect(formatMoney(null, "")).toBe("");
    expect(formatAmount(undefined, "н/д")).toBe("н/д");
  });

  it.each<[unknown, string]>([
    [5, "5,0"],
    ["7.50", "7,5"],
    ["2.25", "2,25"],
    ["abc", ""],
    [null, ""],
  ])("threshold of %j is %j", (input, expected) => {
    expect(formatThreshold(input)).toBe(expected);
  });
});

describe("input conversions", () => {
  it.each<[string, string | null]>([
    ["  2,50 ", "2.5"],
    ["1 000", "1000"],
    ["+7", "7"],
    ["5.", "5"],
    [".", null],
    ["", null],
    ["−3,10", "-3.1"],
  ])("toPlainDecimal(%j) is %j", (input, expected) => {
    expect(toPlainDecimal(input)).toBe(expected);
  });

  it("multiplies exactly", () => {
    expect(multiplyToPlain(12, "0,5")).toBe("6");
    expect(multiplyToPlain("9007199254740993", "10")).toBe("90071992547409930");
    expect(multiplyToPlain("x", 2)).toBeNull();
  });

  it.each<[unknown, unknown, unknown, boolean]>([
    [98, 100, 2, true],
    [102, 100, 2, true],
    ["97.99", 100, 2, false],
    [0, 0, 0, true],
    [0.0001, 0, 50, false],
    ["100.5", 100, "0.5", true],
    ["100.51", 100, "0.5", false],
    [98, 100, "много", false],
  ])("withinPercent(%j, %j, %j) is %s", (a, b, p, expected) => {
    expect(withinPercent(a, b, p)).toBe(expected);
  });
});

describe("counts and plurals", () => {
  it.each<[number, string]>([
    [1, "лист"],
    [21, "лист"],
    [101, "лист"],
    [2, "листа"],
    [4, "листа"],
    [22, "листа"],
    [24, "листа"],
    [0, "листов"],
    [5, "листов"],
    [11, "листов"],
    [12, "листов"],
    [14, "листов"],
    [20, "листов"],
    [25, "листов"],
    [111, "листов"],
    [114, "листов"],
    [-1, "лист"],
  ])("pluralRu(%i)", (n, form) => {
    expect(pluralRu(n, nounForms.sheet)).toBe(form);
  });

  it("cuts a fractional count before choosing the form", () => {
    expect(countWithNoun(2.7, nounForms.sheet)).toBe("2\u00A0листа");
    expect(countWithNoun(3, nounForms.sheet)).toBe("3\u00A0листа");
    expect(countWithNoun(1234, nounForms.material)).toBe("1\u00A0234\u00A0материала");
    expect(countWithNoun(5, nounForms.time)).toBe("5\u00A0раз");
  });

  it.each<[unknown, string]>([
    [1234, "1 234"],
    [-1234.9, "-1 234"],
    [-0.4, "0"],
    [Number.NaN, "—"],
    ["12", "—"],
  ])("formatCount(%j)", (n, expected) => {
    expect(formatCount(n)).toBe(nb(expected));
  });
});

describe("file sizes", () => {
  it.each<[unknown, string]>([
    [0, "0 Б"],
    [1023, "1023 Б"],
    [1024, "1,0 КБ"],
    [1536, "1,5 КБ"],
    [10_240, "10 КБ"],
    [10_239, "10,0 КБ"],
    [5 * 1024 * 1024, "5,0 МБ"],
    [3 * 1024 ** 3, "3,0 ГБ"],
    [2048 * 1024 ** 3, "2048 ГБ"],
    [null, "—"],
    [-1, "—"],
    [Number.POSITIVE_INFINITY, "—"],
  ])("formatFileSize(%j)", (bytes, expected) => {
    expect(formatFileSize(bytes)).toBe(expected.replace(/ /g, "\u00A0"));
  });
});

describe("dates and times (Europe/Moscow)", () => {
  it.each<[string, string]>([
    ["2024-03-05T21:07:00Z", "06.03.2024, 00:07"],
    ["2024-12-31T20:59:59.999Z", "31.12.2024, 23:59"],
    ["2024-01-02T03:04:05+03:00", "02.01.2024, 03:04"],
    ["вчера", "вчера"],
    ["2024-13-45T00:00:00Z", "2024-13-45T00:00:00Z"],
    ["1", "1"],
  ])("formatDateTime(%j)", (iso, expected) => {
    expect(formatDateTime(iso)).toBe(expected);
  });

  it("formats a local date", () => {
    expect(formatDate(new Date("2024-03-05T21:07:00Z"))).toBe("06.03.2024");
    expect(formatDate("2024-03-05T12:00:00Z")).toBe("05.03.2024");
  });

  it.each<[number, string]>([
    [75.9, "1:15"],
    [3600, "60:00"],
    [0, "0:00"],
    [-5, "0:00"],
    [9, "0:09"],
  ])("formatDuration(%d)", (s, expected) => {
    expect(formatDuration(s)).toBe(expected);
  });

  it.each<[number, string]>([
    [0.856, "86 %"],
    [1.7, "100 %"],
    [-0.2, "0 %"],
    [Number.NaN, "—"],
  ])("formatShare(%d)", (f, expected) => {
    expect(formatShare(f)).toBe(expected.replace(/ /g, "\u00A0"));
  });
});

describe("paths", () => {
  it.each<[string, string, string, string]>([
    ["/home/user/Цены.XLSX", "Цены.XLSX", "Цены", "xlsx"],
    ["C:\\data\\отчёт.v2.xlsx", "отчёт.v2.xlsx", "отчёт.v2", "xlsx"],
    ["/tmp/folder/", "folder", "folder", ""],
    [".hidden", ".hidden", ".hidden", ""],
    ["README", "README", "README", ""],
    ["/", "/", "/", ""],
  ])("%s", (path, base, stem, ext) => {
    expect(baseName(path)).toBe(base);
    expect(stemName(path)).toBe(stem);
    expect(extensionOf(path)).toBe(ext);
  });
});
