// A whole recalculation done from the keyboard: every control the user needs
// on every step takes the focus and is activated by the web view from the
// keyboard, and no step has a control that only the pointer can use.
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import {
  PRICES_PATH,
  TECHCARDS_PATH,
  analysisSettled,
  analysisWithQuestions,
  generationReply,
  pricesInspection,
  techcardsInspection,
} from "../test/engineFixtures";
import { flush, renderApp, scriptStartup } from "../test/harness";
import { mouseOnlyControls, press, typeInto } from "../test/keyboard";
import { setUpPageBridge } from "../test/pageBridge";
import { ScriptedEngine } from "../test/scriptedEngine";

const fake = setUpPageBridge();
let engine: ScriptedEngine;
beforeEach(() => {
  engine = new ScriptedEngine(fake);
  engine
    .on("session.create", { session_id: "s-1" })
    .on("session.close", null)
    .on("files.inspect", (p: Record<string, unknown>) => (p.role === "prices" ? pricesInspection("f-p", String(p.path)) : techcardsInspection("f-t", String(p.path))))
    .on("files.set_mapping", techcardsInspection("f-t"))
    .on("analysis.run", analysisWithQuestions())
    .on("review.resolve", analysisSettled())
    .on("preview.calculation", { name: "Лечение кариеса", lines: [], totals: [], estimated: false });
  fake
    .on("pick_files", (a: Record<string, unknown>) =>
      a.role === "prices" ? [{ path: PRICES_PATH, name: "Изменение цен март.xlsx", size: 1 }] : [{ path: TECHCARDS_PATH, name: "Техкарты 2026.xlsx", size: 1 }],
    )
    .on("generate_outputs", generationReply())
    .on("open_path", null);
});

const button = (name: string | RegExp, root: HTMLElement = document.body) => within(root).getByRole("button", { name });
const step = () => screen.getByRole("heading", { level: 1 }).textContent;
const article = (name: string) => screen.getByRole("article", { name });

/** The step is shown with the focus on its title, and nothing on it needs the pointer. */
function arrive(title: string) {
  expect(step()).toBe(title);
  expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1 }));
  expect(mouseOnlyControls()).toEqual([]);
}

describe("keyboard", () => {
  // The whole recalculation, step by step, with the app's every control
  // queried by role at each step: on a loaded two-core machine it alone
  // can take over a minute, though each of its own waits is short.
  it("completes a recalculation without the pointer", { timeout: 240_000 }, async () => {
    scriptStartup(fake);
    renderApp();
    await flush();
    arrive("Новый пересчёт");
    press(button("Начать пересчёт"));
    await flush();

    arrive("Файлы для пересчёта");
    press(button("Выбрать файл"));
    await flush();
    press(button("Выбрать файлы", screen.getByRole("region", { name: /^Технологические карты/ })));
    await flush();
    typeInto(screen.getByRole("textbox", { name: "Считать существенным изменение от" }), "2,5", true);
    expect(mouseOnlyControls()).toEqual([]);
    press(button("Проверить структуру"));

    arrive("Проверка структуры");
    press(button("Подробнее"));
    const tech = screen.getByRole("region", { name: "Техкарты 2026.xlsx" });
    const price = within(tech).getByRole("combobox", { name: /^Цена/ });
    typeInto(price, "5");
    await flush();
    expect(engine.callsOf("files.set_mapping")).toHaveLength(1);
    expect(mouseOnlyControls()).toEqual([]);
    press(button("Запустить анализ"));
    await flush();

    arrive("Проверка неопределённостей");
    press(within(article("Перчатки нитрил. р.М")).getAllByRole("radio")[0]);
    press(button("Подтвердить", article("Лидокаин 2% 2 мл")));
    press(button("Не пересчитывать этот материал", article("Бинт стерильный 5×10")));
    press(button("Верно", article("Шприц 5 мл")));
    const chlor = article("Хлоргексидин 0,05% 100 мл");
    press(button("Изменить", chlor));
    typeInto(within(chlor).getByRole("textbox", { name: "Количество" }), "100");
    press(button("Подтвердить", chlor));
    press(button("Верно", article("Маска мед.")));
    press(screen.getByRole("radio", { name: /Пересчитать итог/ }));
    press(screen.getByRole("checkbox", { name: "Продолжить без этих расчётов" }));
    expect(mouseOnlyControls()).toEqual([]);
    press(button("Применить и продолжить"));
    await flush();

    arrive("Предпросмотр изменений");
    const materials = screen.getByRole("tab", { name: /^Материалы/ });
    act(() => materials.focus());
    fireEvent.keyDown(materials, { key: "ArrowRight" });
    const calcs = screen.getByRole("tab", { name: /^Наборы и техкарты/ });
    expect(document.activeElement).toBe(calcs);
    press(button(/^Было/));
    press(within(screen.getByRole("row", { name: /Лечение кариеса/ })).getByRole("button", { expanded: false }));
    await flush();
    expect(screen.getByRole("table", { name: "Расшифровка «Лечение кариеса»" })).toBeTruthy();
    expect(mouseOnlyControls()).toEqual([]);
    press(button("Сформировать файлы"));
    await flush();

    arrive("Готово.");
    press(button("Открыть отчёт"));
    await flush();
    expect(fake.callsOf("open_path")).toHaveLength(1);
    press(button("Новый пересчёт", document.getElementById("main")!));
    await flush();
    arrive("Файлы для пересчёта");
  });
});

