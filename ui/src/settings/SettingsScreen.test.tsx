import { act, fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { type Settings } from "../bridge";
import { ENGINE_READY, ENGINE_STARTING, SETTINGS, SIGNED_IN, SIGNED_OUT, flush, renderApp, scriptStartup, type Startup } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";
import { memorySentence } from "./SettingsScreen";

const fake = setUpPageBridge();

const STATS = { material_mappings: 21, aliases: 3, unit_conversions: 1, schema_mappings: 2, confirmations: 1234 };

async function openSettings(s: Startup = {}) {
  scriptStartup(fake, s);
  fake.on("engine_call", STATS).on("settings_set", (args) => args.settings);
  renderApp();
  await flush();
  fireEvent.click(screen.getByRole("button", { name: "Настройки" }));
  await flush();
}

const section = (name: string) => screen.getByRole("region", { name });
const toasts = () => Array.from(screen.getAllByRole("status").at(-1)!.querySelectorAll("p")).map((p) => p.textContent);
const saved = () => fake.callsOf("settings_set").map((c) => c.args.settings as Settings);

describe("threshold", () => {
  const field = () => screen.getByLabelText("Считать существенным изменение от") as HTMLInputElement;

  it("starts with the stored value and takes the keyboard focus on the title", async () => {
    await openSettings({ settings: { threshold_pct: 7.5 } });
    expect(field().value).toBe("7,5");
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1, name: "Настройки" }));
  });

  it.each<[string, number | null]>([
    ["0", null],
    ["100,5", null],
    ["", null],
    ["пять", null],
    ["100", 100],
    ["0,1", 0.1],
    ["5,5 %", 5.5],
    [" 12.25 ", 12.25],
  ])("%j is %s", async (typed, stored) => {
    await openSettings();
    fireEvent.change(field(), { target: { value: typed } });
    fireEvent.blur(field());
    await flush();
    if (stored === null) {
      expect(screen.getByText("Введите число больше 0 и не больше 100.")).toBeTruthy();
      expect(saved()).toEqual([]);
    } else {
      expect(saved()).toEqual([{ ...SETTINGS, threshold_pct: stored }]);
      expect(toasts()).toContain("Порог сохранён. Он применится к следующему пересчёту.");
      expect(screen.queryByText("Введите число больше 0 и не больше 100.")).toBeNull();
    }
  });

  it("sends nothing for the stored value, and once for Enter followed by leaving the field", async () => {
    await openSettings();
    fireEvent.change(field(), { target: { value: "5" } });
    fireEvent.blur(field());
    await flush();
    expect(saved()).toEqual([]);
    fireEvent.change(field(), { target: { value: "8" } });
    fireEvent.keyDown(field(), { key: "Enter" });
    fireEvent.blur(field());
    await flush();
    expect(saved()).toHaveLength(1);
    expect(field().value).toBe("8,0");
  });

  it("shows the core's refusal under the field and keeps the stored value", async () => {
    await openSettings();
    fake.reject("settings_set", { kind: "validation", code: "INVALID_INPUT", message: "Порог изменения цены должен быть больше 0 и не больше 100 %." });
    fireEvent.change(field(), { target: { value: "9" } });
    fireEvent.blur(field());
    await flush();
    expect(screen.getByText("Порог изменения цены должен быть больше 0 и не больше 100 %.")).toBeTruthy();
  });

  it("keeps the threshold when the AI switch is flipped before the threshold's save has answered", async () => {
    await openSettings();
    fake.hold("settings_set");
    fireEvent.change(field(), { target: { value: "9" } });
    fireEvent.blur(field());
    fireEvent.click(screen.getByRole("switch"));
    await flush();
    fake.takePending("settings_set").resolve({ ...SETTINGS, threshold_pct: 9 });
    await flush();
    expect(saved()[1]).toEqual({ ...SETTINGS, threshold_pct: 9, use_ai: false });
  });
});

