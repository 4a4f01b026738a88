import { act, render } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { AppProvider } from "../app/AppProvider";
import { useApp, type AppContextValue } from "../shared/appContext";
import { diagnostics } from "../bridge";
import {
  BIG_PRICE,
  PRICES_PATH,
  SETS_PATH,
  TECHCARDS_PATH,
  analysisSettled,
  analysisWithQuestions,
  engineError,
  generationReply,
  pricesInspection,
  setsInspection,
  techcardsInspection,
  techcardsMapped,
} from "../test/engineFixtures";
import { SIGNED_OUT, flush, scriptStartup, type Startup } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";
import { ScriptedEngine } from "../test/scriptedEngine";
import { RunProvider, useRun, type RunContextValue } from "./context";

const fake = setUpPageBridge();
let engine: ScriptedEngine;
beforeEach(() => {
  engine = new ScriptedEngine(fake);
});

const PRICES = { path: PRICES_PATH, name: "Изменение цен март.xlsx" };
const TECHCARDS = { path: TECHCARDS_PATH, name: "Техкарты 2026.xlsx" };
const SETS = { path: SETS_PATH, name: "Наборы.xlsx" };

/** Inspections answer by path with the fixture of that file, numbered per call. */
function scriptInspections() {
  let n = 0;
  engine.on("files.inspect", (p: Record<string, unknown>) => {
    n += 1;
    const path = String(p.path);
    if (p.role === "prices") return pricesInspection(`f-${n}`, path);
    if (p.role === "sets") return setsInspection(`f-${n}`, path);
    return techcardsInspection(`f-${n}`, path);
  });
}

async function renderRun(startup: Startup = {}) {
  scriptStartup(fake, startup);
  const ctx: { run: RunContextValue | null; app: AppContextValue | null } = { run: null, app: null };
  function Probe() {
    ctx.run = useRun();
    ctx.app = useApp();
    return null;
  }
  render(
    <AppProvider>
      <RunProvider>
        <Probe />
      </RunProvider>
    </AppProvider>,
  );
  await flush();
  return {
    run: () => ctx.run as RunContextValue,
    app: () => ctx.app as AppContextValue,
    state: () => (ctx.run as RunContextValue).state,
  };
}

let sessions = 0;
function scriptSessions() {
  sessions = 0;
  engine.on("session.create", () => ({ session_id: `s-${++sessions}` }));
  engine.on("session.close", null);
  engine.on("files.remove", null);
}

/** A run with a session, a ready prices file and a ready techcards file. */
async function readyRun(startup: Startup = {}) {
  scriptSessions();
  scriptInspections();
  const r = await renderRun(startup);
  await act(() => r.run().startRun());
  await act(() => r.run().addFiles("prices", [PRICES]));
  await act(() => r.run().addFiles("techcards", [TECHCARDS]));
  return r;
}

const fileOf = (r: { state: () => RunContextValue["state"] }, name: string) => {
  const f = r.state().files.find((x) => x.name === name);
  if (!f) throw new Error(`no file ${name}`);
  return f;
};

