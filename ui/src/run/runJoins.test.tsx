// Where two things of a run meet in time: an engine restart while files wait
// to be read, a threshold typed before the session exists, a new run, two
// quick prices choices, a refused generation, a rebuild and its failure.
import { act, fireEvent, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { NBSP } from "../primitives";
import {
  PRICES_PATH,
  TECHCARDS_PATH,
  analysisSettled,
  analysisWithQuestions,
  engineError,
  pricesInspection,
  techcardsInspection,
} from "../test/engineFixtures";
import { flush, scriptStartup } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";
import { renderRunArea } from "../test/runArea";
import { ScriptedEngine } from "../test/scriptedEngine";
import type { RunContextValue } from "./context";

type Raw = Record<string, unknown>;
type Run = () => RunContextValue;

const fake = setUpPageBridge();
let engine: ScriptedEngine;
beforeEach(() => {
  engine = new ScriptedEngine(fake);
  engine
    .opensSessions()
    .on("files.remove", null);
  readEverything();
});

let nextFile = 0;
/** Every file is read, each under a file id of its own. */
function readEverything() {
  engine.on("files.inspect", (p: Raw) =>
    p.role === "prices" ? pricesInspection(`f-${++nextFile}`, String(p.path)) : techcardsInspection(`f-${++nextFile}`, String(p.path)),
  );
}

const PRICES = { path: PRICES_PATH, name: "Изменение цен март.xlsx" };
const TECHCARDS = { path: TECHCARDS_PATH, name: "Техкарты 2026.xlsx" };
const CARDS = ["Стоматология.xlsx", "Косметология.xlsx", "Хирургия.xlsx"].map((name) => ({ path: `/home/anna/Документы/${name}`, name }));
const RESTARTING = { state: "restarting", engine_version: null, message: "Модуль обработки перезапускается…" };

const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const heading = () => screen.getByRole("heading", { level: 1 }).textContent;
const thresholdField = () => screen.getByLabelText("Считать существенным изменение от") as HTMLInputElement;
const zone = (title: RegExp) => screen.getByRole("region", { name: title });
const linesOf = (title: RegExp) => within(zone(title)).queryAllByRole("listitem");

async function started(): Promise<Run> {
  scriptStartup(fake);
  const run = await renderRunArea();
  await act(() => run().startRun());
  return run;
}

async function withFiles(): Promise<Run> {
  const run = await started();
  await act(() => run().addFiles("prices", [PRICES]));
  await act(() => run().addFiles("techcards", [TECHCARDS]));
  return run;
}

function typeThreshold(text: string) {
  const field = thresholdField();
  fireEvent.focus(field);
  fireEvent.change(field, { target: { value: text } });
  fireEvent.blur(field);
}

describe("files read when the engine restarts", () => {
  it.each([
    ["the status comes first", true],
    ["the failed read comes first", false],
  ])("stay in the list and are read again by the rebuild (%s)", async (_order, statusFirst) => {
    const run = await started();
    await act(() => run().addFiles("prices", [PRICES]));
    engine.hold("files.inspect");
    act(() => {
      void run().addFiles("techcards", CARDS);
    });
    await flush();
    expect(engine.heldCount("files.inspect")).toBe(1);

    // The engine dies while the first card file is read and two wait their turn;
    // the new engine knows nothing of the old session.
    const inFlight = engine.take("files.inspect");
    engine.on("files.inspect", (p: Raw) => {
      if (p.session_id === "s-1") throw engineError("SESSION_NOT_FOUND", "Сеанс не найден.");
      return techcardsInspection(`f-${++nextFile}`, String(p.path));
    });
    const sentBefore = engine.callsOf("files.inspect").length;
    if (statusFirst) act(() => fake.emit("engine://status", RESTARTING));
    await act(async () => inFlight.reject(engineError("ENGINE_RESTARTED", "Модуль обработки перезапустился.")));
    if (!statusFirst) act(() => fake.emit("engine://status", RESTARTING));
    await flush();

    expect(screen.getByText("Обработка была прервана")).toBeTruthy();
    // Nothing more goes to the lost session, and no file is shown as failed.
    expect(engine.callsOf("files.inspect")).toHaveLength(sentBefore);
    expect(linesOf(/^Технологические карты/)).toHaveLength(3);
    expect(within(zone(/^Технологические карты/)).queryAllByRole("alert")).toHaveLength(0);

    fireEvent.click(button("Прочитать файлы заново"));
    for (let i = 0; i < 6; i++) await flush();
    const reread = engine.callsOf("files.inspect").slice(sentBefore);
    expect(reread.map((c) => [c.params.session_id, c.params.path])).toEqual([
      ["s-2", PRICES_PATH],
      ...CARDS.map((c) => ["s-2", c.path]),
    ]);
    expect(run().state.files.map((f) => [f.name, f.status])).toEqual([
      ["Изменение цен март.xlsx", "ready"],
      ...CARDS.map((c) => [c.name, "ready"]),
    ]);
    expect(screen.queryByText("Обработка была прервана")).toBeNull();
  });

  it("drops only the file the engine refused", async () => {
    const run = await withFiles();
    engine.fail("files.inspect", engineError("FILE_UNREADABLE", "Файл повреждён."));
    await act(() => run().addFiles("techcards", [CARDS[0]]));
    readEverything();
    act(() => fake.emit("engine://status", RESTARTING));
    fireEvent.click(button("Прочитать файлы заново"));
    for (let i = 0; i < 4; i++) await flush();
    expect(run().state.files.map((f) => [f.name, f.status])).toEqual([
      ["Изменение цен март.xlsx", "ready"],
      ["Техкарты 2026.xlsx", "ready"],
    ]);
  });
});

describe("the run's threshold", () => {
  it("typed while the session is made, is the one the analysis is sent with", async () => {
    scriptStartup(fake);
    const run = await renderRunArea();
    engine.hold("session.create");
    act(() => {
      void run().startRun();
    });
    await flush();
    expect(screen.getByText("Модуль обработки ещё запускается.")).toBeTruthy();
    typeThreshold("2,5");
    await act(async () => engine.take("session.create").resolve({ session_id: "s-1" }));
    expect(thresholdField().value).toBe("2,5");
    await act(() => run().addFiles("prices", [PRICES]));
    await act(() => run().addFiles("techcards", [TECHCARDS]));
    fireEvent.click(button("Проверить структуру"));
    engine.on("analysis.run", analysisSettled());
    fireEvent.click(button("Запустить анализ"));
    await flush();
    expect(engine.callsOf("analysis.run")[0].params.threshold_pct).toBe(2.5);
  });

  it("of a new run started on the files step is the saved one, in the field too", async () => {
    const run = await started();
    typeThreshold("2,5");
    expect(run().state.threshold_pct).toBe(2.5);
    fireEvent.click(button("Начать заново"));
    await flush();
    expect(run().state.session_id).toBe("s-2");
    expect(thresholdField().value).toBe("5,0");
    // Passing through the field leaves the saved threshold as it is.
    fireEvent.focus(thresholdField());
    fireEvent.blur(thresholdField());
    expect(run().state.threshold_pct).toBe(5);
  });
});

describe("replacing the prices file twice in quick succession", () => {
  it("keeps only the last choice, on the page and in the engine", async () => {
    const given: Array<{ path: unknown; id: string }> = [];
    engine.on("files.inspect", (p: Raw) => {
      const id = `f-${given.length + 1}`;
      given.push({ path: p.path, id });
      return pricesInspection(id, String(p.path));
    });
    const run = await started();
    await act(() => run().addFiles("prices", [PRICES]));
    engine.hold("files.remove");
    const second = { path: "/home/anna/Документы/Цены апрель.xlsx", name: "Цены апрель.xlsx" };
    const third = { path: "/home/anna/Документы/Цены май.xlsx", name: "Цены май.xlsx" };
    let both!: Promise<unknown>;
    act(() => {
      both = Promise.all([run().addFiles("prices", [second]), run().addFiles("prices", [third])]);
    });
    await flush();
    engine.on("files.remove", null);
    await act(async () => {
      while (engine.heldCount("files.remove") > 0) engine.take("files.remove").resolve(null);
      await both;
    });
    for (let i = 0; i < 3; i++) await flush();

    expect(linesOf(/^Выгрузка из 1С/).map((l) => l.textContent?.includes("Цены май.xlsx"))).toEqual([true]);
    expect(run().state.files.map((f) => [f.name, f.status])).toEqual([["Цены май.xlsx", "ready"]]);
    // What the engine still holds: every file it read, less those it was told to forget.
    const removed = new Set(engine.callsOf("files.remove").map((c) => c.params.file_id));
    const held = given.filter((r) => !removed.has(r.id));
    expect(held.map((r) => r.path)).toEqual([third.path]);
  });
});

describe("a generation refused for open items", () => {
  it("holds until the review is read again: no second generation starts meanwhile", async () => {
    const run = await started();
    engine.on("analysis.run", analysisSettled());
    await act(() => run().runAnalysis());
    expect(heading()).toBe("Предпросмотр изменений");
    fake.reject("generate_outputs", engineError("UNRESOLVED_ITEMS", "Остались нерешённые вопросы."));
    engine.hold("review.resolve");
    let first!: Promise<void>;
    act(() => {
      first = run().generate();
    });
    await flush();
    expect(heading()).toBe("Предпросмотр изменений");
    expect(button("Сформировать файлы").disabled).toBe(true);
    expect(button("Начать заново").disabled).toBe(true);
    fireEvent.click(button("Сформировать файлы"));
    await act(() => run().generate());
    expect(fake.callsOf("generate_outputs")).toHaveLength(1);

    await act(async () => {
      engine.take("review.resolve").resolve(analysisWithQuestions());
      await first;
    });
    expect(heading()).toBe("Проверка неопределённостей");
    expect(run().state.generation).toMatchObject({ busy: false, error: null });
    expect(button("Начать заново").disabled).toBe(false);
    expect(fake.callsOf("generate_outputs")).toHaveLength(1);
  });
});

describe("the review while the session is lost", () => {
  it("offers no confirm-all and sends nothing to the lost session", async () => {
    const run = await started();
    engine.on("analysis.run", analysisWithQuestions());
    await act(() => run().runAnalysis());
    expect(button(/^Подтвердить все/).disabled).toBe(false);
    act(() => fake.emit("engine://status", RESTARTING));
    expect(button(/^Подтвердить все/).disabled).toBe(true);
    await act(() => run().confirmAll(true));
    expect(engine.callsOf("review.resolve")).toHaveLength(0);
  });
});

describe("the review's cards", () => {
  it("count how often a name occurs with a no-break space before the noun", async () => {
    const run = await started();
    engine.on("analysis.run", analysisWithQuestions());
    await act(() => run().runAnalysis());
    expect(screen.getByRole("article", { name: "Перчатки нитрил. р.М" }).textContent).toContain(`встречается 14${NBSP}раз`);
    expect(screen.getByRole("article", { name: "Шприц 5 мл" }).textContent).toContain(`встречается 8${NBSP}раз`);
  });
});

describe("rebuilding the session", () => {
  it("from the files step stays behind the files gate", async () => {
    const run = await started();
    await act(() => run().addFiles("prices", [PRICES]));
    act(() => fake.emit("engine://status", RESTARTING));
    fireEvent.click(button("Прочитать файлы заново"));
    for (let i = 0; i < 3; i++) await flush();
    expect(heading()).toBe("Файлы для пересчёта");
    expect(button("Проверить структуру").disabled).toBe(true);
    expect(screen.getByText("Добавьте хотя бы один файл технологических карт.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Запустить анализ" })).toBeNull();
  });

  it.each([
    ["files", "Файлы для пересчёта"],
    ["inspect", "Проверка структуры"],
    ["preview", "Предпросмотр изменений"],
  ] as const)("that fails on the %s step is told on the banner, and its retry rebuilds with the files kept", async (step, title) => {
    const run = await withFiles();
    if (step === "inspect") fireEvent.click(button("Проверить структуру"));
    if (step === "preview") {
      engine.on("analysis.run", analysisSettled());
      await act(() => run().runAnalysis());
    }
    expect(heading()).toBe(title);
    act(() => fake.emit("engine://status", RESTARTING));
    engine.fail("session.create", engineError("ENGINE_UNAVAILABLE", "Модуль обработки недоступен."));
    fireEvent.click(button("Прочитать файлы заново"));
    await flush();
    const banner = screen.getAllByRole("alert").find((n) => n.textContent?.includes("Обработка была прервана"));
    expect(banner?.textContent).toContain("Не удалось прочитать файлы заново: Модуль обработки недоступен.");
    expect(heading()).toBe(title);
    expect(screen.queryByText("Не удалось начать пересчёт")).toBeNull();
    expect(screen.queryByText("Анализ не завершён")).toBeNull();

    let n = 1;
    engine.on("session.create", () => ({ session_id: `s-new-${++n}` }));
    fireEvent.click(button("Прочитать файлы заново"));
    for (let i = 0; i < 4; i++) await flush();
    expect(screen.queryByText("Обработка была прервана")).toBeNull();
    expect(screen.queryByText(/Не удалось прочитать файлы заново/)).toBeNull();
    expect(engine.callsOf("files.inspect").slice(-2).map((c) => [c.params.session_id, c.params.path])).toEqual([
      ["s-new-2", PRICES_PATH],
      ["s-new-2", TECHCARDS_PATH],
    ]);
    expect(run().state.files.map((f) => f.status)).toEqual(["ready", "ready"]);
  });
});