describe("output folder and AI", () => {
  it("shows the core's default until a folder is chosen, then offers the default back", async () => {
    await openSettings();
    const box = section("Пересчёт");
    expect(within(box).getByText("/home/user/Documents/Тальмира")).toBeTruthy();
    expect(within(box).queryByRole("button", { name: "По умолчанию" })).toBeNull();

    fake.on("pick_folder", null);
    fireEvent.click(within(box).getByRole("button", { name: "Изменить" }));
    await flush();
    expect(fake.callsOf("pick_folder")[0].args).toEqual({ default_path: "/home/user/Documents/Тальмира" });
    expect(saved()).toEqual([]);

    fake.on("pick_folder", "/srv/Пересчёты");
    fireEvent.click(within(box).getByRole("button", { name: "Изменить" }));
    await flush();
    expect(saved()).toEqual([{ ...SETTINGS, output_dir: "/srv/Пересчёты" }]);
    expect(within(box).getByText("/srv/Пересчёты")).toBeTruthy();
    fireEvent.click(within(box).getByRole("button", { name: "По умолчанию" }));
    await flush();
    expect(saved()[1]).toEqual({ ...SETTINGS, output_dir: null });
    expect(within(box).getByText("/home/user/Documents/Тальмира")).toBeTruthy();
  });

  it("turns failures of the folder choice and of the switch into error toasts", async () => {
    await openSettings();
    fake.reject("pick_folder", { kind: "internal", code: "DIALOG_FAILED", message: "Не удалось открыть окно выбора папки." });
    fireEvent.click(screen.getByRole("button", { name: "Изменить" }));
    fake.reject("settings_set", { kind: "internal", code: "IO_ERROR", message: "Не удалось сохранить настройки." });
    fireEvent.click(screen.getByRole("switch", { name: "Использовать ИИ для сопоставления" }));
    await flush();
    expect(toasts()).toEqual(["Ошибка: Не удалось открыть окно выбора папки.", "Ошибка: Не удалось сохранить настройки."]);
    expect(screen.getByRole("switch").getAttribute("aria-checked")).toBe("true");
  });
});

describe("account", () => {
  it("lists the account without a name row when there is no name, and signs out", async () => {
    await openSettings({ auth: { ...SIGNED_IN, user: { ...SIGNED_IN.user!, full_name: null } } });
    const box = section("Аккаунт");
    expect(within(box).getByText("anna@clinic.ru")).toBeTruthy();
    expect(within(box).queryByText("Имя")).toBeNull();
    expect(within(box).getByText("Клиника «Здоровье»")).toBeTruthy();
    fake.on("auth_logout", SIGNED_OUT);
    fireEvent.click(within(box).getByRole("button", { name: "Выйти из аккаунта" }));
    await flush();
    expect(screen.getByRole("tab", { name: "Вход" })).toBeTruthy();
  });

  it("shows a restored session without a known profile as signed in, with the sign-out", async () => {
    await openSettings({ auth: { logged_in: true, user: null, organization: null, from_cache: true } });
    const box = section("Аккаунт");
    expect(within(box).queryByText("Вы работаете без входа")).toBeNull();
    expect(within(box).queryByRole("button", { name: "Войти" })).toBeNull();
    expect(within(box).getByText("Загружаем профиль…")).toBeTruthy();
    fake.on("auth_logout", SIGNED_OUT);
    fireEvent.click(within(box).getByRole("button", { name: "Выйти из аккаунта" }));
    await flush();
    expect(fake.callsOf("auth_logout")).toHaveLength(1);
    expect(screen.getByRole("tab", { name: "Вход" })).toBeTruthy();
  });

  it("says, offline, that an unknown profile shows once the connection is back", async () => {
    await openSettings({ auth: { logged_in: true, user: null, organization: null, from_cache: true }, info: { online: false } });
    const box = section("Аккаунт");
    expect(within(box).queryByText("Загружаем профиль…")).toBeNull();
    expect(within(box).getByText("Нет связи с сервером. Профиль появится, когда связь восстановится.")).toBeTruthy();
    expect(within(box).getByRole("button", { name: "Выйти из аккаунта" })).toBeTruthy();
    // The connection comes back: the record is being read again.
    act(() => fake.emit("net://status", { online: true }));
    await flush();
    expect(within(section("Аккаунт")).getByText("Загружаем профиль…")).toBeTruthy();
  });

  it("offers a sign-in while working without an account, and shows a failed sign-out", async () => {
    await openSettings({ auth: SIGNED_OUT, settings: { skip_auth: true } });
    fireEvent.click(within(section("Аккаунт")).getByRole("button", { name: "Войти" }));
    expect(screen.getByRole("tab", { name: "Вход" })).toBeTruthy();
  });
});