describe("starting a run", () => {
  it("opens the files step at once and adopts the session the engine creates", async () => {
    engine.hold("session.create");
    const r = await renderRun({ settings: { threshold_pct: 7.5 } });
    expect(r.state().step).toBe("home");
    let started!: Promise<void>;
    act(() => {
      started = r.run().startRun();
    });
    expect(r.state()).toMatchObject({ step: "files", session_id: null, run_id: 1, threshold_pct: 7.5 });
    expect(engine.callsOf("session.create")).toEqual([{ method: "session.create", params: { threshold_pct: 7.5 }, request_id: null }]);
    await act(async () => {
      engine.take("session.create").resolve({ session_id: "s-1" });
      await started;
    });
    expect(r.state()).toMatchObject({ step: "files", session_id: "s-1", step_error: null });
    expect(diagnostics.entries.some((e) => e.kind === "action" && e.name === "run:start")).toBe(true);
  });

  it("keeps a failed start in the state and does not retry it", async () => {
    engine.fail("session.create", engineError("ENGINE_UNAVAILABLE", "Модуль обработки недоступен."));
    const r = await renderRun();
    await act(() => r.run().startRun());
    expect(r.state()).toMatchObject({ step: "files", session_id: null, step_error: { code: "ENGINE_UNAVAILABLE" } });
    await flush();
    expect(engine.callsOf("session.create")).toHaveLength(1);
    expect(diagnostics.entries.at(-1)).toMatchObject({ kind: "error", name: "run", code: "ENGINE_UNAVAILABLE" });
  });

  it("a new run closes the old session without waiting and starts with the saved threshold", async () => {
    const r = await readyRun();
    act(() => r.run().setThreshold(2.5));
    engine.hold("session.close");
    await act(() => r.run().newRun());
    expect(engine.callsOf("session.close")[0].params).toEqual({ session_id: "s-1" });
    expect(r.state()).toMatchObject({ session_id: "s-2", files: [], threshold_pct: 5, run_id: 2 });
    engine.take("session.close").reject(engineError("SESSION_NOT_FOUND"));
    await flush();
    expect(r.state().session_lost).toBe(false);
  });
});

describe("the inspection queue", () => {
  it("reads files strictly one at a time across addFiles calls and rebuilds", async () => {
    scriptSessions();
    engine.hold("files.inspect");
    const r = await renderRun();
    await act(() => r.run().startRun());
    const techPaths = ["/t/Техкарты 1.xlsx", "/t/Техкарты 2.xlsx", "/t/Техкарты 3.xlsx"];
    let first!: Promise<void>;
    act(() => {
      first = r.run().addFiles("techcards", techPaths.map((path) => ({ path, name: path.slice(3) })));
    });
    await flush();
    expect(engine.heldCount("files.inspect")).toBe(1);
    expect(r.state().files.map((f) => f.progress)).toEqual(["Читаем файл", "Ожидает очереди", "Ожидает очереди"]);
    act(() => {
      void r.run().addFiles("prices", [PRICES]);
    });
    const order: string[] = [];
    for (let i = 0; i < 4; i++) {
      await flush();
      expect(engine.heldCount("files.inspect")).toBe(1);
      const call = engine.take("files.inspect");
      order.push(String(call.params.path));
      if (i === 1) call.reject(engineError("FILE_UNREADABLE", "Файл повреждён."));
      else call.resolve(call.params.role === "prices" ? pricesInspection(`f-${i}`, String(call.params.path)) : techcardsInspection(`f-${i}`, String(call.params.path)));
    }
    await act(() => first);
    expect(order).toEqual([...techPaths, PRICES_PATH]);
    expect(r.state().files.map((f) => f.status)).toEqual(["ready", "error", "ready", "ready"]);
    expect(r.state().files[1].error?.message).toBe("Файл повреждён.");

    // The rebuild's readings queue behind an inspection still running.
    act(() => {
      void r.run().addFiles("sets", [SETS]);
    });
    await flush();
    expect(engine.heldCount("files.inspect")).toBe(1);
    act(() => fake.emit("engine://status", { state: "restarting", engine_version: null, message: "Модуль обработки перезапускается…" }));
    let rebuilt!: Promise<unknown>;
    act(() => {
      rebuilt = r.run().rebuildSession();
    });
    await flush();
    expect(engine.heldCount("files.inspect")).toBe(1);
    engine.take("files.inspect").resolve(setsInspection("f-sets", SETS_PATH));
    for (let i = 0; i < 4; i++) {
      await flush();
      expect(engine.heldCount("files.inspect")).toBe(1);
      const call = engine.take("files.inspect");
      expect(call.params.session_id).toBe("s-2");
      call.resolve(techcardsInspection(`g-${i}`, String(call.params.path)));
    }
    await act(() => rebuilt);
    expect(r.state().files).toHaveLength(4);
    expect(r.state().files.every((f) => f.status === "ready")).toBe(true);
  });

  it("a file removed while it is read is removed in the engine and leaves no trace", async () => {
    scriptSessions();
    engine.hold("files.inspect");
    const r = await renderRun();
    await act(() => r.run().startRun());
    let adding!: Promise<void>;
    act(() => {
      adding = r.run().addFiles("techcards", [TECHCARDS]);
    });
    await flush();
    const call = engine.take("files.inspect");
    const localId = r.state().files[0].local_id;
    await act(() => r.run().removeFile(localId));
    expect(engine.callsOf("files.remove")).toHaveLength(0);
    const before = r.state();
    await act(async () => {
      call.resolve(techcardsInspection("f-late", TECHCARDS_PATH));
      await adding;
    });
    expect(engine.callsOf("files.remove").map((c) => c.params)).toEqual([{ session_id: "s-1", file_id: "f-late" }]);
    expect(r.state()).toBe(before);
    expect(r.state().files).toEqual([]);
    // Its request id no longer routes progress anywhere.
    act(() => fake.emit("engine://progress", { id: call.request_id, stage: null, message: "Лист 1", current: 1, total: 2 }));
    expect(r.state()).toBe(before);
  });

  it("sends the inspection with its request id and routes the engine's progress to the file", async () => {
    scriptSessions();
    engine.hold("files.inspect");
    const r = await renderRun();
    await act(() => r.run().startRun());
    act(() => {
      void r.run().addFiles("techcards", [{ ...TECHCARDS, vision: true }]);
    });
    await flush();
    const call = engine.take("files.inspect");
    expect(call.params).toEqual({ session_id: "s-1", path: TECHCARDS_PATH, role: "techcards", allow_vision: true });
    expect(call.request_id).toMatch(/^[0-9a-f-]{36}$/);
    act(() => fake.emit("engine://progress", { id: call.request_id, stage: "read", message: "Лист «Косметология»", current: 2, total: 3 }));
    expect(r.state().files[0].progress).toBe("Лист «Косметология»");
    act(() => fake.emit("engine://progress", { id: call.request_id, stage: "read", message: null, current: null, total: null }));
    expect(r.state().files[0].progress).toBeNull();
    await act(async () => call.resolve(techcardsInspection("f-1")));
    expect(r.state().files[0]).toMatchObject({ status: "ready", progress: null, inspection: { file_id: "f-1", sheet: "Стоматология" } });
  });
});