describe("keyboard on the other screens", () => {
  const entry = {
    id: "h-1",
    created_at: "2026-12-14T09:30:00Z",
    output_dir: "/home/anna/Documents/Тальмира/Пересчёт 14.12.2026",
    report_path: "/home/anna/Documents/Тальмира/Пересчёт 14.12.2026/Отчёт.xlsx",
    threshold_pct: 5,
    stats: { materials_total: 410, materials_changed: 21, sets_recalculated: 3, techcards_affected: 1, cells_changed: 90, review_required: 0, unit_questions: 0 },
    files: [],
  };
  const signedOut = { logged_in: false, user: null, organization: null, from_cache: false };

  it.each<[string, () => Promise<void>]>([
    ["the sign-in with registration, the code and local work", async () => {
      scriptStartup(fake, { auth: signedOut });
      fake.on("auth_register", null);
      renderApp();
      await flush();
      expect(mouseOnlyControls()).toEqual([]);
      const register = screen.getByRole("tab", { name: "Регистрация" });
      act(() => screen.getByRole("tab", { name: "Вход" }).focus());
      fireEvent.keyDown(document.activeElement!, { key: "ArrowRight" });
      expect(document.activeElement).toBe(register);
      typeInto(screen.getByLabelText("Электронная почта"), "anna@clinic.ru");
      typeInto(screen.getByLabelText("Пароль"), "секретный пароль");
      typeInto(screen.getByLabelText("Название организации"), "Клиника");
      expect(mouseOnlyControls()).toEqual([]);
      // Enter in any field submits: the button is its form's submit button.
      const create = button("Создать аккаунт") as HTMLButtonElement;
      expect(create.type).toBe("submit");
      expect(create.form).toBe((screen.getByLabelText("Пароль") as HTMLInputElement).form);
      press(create);
      await flush();
      const code = screen.getByLabelText("Код из письма") as HTMLInputElement;
      expect(document.activeElement).toBe(code);
      const confirm = button("Подтвердить") as HTMLButtonElement;
      expect(confirm.type).toBe("submit");
      expect(confirm.form).toBe(code.form);
      expect(mouseOnlyControls()).toEqual([]);
      press(button("Работать без входа"));
      expect(mouseOnlyControls()).toEqual([]);
    }],
    ["the settings", async () => {
      scriptStartup(fake);
      engine.on("memory.stats", { material_mappings: 1, aliases: 1, unit_conversions: 1, schema_mappings: 1, confirmations: 1 });
      renderApp();
      await flush();
      press(button("Настройки"));
      await flush();
      expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1, name: "Настройки" }));
    }],
    ["the history", async () => {
      scriptStartup(fake);
      fake.on("history_list", [entry]);
      renderApp();
      await flush();
      press(button("История"));
      await flush();
      press(button("Отчёт"));
      await flush();
      expect(fake.callsOf("open_path")[0].args).toEqual({ path: entry.report_path });
    }],
    ["the feedback dialog", async () => {
      scriptStartup(fake);
      fake.on("pick_files", [{ path: "/home/anna/a.png", name: "a.png", size: 10 }]);
      renderApp();
      await flush();
      press(button("Обратная связь"));
      const dialog = screen.getByRole("dialog", { name: "Обратная связь" });
      press(within(dialog).getByRole("radio", { name: "Другое" }));
      press(button("Приложить файлы", dialog));
      await flush();
      expect(within(dialog).getByRole("button", { name: "Убрать «a.png»" })).toBeTruthy();
    }],
    ["the assistant", async () => {
      scriptStartup(fake);
      fake.on("api_request", { status: 200, body: { reply: "Откройте шаг «Структура»." } });
      renderApp();
      await flush();
      press(button("Помощник"));
      const panel = document.getElementById("assistant-panel")!;
      expect(document.activeElement).toBe(within(panel).getByLabelText("Вопрос помощнику"));
      press(button("Как исправить определение колонок?", panel));
      await flush();
      expect(within(panel).getByText("Откройте шаг «Структура».")).toBeTruthy();
    }],
  ])("%s", async (_name, walk) => {
    await walk();
    expect(mouseOnlyControls()).toEqual([]);
  });

  it("finds a control only the pointer can use", () => {
    render(
      <div>
        <div onClick={() => undefined}>Плитка</div>
        <label>
          <input type="radio" className="hidden" onClick={() => undefined} />
          Вариант
        </label>
        <button type="button" onClick={() => undefined}>
          Кнопка
        </button>
      </div>,
    );
    expect(mouseOnlyControls()).toEqual(["<div> Плитка: takes no focus", "<label> Вариант: its control not displayed"]);
  });
});