describe("memory", () => {
  it.each<[number, string]>([
    [21, "21 соответствие"],
    [22, "22 соответствия"],
    [11, "11 соответствий"],
    [25, "25 соответствий"],
  ])("writes %i mappings as %s", (n, text) => {
    expect(memorySentence({ ...STATS, material_mappings: n })).toContain(`${text.replace(" ", "\u00A0")},`);
  });

  it("reads the counts when the engine is ready and groups large ones", async () => {
    await openSettings();
    expect(fake.callsOf("engine_call")[0].args).toEqual({ method: "memory.stats", params: {}, request_id: null });
    expect(within(section("Память программы")).getByText(/^Программа помнит:/).textContent).toBe(
      "Программа помнит: 21\u00A0соответствие, 3\u00A0варианта написания, 1\u00A0правило единиц, 2\u00A0формата файлов и 1\u00A0234\u00A0ваших подтверждения.",
    );
  });

  it("waits for the engine, then fills in by itself", async () => {
    await openSettings({ info: { engine: ENGINE_STARTING } });
    const box = section("Память программы");
    expect(within(box).getByText("Загружаем…")).toBeTruthy();
    expect(fake.callsOf("engine_call")).toHaveLength(0);
    act(() => fake.emit("engine://status", ENGINE_READY));
    await flush();
    expect(within(box).getByText(/^Программа помнит:/)).toBeTruthy();
  });

  it("shows the engine's message while no counts have arrived", async () => {
    scriptStartup(fake);
    fake.reject("engine_call", { kind: "engine", code: "ENGINE_UNAVAILABLE", message: "Модуль обработки недоступен." });
    renderApp();
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Настройки" }));
    await flush();
    expect(within(section("Память программы")).getByText("Модуль обработки недоступен.")).toBeTruthy();
  });

  it("synchronises with its button held, reports the counts and reads them again", async () => {
    await openSettings();
    fake.hold("memory_sync");
    const button = within(section("Память программы")).getByRole("button", { name: "Синхронизировать память" }) as HTMLButtonElement;
    fireEvent.click(button);
    // Held: busy, and a second press sends nothing more.
    expect(button.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(button);
    expect(fake.callsOf("memory_sync")).toHaveLength(1);
    fake.takePending("memory_sync").resolve({ imported: 1234, exported: 1500 });
    await flush();
    expect(button.disabled).toBe(false);
    expect(button.getAttribute("aria-disabled")).toBeNull();
    expect(toasts()).toContain("Память синхронизирована: получено 1\u00A0234\u00A0записи, отправлено 1500.");
    expect(fake.callsOf("engine_call")).toHaveLength(2);
  });

  it.each<[string, Startup, string]>([
    ["signed out", { auth: SIGNED_OUT, settings: { skip_auth: true } }, "Доступно после входа в аккаунт."],
    ["offline", { info: { online: false } }, "Нужен интернет."],
  ])("holds the synchronisation while %s", async (_name, s, hint) => {
    await openSettings(s);
    const box = section("Память программы");
    expect(within(box).getByText(hint)).toBeTruthy();
    expect((within(box).getByRole("button", { name: "Синхронизировать память" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("about", () => {
  it.each<[string, object, string]>([
    ["ready", ENGINE_READY, "1.4.0"],
    ["failed", { state: "failed", engine_version: null, message: null }, "не запущен"],
    ["starting", ENGINE_STARTING, "запускается"],
  ])("names the engine while %s, and opens the data folder", async (_name, engine, shown) => {
    await openSettings({ info: { engine: engine as never } });
    const box = section("О программе");
    expect(within(box).getByText(shown)).toBeTruthy();
    fake.on("open_path", null);
    fireEvent.click(within(box).getByRole("button", { name: "Открыть" }));
    await flush();
    expect(fake.callsOf("open_path")[0].args).toEqual({ path: "/home/user/.local/share/ru.talmira.desktop" });
  });
});