describe("adding and removing files", () => {
  it("paths that differ only in letter case are two files: each is read and kept", async () => {
    const r = await readyRun();
    const upper = TECHCARDS_PATH.toUpperCase();
    const lower = TECHCARDS_PATH.toLowerCase();
    expect(new Set([TECHCARDS_PATH, upper, lower]).size).toBe(3);
    await act(() =>
      r.run().addFiles("techcards", [
        { path: upper, name: "ТЕХКАРТЫ 2026.XLSX" },
        { path: lower, name: "техкарты 2026.xlsx" },
        { path: lower, name: "техкарты 2026.xlsx" },
      ]),
    );
    const techcards = r.state().files.filter((f) => f.role === "techcards");
    expect(techcards.map((f) => f.path)).toEqual([TECHCARDS_PATH, upper, lower]);
    expect(techcards.every((f) => f.status === "ready")).toBe(true);
    expect(engine.callsOf("files.inspect").map((c) => c.params.path).slice(-2)).toEqual([upper, lower]);
  });

  it("a second prices file replaces the first, in the engine too; the same file again is read again", async () => {
    const r = await readyRun();
    const old = fileOf(r, "Изменение цен март.xlsx");
    await act(() => r.run().addFiles("prices", [{ path: "/p/Цены апрель.xlsx", name: "Цены апрель.xlsx" }, PRICES]));
    expect(engine.callsOf("files.remove").map((c) => c.params)).toEqual([{ session_id: "s-1", file_id: old.inspection?.file_id }]);
    expect(r.state().files.map((f) => f.name)).toEqual(["Техкарты 2026.xlsx", "Цены апрель.xlsx"]);
    await act(() => r.run().addFiles("prices", [{ path: "/p/Цены апрель.xlsx", name: "Цены апрель.xlsx" }]));
    expect(engine.callsOf("files.inspect").map((c) => c.params.path).slice(-2)).toEqual(["/p/Цены апрель.xlsx", "/p/Цены апрель.xlsx"]);
    expect(r.state().files.filter((f) => f.role === "prices")).toHaveLength(1);
  });

  it("skips a techcards path already in the run, and a failed file comes back at the end", async () => {
    const r = await readyRun();
    const inspections = engine.callsOf("files.inspect").length;
    await act(() => r.run().addFiles("techcards", [TECHCARDS]));
    expect(engine.callsOf("files.inspect")).toHaveLength(inspections);
    expect(r.state().files.filter((f) => f.role === "techcards")).toHaveLength(1);
    expect(diagnostics.entries.at(-1)).toMatchObject({ kind: "action", name: "files:add:techcards" });

    engine.fail("files.inspect", engineError("FILE_UNREADABLE", "Не удалось прочитать файл."));
    await act(() => r.run().addFiles("sets", [SETS]));
    const failed = fileOf(r, "Наборы.xlsx");
    expect(failed.status).toBe("error");
    scriptInspections();
    await act(() => r.run().retryFile(failed.local_id));
    const back = r.state().files.at(-1);
    expect(back).toMatchObject({ name: "Наборы.xlsx", status: "ready" });
    expect(back?.local_id).not.toBe(failed.local_id);
    expect(r.state().files.map((f) => f.role)).toEqual(["prices", "techcards", "sets"]);
  });
});

