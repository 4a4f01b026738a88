import { act, fireEvent, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ToastStack } from "../app/ToastStack";
import { type HistoryEntry } from "../bridge";
import { NBSP } from "../primitives";
import { PRICES_PATH, TECHCARDS_PATH, engineError, pricesInspection, techcardsInspection } from "../test/engineFixtures";
import { SIGNED_IN, flush, scriptStartup, type Startup } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";
import { renderRunArea } from "../test/runArea";
import { ScriptedEngine } from "../test/scriptedEngine";

const fake = setUpPageBridge();
let engine: ScriptedEngine;
beforeEach(() => {
  engine = new ScriptedEngine(fake);
  let n = 0;
  engine
    .on("session.create", () => ({ session_id: "s-1" }))
    .on("session.close", null)
    .on("files.remove", null)
    .on("files.inspect", (p: Record<string, unknown>) => {
      n += 1;
      return p.role === "prices" ? pricesInspection(`f-${n}`, String(p.path)) : techcardsInspection(`f-${n}`, String(p.path));
    });
});
afterEach(() => {
  vi.unstubAllGlobals();
});

async function renderRun(startup: Startup = {}, history: HistoryEntry[] = []) {
  scriptStartup(fake, startup);
  fake.on("history_list", history);
  return renderRunArea(<ToastStack />);
}

async function onFilesStep(startup: Startup = {}) {
  const run = await renderRun(startup);
  fireEvent.click(screen.getByRole("button", { name: "Начать пересчёт" }));
  await flush();
  return run;
}

/** Matches texts with their no-break spaces as they are. */
const RAW = { normalizer: (t: string) => t };
const zone = (title: RegExp) => screen.getByRole("region", { name: title });
const footerNote = () => document.querySelector("footer p[aria-live]")?.textContent;

/** Drops paths at a point; the element under it is the zone's own box. */
function drop(paths: string[], role: "prices" | "sets" | "techcards" | null) {
  const target = role ? document.querySelector(`[data-dropzone="${role}"]`) : document.body;
  vi.stubGlobal("devicePixelRatio", 1);
  document.elementFromPoint = () => target;
  act(() => fake.emit("files://drag", { type: "drop", paths, position: { x: 10, y: 10 } }));
}

function historyEntry(i: number): HistoryEntry {
  return {
    id: `h-${i}`,
    created_at: `2026-12-1${i}T09:30:00Z`,
    output_dir: `/home/anna/Documents/Тальмира/Пересчёт 1${i}.12.2026`,
    report_path: "",
    threshold_pct: 5,
    stats: { materials_total: 410, materials_changed: 21, sets_recalculated: 3, techcards_affected: 1, cells_changed: 90, review_required: 0, unit_questions: 0 },
    files: [],
  };
}

