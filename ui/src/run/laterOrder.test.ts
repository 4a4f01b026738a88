// The calculations of a long preview are read and put in the table's first
// order in slices that give the page back between them; the order made
// ahead is the one the table would make itself.
import { afterEach, describe, expect, it, vi } from "vitest";
import { parseDecimal, rescale } from "../primitives/decimal";
import { SortedRows, sortOrder, sortRows, type SortKey } from "./previewLogic";
import { PreviewModel } from "./previewModel";
import { CALC_SORT } from "./previewViews";
import { readAnalysisResultInSlices, type PreviewCalculation } from "./records";
import { LaterList, WORK_DROPPED, type Slicer } from "./slicing";

type Row = { v: string | number | null; name: string };

/** The order a sort by decimal keys must give, worked out the plain way. */
function expectedOrder(rows: Row[], dir: "asc" | "desc"): string[] {
  const keyed = rows.map((r, i) => ({ r, i, d: parseDecimal(r.v) }));
  const scale = keyed.reduce((m, k) => (k.d && k.d.scale > m ? k.d.scale : m), 0);
  const units = (k: (typeof keyed)[number]) => rescale(k.d!, scale).units;
  keyed.sort((a, b) => {
    if (!a.d || !b.d) return !a.d && !b.d ? a.i - b.i : !a.d ? 1 : -1;
    const x = units(a);
    const y = units(b);
    const c = x < y ? -1 : x > y ? 1 : 0;
    return (dir === "asc" ? c : -c) || a.i - b.i;
  });
  return keyed.map((k) => k.r.name);
}

const rowsOf = (values: Row["v"][]): Row[] => values.map((v, i) => ({ v, name: `r${i}` }));

describe("sorting by a decimal column", () => {
  // Short plain decimals are compared as doubles at their common scale;
  // anything else (a long value, one that does not fit a double at that
  // scale, another written form, a number) sends the whole column to the
  // exact comparison. Either way the order is the exact one.
  it.each<[string, Row["v"][]]>([
    ["mixed scales and signs", ["1.5", "1.45", "-0.01", "0", "-0", "10", "9.999", "1.50", "-12.3"]],
    ["missing and unparsable keys last", ["5", null, "нет", "7", "", "-1", null]],
    ["a value of 17 digits", ["12345678901234567.88", "12345678901234567.89", "1", "12345678901234567.9"]],
    ["values that do not fit a double at the common scale", ["123456789012345", "123456789012344.999", "0.001", "123456789012345.001"]],
    ["other written forms", ["1,5", "+2", "1 000.5", "3.", "−4", "2"]],
    ["numbers among texts", [3, "2.5", 2.75, "-1", null]],
  ])("%s", (_, values) => {
    const rows = rowsOf(values);
    const by: SortKey<Row> = { kind: "decimal", key: (r) => r.v };
    for (const dir of ["asc", "desc"] as const) {
      expect(sortRows(rows, by, dir).map((r) => r.name)).toEqual(expectedOrder(rows, dir));
    }
  });

  it("keeps equal keys in their order in both directions, whatever their scale", () => {
    const rows = rowsOf(["2", "2.0", "1", "2.00", "1.0"]);
    const by: SortKey<Row> = { kind: "decimal", key: (r) => r.v };
    expect(sortRows(rows, by, "desc").map((r) => r.name)).toEqual(["r0", "r1", "r3", "r2", "r4"]);
    expect(sortRows(rows, by, "asc").map((r) => r.name)).toEqual(["r2", "r4", "r0", "r1", "r3"]);
  });
});

/** A slicer that is always due and counts its pauses, with what ran between them. */
function countingSlicer(work: { n: number }) {
  const slices: number[] = [];
  const slicer: Slicer = {
    due: () => true,
    pause: async () => {
      slices.push(work.n);
      work.n = 0;
    },
  };
  return { slicer, slices };
}