describe("structure changes and copies", () => {
  it("lays a column change over the current roles and keeps the engine's answer as the override", async () => {
    const r = await readyRun();
    const tech = fileOf(r, "Техкарты 2026.xlsx");
    engine.on("files.set_mapping", () => techcardsMapped("f-2"));
    await act(() => r.run().setMapping(tech.local_id, { columns: { price: 6, qty: null } }));
    expect(engine.callsOf("files.set_mapping")[0].params).toEqual({
      session_id: "s-1",
      file_id: "f-2",
      sheet: "Стоматология",
      header_row: 2,
      columns: { parent: 0, name: 1, qty: null, unit: 3, price: 6, sum: 5 },
    });
    expect(fileOf(r, "Техкарты 2026.xlsx")).toMatchObject({
      status: "ready",
      overrides: { sheet: "Стоматология", header_row: 2, columns: { parent: 0, name: 1, qty: 2, unit: 3, sum: 5, price: 6 } },
    });
    await act(() => r.run().setMapping(tech.local_id, { sheet: "Косметология" }));
    expect(engine.callsOf("files.set_mapping")[1].params).toMatchObject({ sheet: "Косметология", header_row: 2, columns: {} });
  });

  it("a failed change keeps the previous reading and shows the error on the file", async () => {
    const r = await readyRun();
    const tech = fileOf(r, "Техкарты 2026.xlsx");
    engine.fail("files.set_mapping", engineError("INVALID_MAPPING", "Колонка G пуста."));
    await act(() => r.run().setMapping(tech.local_id, { header_row: 4 }));
    expect(fileOf(r, "Техкарты 2026.xlsx")).toMatchObject({ status: "ready", inspection: tech.inspection, error: { message: "Колонка G пуста." }, overrides: null });
    expect(engine.callsOf("files.set_mapping")).toHaveLength(1);
  });

  it("saves the normalised copy under the proposed name; a cancelled dialog does nothing", async () => {
    const r = await readyRun();
    const tech = fileOf(r, "Техкарты 2026.xlsx");
    fake.on("pick_save_path", null);
    await act(() => r.run().exportNormalized(tech.local_id));
    expect(fake.callsOf("pick_save_path")[0].args).toEqual({ default_name: "Техкарты 2026_нормализовано.xlsx" });
    expect(engine.callsOf("files.export_normalized")).toHaveLength(0);
    fake.on("pick_save_path", "/home/anna/Копия.xlsx");
    engine.on("files.export_normalized", (p: Record<string, unknown>) => ({ path: p.output_path }));
    await act(() => r.run().exportNormalized(tech.local_id));
    expect(engine.callsOf("files.export_normalized")[0].params).toEqual({ session_id: "s-1", file_id: "f-2", output_path: "/home/anna/Копия.xlsx" });
    expect(fileOf(r, "Техкарты 2026.xlsx").exported_path).toBe("/home/anna/Копия.xlsx");
  });
});