describe("HomeScreen", () => {
  it("lists the three newest runs and opens a run's folder", async () => {
    await renderRun({}, [5, 4, 3, 2, 1].map(historyEntry));
    const list = screen.getByRole("list", { name: "Что понадобится" });
    expect(within(list).getAllByRole("listitem")).toHaveLength(3);
    const recent = screen.getByRole("region", { name: "Последние пересчёты" });
    const rows = within(recent).getAllByRole("listitem");
    expect(rows.map((r) => r.textContent?.slice(0, 17))).toEqual(["15.12.2026, 12:30", "14.12.2026, 12:30", "13.12.2026, 12:30"]);
    expect(rows[0].textContent).toContain(`21${NBSP}материал с существенным изменением цены · 3${NBSP}набора · 1${NBSP}техкарта`);
    fake.on("open_path", null);
    fireEvent.click(within(rows[1]).getByRole("button", { name: "Открыть папку" }));
    await flush();
    expect(fake.callsOf("open_path")[0].args).toEqual({ path: "/home/anna/Documents/Тальмира/Пересчёт 14.12.2026" });
  });

  it("says where runs will appear, and cannot start while the engine has failed", async () => {
    await renderRun({ info: { engine: { state: "failed", engine_version: null, message: "Не удалось запустить модуль обработки. Переустановите программу." } } });
    expect(screen.getByText("Здесь появятся завершённые пересчёты с папками результатов.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Начать пересчёт" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("FilesScreen", () => {
  it("waits for the session, then reads chosen files and opens the way to the structure", async () => {
    engine.hold("session.create");
    await renderRun();
    fireEvent.click(screen.getByRole("button", { name: "Начать пересчёт" }));
    await flush();
    const choose = within(zone(/Выгрузка из 1С/)).getByRole("button", { name: "Выбрать файл" }) as HTMLButtonElement;
    expect(choose.disabled).toBe(true);
    expect(footerNote()).toBe("Модуль обработки ещё запускается.");
    await act(async () => engine.take("session.create").resolve({ session_id: "s-1" }));
    expect(choose.disabled).toBe(false);
    expect(footerNote()).toBe("Добавьте выгрузку из 1С и технологические карты.");

    fake.on("pick_files", (a: Record<string, unknown>) =>
      a.role === "prices" ? [{ path: PRICES_PATH, name: "Изменение цен март.xlsx", size: 1000 }] : [{ path: TECHCARDS_PATH, name: "Техкарты 2026.xlsx", size: 2000 }],
    );
    engine.hold("files.inspect");
    fireEvent.click(choose);
    await flush();
    expect(fake.callsOf("pick_files")[0].args).toEqual({ role: "prices" });
    expect(within(zone(/Выгрузка из 1С/)).getByText("Читаем файл…")).toBeTruthy();
    expect(footerNote()).toBe("Дождитесь, пока программа прочитает все файлы.");
    await act(async () => engine.take("files.inspect").resolve(pricesInspection("f-1")));
    expect(within(zone(/Выгрузка из 1С/)).getByText(`410${NBSP}позиций, изменились 37 · лист «TDSheet»`, RAW)).toBeTruthy();
    expect(within(zone(/Выгрузка из 1С/)).getByRole("button", { name: "Заменить файл" })).toBeTruthy();

    fireEvent.click(within(zone(/Технологические карты/)).getByRole("button", { name: "Выбрать файлы" }));
    await flush();
    await act(async () => engine.take("files.inspect").resolve(techcardsInspection("f-2")));
    expect(within(zone(/Технологические карты/)).getByText(`96${NBSP}расчётов, строк с материалами: 1${NBSP}184 · 2${NBSP}листа`, RAW)).toBeTruthy();
    expect(footerNote()).toBe("Файлов: 2. Дальше — проверка структуры.");
    fireEvent.click(screen.getByRole("button", { name: "Проверить структуру" }));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Проверка структуры");
  });

  it("keeps the focus on the zone's button while its dialog is open and the file is read", async () => {
    await onFilesStep();
    const user = userEvent.setup();
    const choose = within(zone(/Выгрузка из 1С/)).getByRole("button", { name: "Выбрать файл" });
    choose.focus();
    fake.hold("pick_files");
    engine.hold("files.inspect");
    await user.keyboard("{Enter}");
    // The dialog is open: the button is busy, the focus stays on it, and a
    // second press opens no second dialog.
    // (A disabled button would lose the focus to the page in the browser.)
    expect(choose.getAttribute("aria-busy")).toBe("true");
    expect((choose as HTMLButtonElement).disabled).toBe(false);
    expect(document.activeElement).toBe(choose);
    await user.keyboard("{Enter}");
    expect(fake.callsOf("pick_files")).toHaveLength(1);
    await act(async () => fake.takePending("pick_files").resolve([{ path: PRICES_PATH, name: "Изменение цен март.xlsx", size: 1000 }]));
    await flush();
    expect(within(zone(/Выгрузка из 1С/)).getByText("Читаем файл…")).toBeTruthy();
    expect(document.activeElement).toBe(choose);
    await act(async () => engine.take("files.inspect").resolve(pricesInspection("f-1")));
    expect(choose.textContent).toBe("Заменить файл");
    expect(document.activeElement).toBe(choose);
    // The next Tab goes on from the zone, not from the top of the page.
    await user.tab();
    expect(within(zone(/Выгрузка из 1С/)).getByRole("button", { name: "Убрать «Изменение цен март.xlsx»" })).toBe(document.activeElement);
  });

  it("shows a failed read with its message, reads it again or removes it", async () => {
    const run = await onFilesStep();
    engine.fail("files.inspect", engineError("FILE_UNREADABLE", "Не удалось прочитать файл: он повреждён."));
    drop(["/home/anna/Техкарты старые.xls"], "techcards");
    await flush();
    const tech = zone(/Технологические карты/);
    expect(within(tech).getByRole("alert").textContent).toBe("Не удалось прочитать файл: он повреждён.");
    engine.on("files.inspect", techcardsInspection("f-9"));
    fireEvent.click(within(tech).getByRole("button", { name: "Прочитать «Техкарты старые.xls» ещё раз" }));
    await flush();
    expect(within(tech).queryByRole("alert")).toBeNull();
    expect(run().state.files[0].status).toBe("ready");
    fireEvent.click(within(tech).getByRole("button", { name: "Убрать «Техкарты старые.xls»" }));
    await flush();
    expect(run().state.files).toEqual([]);
    expect(engine.callsOf("files.remove")[0].params).toEqual({ session_id: "s-1", file_id: "f-9" });
  });

  it("a start that failed offers to try again", async () => {
    engine.fail("session.create", engineError("ENGINE_UNAVAILABLE", "Модуль обработки недоступен."));
    await onFilesStep();
    expect(screen.getByText("Не удалось начать пересчёт")).toBeTruthy();
    expect(screen.getByText("Модуль обработки недоступен.")).toBeTruthy();
    engine.on("session.create", { session_id: "s-2" });
    fireEvent.click(screen.getByRole("button", { name: "Повторить" }));
    await flush();
    expect(screen.queryByText("Не удалось начать пересчёт")).toBeNull();
  });
});

describe("dropping files", () => {
  it("takes only the first spreadsheet for the prices and says so; a photo beside it is not asked about", async () => {
    const run = await onFilesStep();
    drop(["/a/Цены март.xlsx", "/a/Цены апрель.xlsx"], "prices");
    await flush();
    expect(run().state.files.map((f) => f.name)).toEqual(["Цены март.xlsx"]);
    expect(screen.getByText("Выгрузка из 1С — один файл. Добавлен «Цены март.xlsx».")).toBeTruthy();
    drop(["/a/фото.jpg", "/a/Цены май.csv"], "prices");
    await flush();
    expect(run().state.files.map((f) => f.name)).toEqual(["Цены май.csv"]);
    expect(screen.getByText("Выгрузка из 1С — один файл. Добавлен «Цены май.csv».")).toBeTruthy();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("refuses photos while the e-mail is unconfirmed", async () => {
    const run = await onFilesStep({ auth: { ...SIGNED_IN, user: { ...SIGNED_IN.user!, email_verified: false } } });
    drop(["/a/скан техкарты.png"], "techcards");
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByRole("heading", { name: "Изображение не получится распознать" })).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Понятно" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(run().state.files).toEqual([]);
  });

  it("adds the spreadsheet at once and asks before sending two photos for recognition", async () => {
    const run = await onFilesStep();
    drop(["/a/фото 1.jpg", "/a/Техкарты.xlsx", "/a/фото 2.JPEG"], "techcards");
    await flush();
    expect(run().state.files.map((f) => f.name)).toEqual(["Техкарты.xlsx"]);
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain("Отправить изображение на распознавание?");
    expect(dialog.textContent).toContain("программа отправит изображения в Yandex Cloud");
    expect(dialog.textContent).toContain("фото 1.jpg");
    expect(dialog.textContent).toContain("фото 2.JPEG");
    fireEvent.click(within(dialog).getByRole("button", { name: "Отправить на распознавание" }));
    await flush();
    expect(run().state.files.map((f) => [f.name, f.vision])).toEqual([
      ["Техкарты.xlsx", false],
      ["фото 1.jpg", true],
      ["фото 2.JPEG", true],
    ]);
    expect(engine.callsOf("files.inspect").map((c) => c.params.allow_vision)).toEqual([false, true, true]);
    expect(within(zone(/Технологические карты/)).getAllByText("бета")).toHaveLength(2);
  });

  it("a drop beside the zones shows the hint, the next one on a zone hides it", async () => {
    const run = await onFilesStep();
    drop(["/a/Техкарты.xlsx"], null);
    const hint = "Перетащите файл на нужный блок: выгрузка из 1С, наборы или технологические карты.";
    expect(screen.getByText(hint)).toBeTruthy();
    expect(run().state.files).toEqual([]);
    drop(["/a/Техкарты.xlsx"], "techcards");
    await flush();
    expect(screen.queryByText(hint)).toBeNull();
    expect(run().state.files).toHaveLength(1);
  });

  it("ignores a drop while the engine session does not exist yet", async () => {
    engine.hold("session.create");
    const run = await onFilesStep();
    drop(["/a/Техкарты.xlsx"], "techcards");
    await flush();
    expect(run().state.files).toEqual([]);
  });

  it("finds the zone under a point given in physical pixels", async () => {
    await onFilesStep();
    const seen: Array<[number, number]> = [];
    vi.stubGlobal("devicePixelRatio", 1.5);
    document.elementFromPoint = (x: number, y: number) => {
      seen.push([x, y]);
      return document.querySelector('[data-dropzone="sets"] h2');
    };
    act(() => fake.emit("files://drag", { type: "over", paths: [], position: { x: 300, y: 450 } }));
    expect(seen).toEqual([[200, 300]]);
    expect(zone(/Наборы/).className).toContain("ring-4");
    expect(zone(/Технологические карты/).className).toContain("border-dashed");
    act(() => fake.emit("files://drag", { type: "leave", paths: [], position: null }));
    expect(zone(/Наборы/).className).not.toContain("ring-4");
    expect(zone(/Технологические карты/).className).not.toContain("border-dashed");
  });
});

describe("ThresholdBox", () => {
  it.each<[string, string, string | null]>([
    ["2,5", "2,5", "2.5"],
    ["100", "100,0", "100"],
    ["0", "0", null],
    ["100,5", "100,5", null],
    ["пять", "пять", null],
  ])("takes %s", async (typed, shown, stored) => {
    const run = await onFilesStep();
    const field = screen.getByRole("textbox", { name: "Считать существенным изменение от" }) as HTMLInputElement;
    expect(field.value).toBe("5,0");
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(field.value).toBe(shown);
    if (stored === null) {
      expect(field.getAttribute("aria-invalid")).toBe("true");
      expect(screen.getByText("Введите число больше 0 и не больше 100, например 5 или 2,5.")).toBeTruthy();
      expect(run().state.threshold_pct).toBe(5);
    } else {
      expect(field.hasAttribute("aria-invalid")).toBe(false);
      expect(run().state.threshold_pct).toBe(Number(stored));
    }
  });
});