describe("ranking ahead in slices", () => {
  const big = Array.from({ length: 5000 }, (_, i) => ({ v: `${(i * 7919) % 1000}.${i % 10}`, name: `r${i}` }));

  it.each<["decimal" | "text" | "count", (r: Row) => string | number | null]>([
    ["decimal", (r) => r.v],
    ["text", (r) => r.name],
    ["count", (r) => Number(String(r.v).split(".")[0])],
  ])("by a %s key reads at most 512 keys between two pauses, and the sort then reads none", async (kind, read) => {
    const rows = big.map((r) => ({ ...r }));
    const work = { n: 0 };
    const by: SortKey<Row> = {
      kind,
      key: (r) => {
        work.n += 1;
        return read(r);
      },
    };
    const { slicer, slices } = countingSlicer(work);
    const list = new SortedRows(rows);
    await list.rankInSlices(by, slicer);
    expect(slices.length).toBeGreaterThanOrEqual(9);
    expect(Math.max(...slices, work.n)).toBeLessThanOrEqual(512);
    const before = work.n;
    const ahead = list.order(by, "desc");
    expect(work.n).toBe(before);
    // The same order as one made at once from a fresh list.
    const fresh = rows.map((r) => ({ ...r }));
    expect(ahead.map((i) => rows[i].name)).toEqual(sortOrder(fresh, { kind, key: read }, "desc").map((i) => fresh[i].name));
  });

  it("keeps nothing when a pause drops the work, and ranks afresh when asked again", async () => {
    const rows = big.map((r) => ({ ...r }));
    let reads = 0;
    const by: SortKey<Row> = {
      kind: "decimal",
      key: (r) => {
        reads += 1;
        return r.v;
      },
    };
    const dropping: Slicer = { due: () => true, pause: () => Promise.reject(WORK_DROPPED) };
    const list = new SortedRows(rows);
    await expect(list.rankInSlices(by, dropping)).rejects.toBe(WORK_DROPPED);
    reads = 0;
    const order = list.order(by, "asc");
    expect(reads).toBe(rows.length);
    expect(order.map((i) => rows[i].name)).toEqual(expectedOrder(rows, "asc"));
  });
});

function calculation(i: number): Record<string, unknown> {
  return {
    id: `c-${i}`,
    kind: i % 4 === 0 ? "set" : "techcard",
    name: `Услуга ${i}`,
    file: "Техкарты.xlsx",
    sheet: "Лист",
    old_total: "100.00",
    new_total: `${100 + (i % 37)}.00`,
    change_pct: `${(i * 7) % 300}.${i % 10}`,
    used_in: 0,
    changed_components: 1,
    estimated: false,
  };
}

const keeps = () => true;

/** A slicer that never pauses. */
const AT_ONCE: Slicer = { due: () => false, pause: async () => undefined };

/** The preview model of a long answer with these calculations, as the controller builds it. */
async function longModel(calculations: unknown[], Model: typeof PreviewModel = PreviewModel): Promise<PreviewModel> {
  const long = await readAnalysisResultInSlices({ preview: { materials: [], calculations } }, AT_ONCE);
  return Model.ofLong(long!, [], AT_ONCE);
}