describe("analysis and review", () => {
  it("runs the analysis with its request id, follows its progress and keeps exact decimals", async () => {
    const r = await readyRun({ settings: { use_ai: false } });
    engine.hold("analysis.run");
    act(() => {
      void r.run().runAnalysis();
    });
    const call = engine.take("analysis.run");
    expect(call.params).toEqual({ session_id: "s-1", threshold_pct: 5, use_ai: false });
    expect(r.state()).toMatchObject({ step: "analysis", analysis_request_id: call.request_id });
    const progress = { id: call.request_id, stage: "match", message: "Сопоставляем номенклатуру", current: 3, total: 9 };
    act(() => fake.emit("engine://progress", progress));
    expect(r.state().analysis_progress).toEqual(progress);
    await act(async () => call.resolve(analysisWithQuestions()));
    expect(r.state()).toMatchObject({ step: "review", analysis_request_id: null, review_skipped: false });
    expect(r.state().analysis?.preview.materials[0].new_price).toBe(BIG_PRICE);
  });

  it("a failed analysis stays on its step with the error and is not repeated", async () => {
    const r = await readyRun();
    engine.fail("analysis.run", engineError("ANALYSIS_FAILED", "Не удалось сопоставить файлы."));
    await act(() => r.run().runAnalysis());
    await flush();
    expect(r.state()).toMatchObject({ step: "analysis", step_error: { message: "Не удалось сопоставить файлы." }, analysis_request_id: null });
    expect(engine.callsOf("analysis.run")).toHaveLength(1);
  });

  it("sends the decisions, exactly, and moves on when nothing is left open", async () => {
    const r = await readyRun();
    engine.on("analysis.run", analysisWithQuestions());
    await act(() => r.run().runAnalysis());
    act(() => {
      const run = r.run();
      run.setIssue("iss-1", "recalc");
      run.setMatch("it-1", "c-1");
      run.editUnit("q-lido", { pack_count: "12345678901234567,89", inner_qty: "10", confirmed: true });
      run.editUnit("q-bint", { skip: true });
      run.setConfirm("m:42", "accept");
      run.setConfirm("u:7", "accept");
      run.setConfirm("m:77", "accept");
      run.acknowledgeCycles(true);
    });
    engine.on("review.resolve", analysisSettled());
    await act(() => r.run().submitReview());
    expect(engine.callsOf("review.resolve")[0].params).toEqual({
      session_id: "s-1",
      decisions: [
        { kind: "issue", issue_id: "iss-1", choice: "recalc" },
        { kind: "match", item_id: "it-1", candidate_id: "c-1", remember: true },
        { kind: "unit", question_id: "q-lido", factor: "123456789012345678.9", pack_count: "12345678901234567.89", inner_qty: "10", base_unit: "амп", remember: true },
        { kind: "unit", question_id: "q-bint", skip: true },
        { kind: "confirm", confirm_ids: ["m:42", "u:7", "m:77"], remember: true },
      ],
    });
    expect(r.state()).toMatchObject({ step: "preview", review_busy: false });
  });

  it("goes straight to the preview when there is nothing to send", async () => {
    const r = await readyRun();
    engine.on("analysis.run", { ...analysisSettled(), errors: analysisWithQuestions().errors });
    await act(() => r.run().runAnalysis());
    expect(r.state().step).toBe("review");
    await act(() => r.run().submitReview());
    expect(engine.callsOf("review.resolve")).toHaveLength(0);
    expect(r.state().step).toBe("preview");
  });

  it("confirm-all sends the confirmations it accepted and leaves the AI's to the user", async () => {
    const r = await readyRun();
    engine.on("analysis.run", analysisWithQuestions());
    await act(() => r.run().runAnalysis());
    act(() => r.run().setMatch("it-1", "c-2"));
    const raw = analysisWithQuestions();
    engine.on("review.resolve", { ...raw, confirmations: raw.confirmations.slice(2) });
    await act(() => r.run().confirmAll(false));
    expect(engine.callsOf("review.resolve")[0].params.decisions).toEqual([{ kind: "confirm", confirm_ids: ["m:42", "u:7"], remember: false }]);
    expect(r.state()).toMatchObject({ step: "review", matches: { "it-1": "c-2" }, confirms: {} });
    // Only the AI's confirmation is left, and it is not bulk-confirmable: nothing is sent.
    await act(() => r.run().confirmAll(true));
    expect(engine.callsOf("review.resolve")).toHaveLength(1);
  });

  it("a lost session during the review marks the run and ends the submission", async () => {
    const r = await readyRun();
    engine.on("analysis.run", analysisWithQuestions());
    await act(() => r.run().runAnalysis());
    act(() => r.run().setConfirm("m:42", "accept"));
    engine.fail("review.resolve", engineError("SESSION_NOT_FOUND", "Сеанс обработки не найден."));
    await act(() => r.run().submitReview());
    expect(r.state()).toMatchObject({ session_lost: true, review_busy: false, step: "review", step_error: { code: "SESSION_NOT_FOUND" } });
  });
});

