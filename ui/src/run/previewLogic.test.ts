import { describe, expect, it } from "vitest";
import { parseDecimal, toPlainText, type Decimal } from "../primitives/decimal";
import { priceImpact, sortRows, spreadOf } from "./previewLogic";
import type { PreviewCalculation } from "./records";

const dec = (t: string) => parseDecimal(t)!;
const calc = (id: string, kind: string, old_total: string | null, new_total: string | null, change_pct: string | null, estimated = false): PreviewCalculation => ({
  id,
  kind,
  name: id,
  file: "Техкарты.xlsx",
  sheet: "Лист1",
  old_total,
  new_total,
  change_pct,
  used_in: 0,
  changed_components: 1,
  estimated,
});

describe("spreadOf", () => {
  it.each<[string[], string, string, string]>([
    [["1", "2", "3", "10"], "1", "10", "2.5"],
    [["1", "2", "10"], "1", "10", "2"],
    [["-3.25", "12.5"], "-3.25", "12.5", "4.625"],
    [["12345678901234567.89", "12345678901234567.88"], "12345678901234567.88", "12345678901234567.89", "12345678901234567.885"],
  ])("%j", (values, min, max, median) => {
    const s = spreadOf(values.map(dec))!;
    expect([toPlainText(s.min), toPlainText(s.max), toPlainText(s.median)]).toEqual([min, max, median]);
  });
});

describe("sortRows", () => {
  type Row = { name: string; v: string | null; n: number | null };
  const rows: Row[] = [
    { name: "Набор 10", v: "5", n: 3 },
    { name: "набор 2", v: null, n: null },
    { name: "Ёлка", v: "-1.5", n: 10 },
    { name: "Набор 2", v: "x", n: 3 },
    { name: "Елка", v: "5.0", n: 2 },
  ];
  // One key object per column, as the tables hold them: the ranks made for
  // the first sort serve every later one.
  const byValue = { kind: "decimal" as const, key: (r: Row) => r.v };
  const byName = { kind: "text" as const, key: (r: Row) => r.name };
  const byCount = { kind: "count" as const, key: (r: Row) => r.n };
  // Decimals: rows without a value go last in both directions; equal keys
  // (5 and 5.0) keep their order. Texts: case and «ё»/«е» are ignored, digit
  // runs compare by number, and equal names keep their order in both
  // directions too.
  it.each<[string, typeof byValue | typeof byName | typeof byCount, "asc" | "desc", string[]]>([
    ["decimal", byValue, "desc", ["Набор 10", "Елка", "Ёлка", "набор 2", "Набор 2"]],
    ["decimal", byValue, "asc", ["Ёлка", "Набор 10", "Елка", "набор 2", "Набор 2"]],
    ["text", byName, "asc", ["Ёлка", "Елка", "набор 2", "Набор 2", "Набор 10"]],
    ["text", byName, "desc", ["Набор 10", "набор 2", "Набор 2", "Ёлка", "Елка"]],
    ["count", byCount, "desc", ["Ёлка", "Набор 10", "Набор 2", "Елка", "набор 2"]],
    ["count", byCount, "asc", ["Елка", "Набор 10", "Набор 2", "Ёлка", "набор 2"]],
    // The same key again, after the other direction.
    ["decimal", byValue, "desc", ["Набор 10", "Елка", "Ёлка", "набор 2", "Набор 2"]],
    ["text", byName, "asc", ["Ёлка", "Елка", "набор 2", "Набор 2", "Набор 10"]],
  ])("%s %s", (_kind, order, dir, names) => {
    expect(sortRows(rows, order as never, dir).map((r) => r.name)).toEqual(names);
  });

  it("orders exact decimals beyond floating point and leaves the input as it was", () => {
    const big = [{ v: "12345678901234567.89" }, { v: "12345678901234567.9" }, { v: "12345678901234567.88" }, { v: "-0.001" }];
    const before = big.map((r) => r.v);
    const order = { kind: "decimal" as const, key: (r: { v: string }) => r.v };
    expect(sortRows(big, order, "asc").map((r) => r.v)).toEqual(["-0.001", "12345678901234567.88", "12345678901234567.89", "12345678901234567.9"]);
    expect(big.map((r) => r.v)).toEqual(before);
  });
});

describe("priceImpact", () => {
  it("speaks of the technological cards, dearer and cheaper, with the estimated ones", () => {
    const rows = [
      ...[1, 2, 3].map((i) => calc(`d${i}`, "techcard", "100", "110", "10")),
      calc("c1", "techcard", "100", "90", "-10", true),
      ...[1, 2, 3, 4, 5, 6].map((i) => calc(`s${i}`, "techcard", "100", "100", "0")),
      calc("set", "set", "1", "1000", "99900"),
    ];
    const r = priceImpact(rows)!;
    expect(r.kind).toBe("techcard");
    expect(r.sentence).toBe("Подорожают 3\u00a0техкарты, подешевеет 1\u00a0техкарта из 10. 1\u00a0итог оценочный — Excel уточнит их при открытии файла.");
    expect(toPlainText(r.percent!.median)).toBe("0.0");
    expect(toPlainText(r.money!.max)).toBe("10");
  });
  // Short plain values are summed up in plain numbers, longer ones exactly:
  // the figures are the exact ones either way, each in its own scale.
  it.each<[string, Array<[string | null, string | null, string | null]>, [string, string, string] | null, [string, string, string] | null]>([
    ["percentages 1, 2, 3 and 10", [[null, null, "1"], [null, null, "2"], [null, null, "3"], [null, null, "10"]], ["1", "10", "2.5"], null],
    ["percentages 1, 2 and 10", [[null, null, "1"], [null, null, "2"], [null, null, "10"]], ["1", "10", "2"], null],
    ["totals of different scales", [["100.5", "100.25", "-0.25"], ["10", "12.125", "21.25"]], ["-0.25", "21.25", "10.500"], ["-0.25", "2.125", "0.9375"]],
    ["a total beyond a double", [["12345678901234567.89", "12345678901234568.00", "0.000000000000001"], ["1", "2", "100"]], ["0.000000000000001", "100", "50.0000000000000005"], ["0.11", "1", "0.555"]],
    ["a percentage beyond a double", [[null, null, "-0.1234567890123456789"], [null, null, "3"]], ["-0.1234567890123456789", "3", "1.43827160549382716055"], null],
  ])("with %s gives the exact smallest, largest and median", (_name, values, percent, money) => {
    const rows = values.map(([o, n, p], i) => calc(`r${i}`, "techcard", o, n, p));
    const r = priceImpact(rows)!;
    const spread = (x: { min: Decimal; max: Decimal; median: Decimal } | null) => (x ? [x.min, x.max, x.median].map(toPlainText) : null);
    expect(spread(r.percent)).toEqual(percent);
    expect(spread(r.money)).toEqual(money);
  });

  it("falls back to the sets, and says nothing changes when nothing does", () => {
    const r = priceImpact([calc("a", "set", "5", "5", null), calc("b", "set", null, "7", null)])!;
    expect(r.kind).toBe("set");
    expect(r.percent).toBeNull();
    expect(r.sentence).toBe("Итоги не изменятся.");
    expect(priceImpact([calc("a", "set", null, null, null)])).toBeNull();
    expect(priceImpact([])).toBeNull();
  });
});