describe("a later list with a step before its rows are handed out", () => {
  it("hands out its rows and tells its screens only once the step has run over all of them", async () => {
    const list = new LaterList(Array.from({ length: 300 }, (_, i) => i), (x) => x as number, keeps);
    let told = 0;
    list.subscribe(() => {
      told += 1;
    });
    let release!: () => void;
    let seen: readonly number[] = [];
    const reading = list.readRest(undefined, (rows) => {
      seen = rows;
      return new Promise<void>((resolve) => (release = resolve));
    });
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    expect(seen).toHaveLength(300);
    expect(list.rows()).toBeNull();
    expect(told).toBe(0);
    release();
    await reading;
    expect(list.rows()).toBe(seen);
    expect(told).toBe(1);
  });

  it.each<[string, (x: unknown) => number, () => Promise<void>]>([
    ["the step", (x) => x as number, () => Promise.reject(new Error("порядок не вычислен"))],
    [
      "a row's reader",
      (x) => {
        if (x === 200) throw new Error("порядок не вычислен");
        return x as number;
      },
      () => Promise.resolve(),
    ],
  ])("a failure in %s is kept and told, the rows never handed out, and the next reading tries again", async (_name, item, step) => {
    const list = new LaterList(Array.from({ length: 300 }, (_, i) => i), item, keeps);
    let told = 0;
    list.subscribe(() => {
      told += 1;
    });
    await expect(list.readRest(undefined, step)).resolves.toBeUndefined();
    expect(list.rows()).toBeNull();
    expect(list.error()?.message).toBe("порядок не вычислен");
    expect(told).toBe(1);
    await list.readRest(undefined, () => Promise.resolve());
    expect(list.error() === null).toBe(list.rows() !== null);
  });

  it("stopped in the step while nobody waits, runs the step again from its start when asked again, and reads the rows once", async () => {
    let reads = 0;
    let handed = 0;
    const list = new LaterList(
      Array.from({ length: 200 }, (_, i) => i),
      (x) => {
        reads += 1;
        return x as number;
      },
      keeps,
      () => {
        handed += 1;
      },
    );
    const off = list.subscribe(() => undefined);
    let steps = 0;
    const step = async (_rows: readonly number[], slicer: Slicer) => {
      steps += 1;
      if (steps === 1) off();
      await slicer.pause();
    };
    await list.readRest(0, step);
    expect(list.rows()).toBeNull();
    list.subscribe(() => undefined);
    await list.readRest(0, step);
    expect(steps).toBe(2);
    expect(reads).toBe(200);
    expect(handed).toBe(1);
    expect(list.rows()).toHaveLength(200);
  });

  it("of 10,000 calculations, orders them ahead in slices, no slice reading more than 512 rows' keys", async () => {
    const rows = Array.from({ length: 10000 }, (_, i) => calculation(i)) as unknown as PreviewCalculation[];
    let reads = 0;
    const counted = rows.map((c) => {
      const o = { ...c };
      Object.defineProperty(o, "change_pct", {
        get: () => {
          reads += 1;
          return c.change_pct;
        },
      });
      return o;
    });
    const work = {
      get n() {
        return reads;
      },
      set n(v: number) {
        reads = v;
      },
    };
    const { slicer, slices } = countingSlicer(work);
    await (await longModel([])).calculations.orderAhead(counted, slicer);
    expect(slices.length).toBeGreaterThanOrEqual(20);
    expect(Math.max(...slices, reads)).toBeLessThanOrEqual(512);
  });

  describe("with the page's text measured", () => {
    afterEach(() => {
      vi.unstubAllGlobals();
      vi.resetModules();
    });

    it("measures the first page's texts in slices, a font set once per field and slice, and pauses before the table may draw", async () => {
      // What the canvas is asked since the last pause.
      const work = { measures: 0, fonts: 0 };
      const slices: { measures: number; fonts: number }[] = [];
      class FakeCanvas {
        getContext() {
          return {
            set font(_f: string) {
              work.fonts += 1;
            },
            measureText: (text: string) => {
              work.measures += 1;
              return { width: text.length * 7 };
            },
          };
        }
      }
      vi.stubGlobal("OffscreenCanvas", FakeCanvas);
      vi.resetModules();
      // Modules of their own, whose canvas is the one stubbed here.
      const fresh = await import("./previewModel");
      const model = await longModel([], fresh.PreviewModel);
      const rows = Array.from({ length: 3000 }, (_, i) => calculation(i)) as unknown as PreviewCalculation[];
      const slicer: Slicer = {
        due: () => true,
        pause: async () => {
          slices.push({ ...work });
          work.measures = 0;
          work.fonts = 0;
        },
      };
      await model.calculations.orderAhead(rows, slicer);
      const measured = slices.filter((s) => s.measures > 0);
      // Nine fields of each of the first 60 rows.
      expect(measured.reduce((n, s) => n + s.measures, 0)).toBe(60 * 9);
      expect(measured.length).toBeGreaterThanOrEqual(4);
      for (const s of measured) {
        expect(s.measures).toBeLessThanOrEqual(15 * 9);
        expect(s.fonts).toBeLessThanOrEqual(9);
      }
      // Nothing measured after the last pause: the first draw starts a task of its own.
      expect(work).toEqual({ measures: 0, fonts: 0 });
    });
  });
});

describe("the calculations of a long preview, in its model", () => {
  const raw = Array.from({ length: 3000 }, (_, i) => calculation(i));

  it("are handed out listed, in their first order, and then every sort column is ranked ahead while a screen waits", async () => {
    const model = await longModel(raw);
    const calcs = model.calculations;
    expect(calcs.count).toBe(3000);
    expect(calcs.rows()).toBeNull();
    const off = calcs.subscribe(() => undefined);
    await calcs.read(5);
    const list = calcs.rows()!;
    expect(list.rows.slice(0, 750).every((c) => c.kind === "set")).toBe(true);
    expect(list.rows[750].kind).toBe("techcard");
    for (const [id, by] of Object.entries(CALC_SORT)) expect([id, list.ranked(by)]).toEqual([id, true]);
    // The orders are those a sort worked out at once gives.
    expect(list.order(CALC_SORT.name, "asc")).toEqual(sortOrder(list.rows, CALC_SORT.name, "asc"));
    off();
  });

  it("stop ranking once no screen listens, and take it up again at the next reading", async () => {
    const model = await longModel(raw);
    const calcs = model.calculations;
    const off = calcs.subscribe(() => {
      if (calcs.rows() !== null) off();
    });
    await calcs.read(0);
    const list = calcs.rows()!;
    const ranked = () => Object.values(CALC_SORT).filter((by) => list.ranked(by)).length;
    expect(ranked()).toBe(1);
    calcs.subscribe(() => undefined);
    await calcs.read(0);
    expect(ranked()).toBe(Object.keys(CALC_SORT).length);
  });
});