describe("session loss and rebuild", () => {
  it("rebuilds in order: new session, failed files dropped, the rest read again with the user's columns", async () => {
    const r = await readyRun();
    engine.fail("files.inspect", engineError("FILE_UNREADABLE", "Не удалось прочитать файл."));
    await act(() => r.run().addFiles("sets", [SETS]));
    engine.on("files.set_mapping", (p: Record<string, unknown>) => techcardsMapped(String(p.file_id)));
    await act(() => r.run().setMapping(fileOf(r, "Техкарты 2026.xlsx").local_id, { columns: { price: 6 } }));
    const override = fileOf(r, "Техкарты 2026.xlsx").overrides;
    engine.on("analysis.run", analysisWithQuestions());
    await act(() => r.run().runAnalysis());
    const ids = r.state().files.map((f) => f.local_id);

    act(() => fake.emit("engine://status", { state: "restarting", engine_version: null, message: "Модуль обработки перезапускается…" }));
    expect(r.state()).toMatchObject({ session_lost: true, session_id: "s-1", step: "review" });

    scriptInspections();
    engine.hold("files.set_mapping");
    const before = engine.calls.length;
    let rebuilt!: Promise<unknown>;
    act(() => {
      rebuilt = r.run().rebuildSession();
    });
    await flush();
    expect(r.state()).toMatchObject({ session_id: "s-2", session_lost: false, step: "inspect", analysis: null, matches: {} });
    expect(r.state().files.map((f) => [f.local_id, f.status])).toEqual([
      [ids[0], "ready"],
      [ids[1], "updating"],
    ]);
    const held = engine.take("files.set_mapping");
    expect(held.params).toEqual({ session_id: "s-2", file_id: "f-2", sheet: override?.sheet, header_row: override?.header_row, columns: override?.columns });
    await act(async () => {
      held.resolve(techcardsMapped("f-2"));
      await rebuilt;
    });
    expect(engine.calls.slice(before).map((c) => [c.method, c.params.path ?? c.params.file_id ?? null])).toEqual([
      ["session.create", null],
      ["files.inspect", PRICES_PATH],
      ["files.inspect", TECHCARDS_PATH],
      ["files.set_mapping", "f-2"],
    ]);
    expect(engine.callsOf("session.close")).toHaveLength(0);
    expect(fileOf(r, "Техкарты 2026.xlsx")).toMatchObject({ status: "ready", overrides: override, inspection: { columns: expect.arrayContaining([expect.objectContaining({ letter: "G", role: "price" })]) } });
    expect(diagnostics.entries.some((e) => e.name === "run:rebuild")).toBe(true);
  });

  it("a failed rebuild keeps the loss and gives its error back; nothing retries by itself", async () => {
    const r = await readyRun();
    act(() => fake.emit("engine://status", { state: "failed", engine_version: null, message: "Не удалось запустить модуль обработки. Переустановите программу." }));
    engine.fail("session.create", engineError("ENGINE_UNAVAILABLE", "Модуль обработки недоступен."));
    let failure: unknown;
    await act(async () => {
      failure = await r.run().rebuildSession();
    });
    await flush();
    expect(failure).toMatchObject({ code: "ENGINE_UNAVAILABLE" });
    // The failure belongs to the banner, not to the step the user is on.
    expect(r.state()).toMatchObject({ session_lost: true, session_id: "s-1", step_error: null });
    expect(r.state().files).toHaveLength(2);
    expect(engine.callsOf("session.create")).toHaveLength(2);
  });

  it("an engine status without a session marks nothing", async () => {
    const r = await renderRun();
    act(() => fake.emit("engine://status", { state: "restarting", engine_version: null, message: null }));
    expect(r.state().session_lost).toBe(false);
  });
});

