import { describe, expect, it } from "vitest";
import { parseDecimal, toPlainText } from "../primitives/decimal";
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
  const rows = [
    { name: "Набор 10", v: "5" },
    { name: "набор 2", v: null },
    { name: "Ёлка", v: "-1.5" },
    { name: "Набор 2", v: "x" },
    { name: "Елка", v: "5.0" },
  ];
  it("puts rows without a value last in both directions and keeps equal keys in order", () => {
    const order = { kind: "decimal" as const, key: (r: (typeof rows)[number]) => r.v };
    expect(sortRows(rows, order, "desc").map((r) => r.name)).toEqual(["Набор 10", "Елка", "Ёлка", "набор 2", "Набор 2"]);
    expect(sortRows(rows, order, "asc").map((r) => r.name)).toEqual(["Ёлка", "Набор 10", "Елка", "набор 2", "Набор 2"]);
  });
  it("compares texts ignoring case and accents, digit runs by number", () => {
    const order = { kind: "text" as const, key: (r: (typeof rows)[number]) => r.name };
    expect(sortRows(rows, order, "asc").map((r) => r.name)).toEqual(["Ёлка", "Елка", "набор 2", "Набор 2", "Набор 10"]);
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
  it("falls back to the sets, and says nothing changes when nothing does", () => {
    const r = priceImpact([calc("a", "set", "5", "5", null), calc("b", "set", null, "7", null)])!;
    expect(r.kind).toBe("set");
    expect(r.percent).toBeNull();
    expect(r.sentence).toBe("Итоги не изменятся.");
    expect(priceImpact([calc("a", "set", null, null, null)])).toBeNull();
    expect(priceImpact([])).toBeNull();
  });
});