describe("a prices file replaced while the engine restarts", () => {
  const APRIL = { path: "/home/anna/Документы/Цены апрель.xlsx", name: "Цены апрель.xlsx" };

  // The old file's removal still goes to the lost session when the user asks
  // for the files to be read again; the core may answer the removal or the
  // new session first.
  it.each([
    ["the removal answers first", true],
    ["the new session answers first", false],
  ])("is read in the new session and the gate opens (%s)", async (_order, removalFirst) => {
    const run = await withFiles();
    act(() => fake.emit("engine://status", RESTARTING));
    engine.hold("files.remove").hold("session.create");
    let replaced!: Promise<void>;
    act(() => {
      replaced = run().addFiles("prices", [APRIL]);
    });
    await flush();
    fireEvent.click(button("Прочитать файлы заново"));
    await flush();
    expect(engine.heldCount("files.remove")).toBe(1);
    expect(engine.heldCount("session.create")).toBe(1);

    const removal = () => engine.take("files.remove").resolve(null);
    const session = () => engine.take("session.create").resolve({ session_id: "s-2" });
    await act(async () => (removalFirst ? removal() : session()));
    for (let i = 0; i < 3; i++) await flush();
    await act(async () => (removalFirst ? session() : removal()));
    await act(() => replaced);
    for (let i = 0; i < 6; i++) await flush();

    const read = engine.callsOf("files.inspect").filter((c) => c.params.session_id === "s-2").map((c) => c.params.path);
    expect(read.filter((p) => p === APRIL.path)).toHaveLength(1);
    expect(read).toContain(TECHCARDS_PATH);
    expect(read).not.toContain(PRICES_PATH);
    expect(run().state.files.map((f) => [f.name, f.status])).toEqual([
      ["Техкарты 2026.xlsx", "ready"],
      ["Цены апрель.xlsx", "ready"],
    ]);
    expect(screen.queryByText(/Ожидает очереди/)).toBeNull();
    expect(button("Проверить структуру").disabled).toBe(false);
  });
});