describe("mends", () => {
  it("a session error of a replaced run does not mark the new run's session lost", async () => {
    const r = await readyRun();
    engine.hold("analysis.run");
    act(() => {
      void r.run().runAnalysis();
    });
    const stale = engine.take("analysis.run");
    await act(() => r.run().newRun());
    expect(r.state()).toMatchObject({ session_id: "s-2", step: "files", run_id: 2 });
    // The old session was closed, so its analysis ends with the engine's refusal.
    await act(async () => stale.reject(engineError("SESSION_NOT_FOUND", "Сеанс обработки не найден.")));
    expect(r.state()).toMatchObject({ session_id: "s-2", session_lost: false, step: "files", step_error: null });
  });

  it("a session created for a run that is no longer current is closed", async () => {
    engine.hold("session.create").on("session.close", null);
    const r = await renderRun();
    act(() => {
      void r.run().startRun();
      void r.run().startRun();
    });
    expect(engine.heldCount("session.create")).toBe(2);
    const first = engine.take("session.create");
    const second = engine.take("session.create");
    await act(async () => second.resolve({ session_id: "s-second" }));
    await act(async () => first.resolve({ session_id: "s-first" }));
    expect(r.state()).toMatchObject({ session_id: "s-second", run_id: 2 });
    expect(engine.callsOf("session.close").map((c) => c.params)).toEqual([{ session_id: "s-first" }]);
  });

  it("a rebuilt session that arrives after a new run started is closed", async () => {
    const r = await readyRun();
    act(() => fake.emit("engine://status", { state: "restarting", engine_version: null, message: null }));
    engine.hold("session.create");
    act(() => {
      void r.run().rebuildSession();
    });
    const rebuild = engine.take("session.create");
    act(() => {
      void r.run().newRun();
    });
    await act(async () => engine.take("session.create").resolve({ session_id: "s-new" }));
    await act(async () => rebuild.resolve({ session_id: "s-rebuilt" }));
    expect(r.state()).toMatchObject({ session_id: "s-new", files: [], session_lost: false });
    expect(engine.callsOf("session.close").map((c) => c.params.session_id)).toEqual(["s-1", "s-rebuilt"]);
  });
});

