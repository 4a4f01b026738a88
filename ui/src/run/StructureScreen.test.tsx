import { act, fireEvent, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { PRICES_PATH, TECHCARDS_PATH, pricesInspection, techcardsInspection } from "../test/engineFixtures";
import { flush, scriptStartup } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";
import { renderRunArea } from "../test/runArea";
import { ScriptedEngine } from "../test/scriptedEngine";

const fake = setUpPageBridge();
let engine: ScriptedEngine;
beforeEach(() => {
  engine = new ScriptedEngine(fake);
  engine.on("session.create", { session_id: "s-1" }).on("session.close", null).on("files.remove", null);
});

type Raw = Record<string, unknown>;

/** The structure step with a prices file and a techcards file read as given. */
async function atStructure(prices: Raw = pricesInspection("f-p"), techcards: Raw = techcardsInspection("f-t")) {
  engine.on("files.inspect", (p: Raw) => (p.role === "prices" ? prices : techcards));
  scriptStartup(fake);
  const run = await renderRunArea();
  await act(() => run().startRun());
  await act(() => run().addFiles("techcards", [{ path: TECHCARDS_PATH, name: "Техкарты 2026.xlsx" }]));
  await act(() => run().addFiles("prices", [{ path: PRICES_PATH, name: "Изменение цен март.xlsx" }]));
  act(() => run().goto("inspect"));
  return run;
}

const card = (name: string) => screen.getByRole("region", { name });
const PRICES = "Изменение цен март.xlsx";
const TECH = "Техкарты 2026.xlsx";
const analyse = () => screen.getByRole("button", { name: "Запустить анализ" }) as HTMLButtonElement;
const footerNote = () => document.querySelector("footer p[aria-live]")?.textContent;

function withColumns(raw: Raw, patch: (c: Raw) => Raw): Raw {
  return { ...raw, columns: (raw.columns as Raw[]).map(patch) };
}

describe("StructureScreen", () => {
  it("shows the prices file first, collapsed when the engine is sure, and opens the way to the analysis", async () => {
    const run = await atStructure();
    const cards = screen.getAllByRole("region").filter((r) => r.getAttribute("aria-label")?.endsWith(".xlsx"));
    expect(cards.map((c) => c.getAttribute("aria-label"))).toEqual([PRICES, TECH]);
    const prices = card(PRICES);
    expect(within(prices).getByText("Выгрузка из 1С")).toBeTruthy();
    expect(within(prices).getByText("Уверенность 93 %")).toBeTruthy();
    expect(within(prices).getByText(/Формат похож на использованный ранее/).getAttribute("title")).toBe("Выгрузка 1С: изменение цен");
    expect(prices.querySelector("p")?.textContent).toBe("Позиций: 410, цена существенно изменилась у 37.");
    expect(within(prices).getByRole("button", { name: "Подробнее" }).getAttribute("aria-expanded")).toBe("false");
    expect(within(prices).queryByText("Колонки")).toBeNull();
    const tech = card(TECH);
    expect(within(tech).getByRole("button", { name: "Свернуть" })).toBeTruthy();
    expect(tech.querySelector("p")?.textContent).toBe("Расчётов: 96, строк с материалами: 1\u00a0184.");
    expect(within(tech).getByText("Обрабатываются листы: Стоматология, Косметология (2)")).toBeTruthy();
    expect(within(tech).getByText("В шапке листа «Косметология» есть объединённые ячейки.")).toBeTruthy();
    expect(footerNote()).toContain("от нескольких секунд до пары минут");

    engine.hold("analysis.run");
    fireEvent.click(analyse());
    await flush();
    expect(engine.heldCount("analysis.run")).toBe(1);
    expect(run().state.step).toBe("analysis");
  });

  it("names a missing required column and blocks the analysis", async () => {
    const prices = pricesInspection("f-p");
    await atStructure({ ...withColumns(prices, (c) => (c.role === "new_price" ? { ...c, role: null } : c)), required_missing: ["new_price"] });
    const box = card(PRICES);
    expect(box.className).toContain("border-danger");
    expect(within(box).getByText("Не хватает обязательной колонки")).toBeTruthy();
    expect(within(box).getByText("«Новая цена» — выберите её в списке колонок ниже. Без неё пересчёт невозможен.")).toBeTruthy();
    expect(within(box).getByText("Сводка появится, когда будут указаны обязательные колонки.")).toBeTruthy();
    expect(within(box).getByRole("combobox", { name: /Новая цена/ }).getAttribute("aria-invalid")).toBe("true");
    expect(footerNote()).toBe(`В файле «${PRICES}» не хватает обязательных колонок.`);
    expect(analyse().disabled).toBe(true);
  });

  it("moving a role onto a column that holds another one sends both at once", async () => {
    await atStructure(pricesInspection("f-p"), techcardsInspection("f-t"));
    fireEvent.click(within(card(PRICES)).getByRole("button", { name: "Подробнее" }));
    engine.hold("files.set_mapping");
    fireEvent.change(within(card(PRICES)).getByRole("combobox", { name: /Старая цена/ }), { target: { value: "4" } });
    await flush();
    const call = engine.take("files.set_mapping");
    expect(call.params).toEqual({
      session_id: "s-1",
      file_id: "f-p",
      sheet: "TDSheet",
      header_row: 3,
      columns: { name: 0, article: 1, unit: 2, old_price: 4, new_price: null },
    });
    expect(within(card(PRICES)).getByRole("status").textContent).toContain("Применяем…");
    expect((within(card(PRICES)).getByRole("combobox", { name: /Номенклатура/ }) as HTMLSelectElement).disabled).toBe(true);
    await act(async () => call.resolve(pricesInspection("f-p")));
    expect(within(card(PRICES)).queryByRole("status")).toBeNull();
  });

  it("a new header row is sent for fresh detection; a row out of bounds puts the field back", async () => {
    await atStructure();
    const field = within(card(TECH)).getByRole("spinbutton", { name: "Строка заголовков" }) as HTMLInputElement;
    expect(field.value).toBe("2");
    for (const typed of ["0", "2,5", "641"]) {
      fireEvent.change(field, { target: { value: typed } });
      fireEvent.blur(field);
      expect(field.value).toBe("2");
    }
    expect(engine.callsOf("files.set_mapping")).toHaveLength(0);
    engine.on("files.set_mapping", { ...techcardsInspection("f-t"), header_row: 3 });
    fireEvent.change(field, { target: { value: "3" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await flush();
    expect(engine.callsOf("files.set_mapping")[0].params).toMatchObject({ header_row: 3, sheet: "Стоматология", columns: {} });
    expect((within(card(TECH)).getByRole("spinbutton", { name: "Строка заголовков" }) as HTMLInputElement).value).toBe("3");
  });

  it("flags unsure columns, and a workbook of one sheet cannot switch sheets", async () => {
    const tech = withColumns(techcardsInspection("f-t"), (c) => (c.role === "qty" ? { ...c, confidence: 0.69 } : c.role === "unit" ? { ...c, confidence: 0.7 } : c));
    await atStructure(pricesInspection("f-p"), tech);
    const box = card(TECH);
    const qtyRow = within(box).getByRole("combobox", { name: /Количество/ }).closest("div.grid") as HTMLElement;
    expect(within(qtyRow).getByText("проверьте").getAttribute("title")).toBe("Программа не уверена — проверьте колонку");
    const unitRow = within(box).getByRole("combobox", { name: /Единица/ }).closest("div.grid") as HTMLElement;
    expect(within(unitRow).getByText("70 %")).toBeTruthy();
    expect(within(unitRow).getByText("Например: амп")).toBeTruthy();
    expect((within(box).getByRole("combobox", { name: "Основной лист" }) as HTMLSelectElement).disabled).toBe(false);
    fireEvent.click(within(card(PRICES)).getByRole("button", { name: "Подробнее" }));
    expect((within(card(PRICES)).getByRole("combobox", { name: "Лист" }) as HTMLSelectElement).disabled).toBe(true);
  });

  it("lists three used sheets and the count when more are used", async () => {
    const tech = techcardsInspection("f-t");
    tech.sheets = ["Стоматология", "Косметология", "Хирургия", "Гигиена"].map((name) => ({ name, used: true, hidden: false, rows: 10 }));
    await atStructure(pricesInspection("f-p"), tech);
    expect(within(card(TECH)).getByText("Обрабатываются листы: Стоматология, Косметология, Хирургия … (4)")).toBeTruthy();
  });

  it("saves the normalised copy and shows it in the folder", async () => {
    await atStructure();
    fake.on("pick_save_path", "/home/anna/Техкарты 2026_нормализовано.xlsx").on("reveal_path", null);
    engine.on("files.export_normalized", { path: "/home/anna/Техкарты 2026_нормализовано.xlsx" });
    fireEvent.click(within(card(TECH)).getByRole("button", { name: "Сохранить нормализованную копию как XLSX" }));
    await flush();
    expect(within(card(TECH)).getByText("Копия сохранена:")).toBeTruthy();
    fireEvent.click(within(card(TECH)).getByRole("button", { name: "Показать в папке" }));
    await flush();
    expect(fake.callsOf("reveal_path")[0].args).toEqual({ path: "/home/anna/Техкарты 2026_нормализовано.xlsx" });
  });

  it("goes back to the files, and refuses the analysis while the session is lost", async () => {
    const run = await atStructure();
    act(() => fake.emit("engine://status", { state: "restarting", engine_version: null, message: null }));
    expect(analyse().disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Назад к файлам" }));
    expect(run().state.step).toBe("files");
  });
});