describe("a file added while a rebuild fails", () => {
  it("is read by the next rebuild", async () => {
    const run = await withFiles();
    act(() => fake.emit("engine://status", RESTARTING));
    engine.hold("session.create");
    fireEvent.click(button("Прочитать файлы заново"));
    await flush();
    await act(() => run().addFiles("techcards", [CARDS[0]]));
    await act(async () => engine.take("session.create").reject(engineError("ENGINE_UNAVAILABLE", "Модуль обработки недоступен.")));
    await flush();
    expect(run().state.files.map((f) => f.name)).toEqual(["Изменение цен март.xlsx", "Техкарты 2026.xlsx", CARDS[0].name]);

    engine.on("session.create", { session_id: "s-3" });
    fireEvent.click(button("Прочитать файлы заново"));
    for (let i = 0; i < 6; i++) await flush();
    expect(engine.callsOf("files.inspect").filter((c) => c.params.session_id === "s-3").map((c) => c.params.path)).toEqual([
      PRICES_PATH,
      TECHCARDS_PATH,
      CARDS[0].path,
    ]);
    expect(run().state.files.map((f) => f.status)).toEqual(["ready", "ready", "ready"]);
  });
});

describe("the review read again after a refused generation", () => {
  async function refusedWithReloadHeld(): Promise<{ run: Run; settled: Promise<void> }> {
    const run = await started();
    engine.on("analysis.run", analysisSettled());
    await act(() => run().runAnalysis());
    fake.reject("generate_outputs", engineError("UNRESOLVED_ITEMS", "Остались нерешённые вопросы."));
    engine.hold("review.resolve");
    let settled!: Promise<void>;
    act(() => {
      settled = run().generate();
    });
    await flush();
    expect(engine.heldCount("review.resolve")).toBe(1);
    expect(heading()).toBe("Предпросмотр изменений");
    return { run, settled };
  }

  it.each([
    ["back on the structure step", false],
    ["with a new analysis running", true],
  ])("changes nothing once the user has gone on: %s", async (_case, analyseAgain) => {
    const { run, settled } = await refusedWithReloadHeld();
    fireEvent.click(button("Назад к структуре"));
    expect(heading()).toBe("Проверка структуры");
    expect(run().state.analysis).toBeNull();
    if (analyseAgain) {
      engine.hold("analysis.run");
      fireEvent.click(button("Запустить анализ"));
      await flush();
    }
    const step = run().state.step;

    await act(async () => {
      engine.take("review.resolve").resolve(analysisWithQuestions());
      await settled;
    });
    expect(run().state.step).toBe(step);
    expect(run().state.analysis).toBeNull();
    expect(screen.queryByText("Проверка неопределённостей")).toBeNull();
    if (analyseAgain) {
      // The new analysis still lands when it answers.
      await act(async () => engine.take("analysis.run").resolve(analysisSettled()));
      expect(heading()).toBe("Предпросмотр изменений");
    }
  });

  it("whose failure changes nothing once the user has gone back to the structure", async () => {
    const { run, settled } = await refusedWithReloadHeld();
    fireEvent.click(button("Назад к структуре"));
    await act(async () => {
      engine.take("review.resolve").reject(engineError("INTERNAL", "Модуль обработки вернул ошибку."));
      await settled;
    });
    expect(run().state.step).toBe("inspect");
    expect(heading()).toBe("Проверка структуры");
  });

  it("still lands on the review while the user waits on the preview", async () => {
    const { settled } = await refusedWithReloadHeld();
    await act(async () => {
      engine.take("review.resolve").resolve(analysisWithQuestions());
      await settled;
    });
    expect(heading()).toBe("Проверка неопределённостей");
  });
});