describe("output folder and generation", () => {
  async function atPreview(startup: Startup = {}) {
    const r = await readyRun(startup);
    engine.on("analysis.run", analysisSettled());
    await act(() => r.run().runAnalysis());
    expect(r.state().step).toBe("preview");
    return r;
  }

  it("lets the user pick the run's folder from the current one", async () => {
    const r = await atPreview();
    expect(r.run().outputDir).toBe("/home/user/Documents/Тальмира");
    fake.on("pick_folder", "/home/anna/Пересчёты");
    await act(() => r.run().chooseOutputDir());
    expect(fake.callsOf("pick_folder")[0].args).toEqual({ default_path: "/home/user/Documents/Тальмира" });
    expect(r.run().outputDir).toBe("/home/anna/Пересчёты");
    fake.on("pick_folder", null);
    await act(() => r.run().chooseOutputDir());
    expect(r.run().outputDir).toBe("/home/anna/Пересчёты");
  });

  it("generates into the run's folder, follows the stages and the progress, and reloads the history", async () => {
    const r = await atPreview();
    let answer!: (v: unknown) => void;
    fake.on("generate_outputs", () => new Promise((resolve) => (answer = resolve)));
    const histories = fake.callsOf("history_list").length;
    let done!: Promise<void>;
    act(() => {
      done = r.run().generate();
    });
    expect(fake.callsOf("generate_outputs")[0].args).toEqual({ session_id: "s-1", output_dir: "/home/user/Documents/Тальмира", mode: "full" });
    expect(r.state()).toMatchObject({ step: "generating", generation: { busy: true, stage: "plan" } });
    act(() => fake.emit("generate://stage", { stage: "generate" }));
    act(() => fake.emit("engine://progress", { id: "core-req-1", stage: "write", message: "Техкарты 2026.xlsx", current: 1, total: 2 }));
    expect(r.state().generation).toMatchObject({ busy: true, stage: "generate", progress: { message: "Техкарты 2026.xlsx" } });
    await act(async () => {
      answer(generationReply());
      await done;
    });
    expect(r.state()).toMatchObject({ step: "result", generation: { busy: false, stage: null, error: null }, outcome: { result: { mode: "full" } } });
    expect(fake.callsOf("history_list").length).toBe(histories + 1);
    act(() => fake.emit("engine://progress", { id: "core-req-1", stage: null, message: "late", current: 2, total: 2 }));
    expect(r.state().generation.progress).toBeNull();
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ["a network failure waits on the generation screen", { kind: "network", code: "OFFLINE", message: "Нет соединения с сервером." }, { step: "generating", generation: { busy: false, error: { code: "OFFLINE" } } }],
    ["a failed verification waits on the generation screen", engineError("VERIFICATION_FAILED", "Проверка не пройдена.", { failures: ["F12"] }), { step: "generating", generation: { busy: false, error: { code: "VERIFICATION_FAILED" } } }],
    ["an auth refusal returns to the preview", { kind: "auth", code: "AUTH_REQUIRED", message: "Войдите в аккаунт «Тальмира», чтобы продолжить." }, { step: "preview", generation: { busy: false, error: null } }],
  ])("%s", async (_n, error, expected) => {
    const r = await atPreview();
    fake.reject("generate_outputs", error);
    await act(() => r.run().generate());
    expect(r.state()).toMatchObject(expected);
    expect(fake.callsOf("generate_outputs")).toHaveLength(1);
  });

  it("a refusal for open items shows the refusal and returns to the review with the engine's items", async () => {
    const r = await atPreview();
    fake.reject("generate_outputs", engineError("UNRESOLVED_ITEMS", "Остались нерешённые вопросы."));
    engine.on("review.resolve", analysisWithQuestions());
    await act(() => r.run().generate());
    expect(engine.callsOf("review.resolve")[0].params).toEqual({ session_id: "s-1", decisions: [] });
    expect(r.state()).toMatchObject({ step: "review", generation: { busy: false, error: null } });
    expect(r.app().toasts.at(-1)).toMatchObject({ text: "Остались нерешённые вопросы.", tone: "info" });
  });

  it("signed out, it opens the sign-in and stays on the preview", async () => {
    const r = await atPreview({ auth: SIGNED_OUT, settings: { skip_auth: true } });
    expect(r.app().authVisible).toBe(false);
    await act(() => r.run().generate());
    expect(fake.callsOf("generate_outputs")).toHaveLength(0);
    expect(r.state().step).toBe("preview");
    expect(r.app().authVisible).toBe(true);
  });
});