describe("a long analysis answer, read in slices", () => {
  /** An answer whose preview is long enough to be read a slice at a time. */
  function longAnswer() {
    const a = analysisSettled();
    const m = a.preview.materials[0];
    return { ...a, preview: { ...a.preview, materials: Array.from({ length: 2500 }, (_, i) => ({ ...m, id: `m-${i}`, name: `Материал ${i}` })) } };
  }

  it("lands on the preview with every row", async () => {
    const run = await withFiles();
    engine.on("analysis.run", longAnswer());
    await act(() => run().runAnalysis());
    expect(heading()).toBe("Предпросмотр изменений");
    expect(run().state.analysis?.preview.materials).toHaveLength(2500);
  });

  /**
   * A long answer whose rows count how often they are read, so a test sees
   * whether the reading went on after the answer was no longer wanted.
   */
  function countedAnswer(base: ReturnType<typeof analysisWithQuestions>) {
    const m = base.preview.materials[0];
    const counter = { reads: 0 };
    const materials = Array.from({ length: 2500 }, (_, i) => {
      const row: Raw = { ...m, id: `m-${i}` };
      Object.defineProperty(row, "name", {
        enumerable: true,
        get: () => {
          counter.reads += 1;
          return `Материал ${i}`;
        },
      });
      return row;
    });
    return { answer: { ...base, preview: { ...base.preview, materials } }, counter };
  }

  it.each([
    ["analysis.run", "Запустить анализ"],
    ["review.resolve", "«Подтвердить все»"],
  ])(
    "of %s is dropped when the engine restarts and the files are read again while it is read (after %s)",
    async (method) => {
      const run = await withFiles();
      if (method === "review.resolve") {
        engine.on("analysis.run", analysisWithQuestions());
        await act(() => run().runAnalysis());
        expect(heading()).toBe("Проверка неопределённостей");
      }
      engine.hold(method);
      let asked!: Promise<void>;
      act(() => {
        asked = method === "analysis.run" ? run().runAnalysis() : run().confirmAll(false);
      });
      await flush();
      const { answer, counter } = countedAnswer(method === "analysis.run" ? analysisSettled() : analysisWithQuestions());
      // The answer comes; its slices wait for timers the test lets run.
      vi.useFakeTimers({ toFake: ["setTimeout"] });
      try {
        await act(async () => engine.take(method).resolve(answer));
        act(() => fake.emit("engine://status", RESTARTING));
        await flush();
        expect(screen.getByText("Обработка была прервана")).toBeTruthy();
        fireEvent.click(button("Прочитать файлы заново"));
        for (let i = 0; i < 6; i++) await flush();
        expect(run().state.session_id).toBe("s-2");
        expect(heading()).toBe("Проверка структуры");
        const readBefore = counter.reads;

        // The old answer's slices run on: the first pause finds the session
        // replaced and the reading ends there.
        await act(async () => {
          await vi.runAllTimersAsync();
          await asked;
        });
        expect(counter.reads).toBe(readBefore);
      } finally {
        vi.useRealTimers();
      }
      await flush();
      expect(heading()).toBe("Проверка структуры");
      expect(run().state.step).toBe("inspect");
      expect(run().state.analysis).toBeNull();
      expect(run().state.step_error).toBeNull();
    },
  );

  it("of a new analysis asked while an older one is read is the one that lands", async () => {
    const run = await withFiles();
    engine.hold("analysis.run");
    let first!: Promise<void>;
    act(() => {
      first = run().runAnalysis();
    });
    await flush();
    const { answer: old, counter } = countedAnswer(analysisSettled());
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    try {
      await act(async () => engine.take("analysis.run").resolve(old));
      // Back to the structure and the analysis again, on the same session.
      act(() => run().goto("inspect"));
      engine.on("analysis.run", analysisWithQuestions());
      let second!: Promise<void>;
      act(() => {
        second = run().runAnalysis();
      });
      await act(async () => {
        await vi.runAllTimersAsync();
        await first;
        await second;
      });
      expect(counter.reads).toBe(0);
    } finally {
      vi.useRealTimers();
    }
    await flush();
    expect(heading()).toBe("Проверка неопределённостей");
    expect(run().state.analysis?.preview.materials).toHaveLength(analysisWithQuestions().preview.materials.length);
  });

  it("is dropped when a new run starts while it is read", async () => {
    const run = await withFiles();
    engine.hold("analysis.run");
    let analysed!: Promise<void>;
    act(() => {
      analysed = run().runAnalysis();
    });
    await flush();
    // The answer comes; before its first slice is read the user starts anew.
    engine.take("analysis.run").resolve(longAnswer());
    await Promise.resolve();
    act(() => {
      void run().newRun();
    });
    await act(() => analysed);
    await flush();
    expect(run().state.analysis).toBeNull();
    expect(heading()).toBe("Файлы для пересчёта");
  });
});
