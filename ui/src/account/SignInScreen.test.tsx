import { act, fireEvent, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { diagnostics } from "../bridge";
import { SIGNED_IN, SIGNED_OUT, flush, renderApp, scriptStartup } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";

const fake = setUpPageBridge();
afterEach(() => {
  vi.useRealTimers();
});

const UNVERIFIED = { ...SIGNED_IN, user: { ...SIGNED_IN.user!, email_verified: false } };

async function openSignIn(settings: { skip_auth?: boolean } = {}) {
  scriptStartup(fake, { auth: SIGNED_OUT, settings });
  renderApp();
  await flush();
}

const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const press = (name: string) => fireEvent.click(screen.getByRole("button", { name }));
const tab = (name: string) => fireEvent.click(screen.getByRole("tab", { name }));
const shellShown = () => screen.queryByRole("navigation", { name: "Разделы" }) !== null;
const alertText = () => screen.queryByRole("alert")?.textContent ?? null;

async function submit(name: string) {
  press(name);
  await flush();
}

describe("sign-in form", () => {
  it.each<[string, boolean]>([
    ["anna@clinic.ru", true],
    ["  anna@clinic.ru  ", true],
    ["anna@clinic", false],
    ["anna@.ru", false],
    ["a@b.c", true],
    ["an na@clinic.ru", false],
    ["anna@cl@inic.ru", false],
    ["", false],
  ])("e-mail %j passes the check: %s", async (email, ok) => {
    await openSignIn();
    fake.on("auth_login", SIGNED_IN);
    type("Электронная почта", email);
    type("Пароль", "secret");
    await submit("Войти");
    expect(screen.queryByText("Укажите почту в формате name@clinic.ru.") === null).toBe(ok);
    expect(fake.callsOf("auth_login").map((c) => c.args)).toEqual(ok ? [{ email: email.trim(), password: "secret" }] : []);
  });

  it("shows its messages only after a submit, and drops them on a tab switch", async () => {
    await openSignIn();
    expect(screen.queryByText("Введите пароль.")).toBeNull();
    await submit("Войти");
    expect(screen.getByText("Введите пароль.")).toBeTruthy();
    expect(screen.getByText("Укажите почту в формате name@clinic.ru.")).toBeTruthy();
    tab("Регистрация");
    expect(screen.queryByText("Укажите почту в формате name@clinic.ru.")).toBeNull();
    tab("Вход");
    expect(screen.queryByText("Введите пароль.")).toBeNull();
    expect(fake.callsOf("auth_login")).toHaveLength(0);
  });

  it("sends a short password and one of blanks as typed, and lands in the shell", async () => {
    await openSignIn();
    fake.on("auth_login", SIGNED_IN);
    type("Электронная почта", "anna@clinic.ru");
    type("Пароль", "       ");
    await submit("Войти");
    expect(fake.callsOf("auth_login")[0].args).toEqual({ email: "anna@clinic.ru", password: "       " });
    expect(diagnostics.entries.map((e) => e.name)).toContain("auth:login");
    expect(shellShown()).toBe(true);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("opens the confirmation dialog after signing in with an unconfirmed address", async () => {
    await openSignIn();
    fake.on("auth_login", UNVERIFIED);
    type("Электронная почта", "anna@clinic.ru");
    type("Пароль", "secret12");
    await submit("Войти");
    expect(shellShown()).toBe(true);
    expect(screen.getByRole("dialog", { name: "Подтвердите e-mail" })).toBeTruthy();
  });

  it.each<[string, object, string]>([
    ["a network failure", { kind: "network", code: "OFFLINE", message: "Нет связи." }, "Нет связи с сервером. Войти сейчас нельзя — можно продолжить без входа и войти позже."],
    ["a refusal", { kind: "http", code: "INVALID_CREDENTIALS", message: "Неверная почта или пароль." }, "Неверная почта или пароль."],
  ])("shows %s and keeps the fields", async (_name, err, shown) => {
    await openSignIn();
    fake.reject("auth_login", err);
    type("Электронная почта", "anna@clinic.ru");
    type("Пароль", "secret12");
    await submit("Войти");
    expect(alertText()).toBe(shown);
    expect((screen.getByLabelText("Пароль") as HTMLInputElement).value).toBe("secret12");
    expect(screen.getByRole("button", { name: "Войти" }).getAttribute("aria-busy")).toBeNull();
  });

  it("switches tabs with the arrow keys, keeping only the selected one in the Tab order", async () => {
    await openSignIn();
    const login = screen.getByRole("tab", { name: "Вход" });
    expect(login.getAttribute("aria-selected")).toBe("true");
    expect(login.tabIndex).toBe(0);
    fireEvent.keyDown(login, { key: "ArrowRight" });
    const register = screen.getByRole("tab", { name: "Регистрация" });
    expect(register.getAttribute("aria-selected")).toBe("true");
    expect(document.activeElement).toBe(register);
    expect(screen.getByRole("tab", { name: "Вход" }).tabIndex).toBe(-1);
    fireEvent.keyDown(register, { key: "ArrowLeft" });
    expect(document.activeElement).toBe(screen.getByRole("tab", { name: "Вход" }));
  });
});

describe("sign-in form focus", () => {
  it("opens with the focus in the e-mail field, where typing starts", async () => {
    await openSignIn();
    expect(document.activeElement).toBe(screen.getByLabelText("Электронная почта"));
    const user = userEvent.setup();
    await user.keyboard("anna@clinic.ru");
    expect((screen.getByLabelText("Электронная почта") as HTMLInputElement).value).toBe("anna@clinic.ru");
  });

  it.each<[string, string, string]>([
    ["an empty form", "", "Электронная почта"],
    ["a missing password", "anna@clinic.ru", "Пароль"],
  ])("moves the focus to the first invalid field after submitting %s", async (_name, email, label) => {
    await openSignIn();
    const user = userEvent.setup();
    if (email) await user.type(screen.getByLabelText("Электронная почта"), email);
    await user.click(screen.getByRole("button", { name: "Войти" }));
    await flush();
    expect(document.activeElement).toBe(screen.getByLabelText(label));
    expect(fake.callsOf("auth_login")).toHaveLength(0);
  });
});

describe("the field the focus lands on after a failed submit", () => {
  /** What assistive technology reads of a field at the moment it takes the focus. */
  function watchFocus() {
    const seen: Array<{ label: string; invalid: string | null; message: string }> = [];
    const onFocus = (e: FocusEvent) => {
      const el = e.target as HTMLInputElement;
      if (el.tagName !== "INPUT") return;
      const ids = (el.getAttribute("aria-describedby") ?? "").split(" ").filter(Boolean);
      seen.push({
        label: el.labels?.[0]?.textContent ?? "",
        invalid: el.getAttribute("aria-invalid"),
        message: ids.map((id) => document.getElementById(id)?.textContent ?? "").join(" "),
      });
    };
    document.addEventListener("focusin", onFocus, true);
    return { seen, stop: () => document.removeEventListener("focusin", onFocus, true) };
  }

  it.each<[string, "Вход" | "Регистрация", Array<[string, string]>, string, string]>([
    ["an empty sign-in form", "Вход", [], "Электронная почта", "Укажите почту в формате name@clinic.ru."],
    ["a sign-in without a password", "Вход", [["Электронная почта", "anna@clinic.ru"]], "Пароль", "Введите пароль."],
    [
      "a registration with a one-letter organisation",
      "Регистрация",
      [
        ["Электронная почта", "anna@clinic.ru"],
        ["Пароль", "надёжный-пароль"],
        ["Название организации", "А"],
      ],
      "Название организации",
      "Укажите название клиники или компании.",
    ],
  ])("is marked invalid and described by its message when it takes the focus: %s", async (_name, tabName, typed, label, message) => {
    await openSignIn();
    const user = userEvent.setup();
    await user.click(screen.getByRole("tab", { name: tabName }));
    for (const [field, text] of typed) await user.type(screen.getByLabelText(field), text);
    const { seen, stop } = watchFocus();
    try {
      await user.click(screen.getByRole("button", { name: tabName === "Вход" ? "Войти" : "Создать аккаунт" }));
      await flush();
    } finally {
      stop();
    }
    expect(document.activeElement).toBe(screen.getByLabelText(label));
    const landed = seen.filter((s) => s.label.startsWith(label));
    expect(landed.length).toBeGreaterThan(0);
    expect(landed[0]).toMatchObject({ invalid: "true" });
    expect(landed[0].message).toContain(message);
  });
});

describe("registration and the code", () => {
  async function register() {
    await openSignIn();
    tab("Регистрация");
    type("Электронная почта", " anna@clinic.ru ");
    type("Пароль", "12345678");
    type("Название организации", "  Улыбка ");
    fireEvent.change(screen.getByLabelText(/^Ваше имя/), { target: { value: "   " } });
  }

  it.each<[string, string, string, string]>([
    ["a 7-character password", "1234567", "Улыбка", "Не короче 8 символов."],
    ["a 1-character organisation", "12345678", "  У ", "Укажите название клиники или компании."],
  ])("refuses %s", async (_name, password, organization, message) => {
    await openSignIn();
    tab("Регистрация");
    type("Электронная почта", "anna@clinic.ru");
    type("Пароль", password);
    type("Название организации", organization);
    await submit("Создать аккаунт");
    expect(fake.callsOf("auth_register")).toHaveLength(0);
    const note = screen.getByText(message);
    expect(note.className).toContain("text-danger-ink");
  });

  it("registers with trimmed fields and a blank name as null, then asks for the code with the resend on hold", async () => {
    vi.useFakeTimers();
    await register();
    fake.on("auth_register", { status: "pending" });
    await submit("Создать аккаунт");
    expect(fake.callsOf("auth_register")[0].args).toEqual({
      email: "anna@clinic.ru",
      password: "12345678",
      organization_name: "Улыбка",
      full_name: null,
    });
    expect(diagnostics.entries.map((e) => e.name)).toContain("auth:registered");
    expect(screen.getByRole("heading", { name: "Подтвердите e-mail" })).toBeTruthy();
    expect(screen.getByText("anna@clinic.ru").tagName).toBe("STRONG");
    const resend = () => screen.getByRole("button", { name: /^Отправить код ещё раз/ }) as HTMLButtonElement;
    expect(resend().textContent).toBe("Отправить код ещё раз — через 1:00");
    expect(resend().disabled).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(59_000));
    expect(resend().textContent).toBe("Отправить код ещё раз — через 0:01");
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(resend().textContent).toBe("Отправить код ещё раз");
    expect(resend().disabled).toBe(false);

    // A failed resend holds the button for another minute as well.
    fake.reject("auth_resend_code", { kind: "http", code: "TOO_MANY_REQUESTS", message: "Слишком часто." });
    fireEvent.click(resend());
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(alertText()).toBe("Слишком часто.");
    expect(fake.callsOf("auth_resend_code")[0].args).toEqual({ email: "anna@clinic.ru" });
    expect(resend().textContent).toBe("Отправить код ещё раз — через 1:00");
  });

  it("keeps only six digits of what is typed or pasted, and confirms with them", async () => {
    await register();
    fake.on("auth_register", null).on("auth_verify_email", SIGNED_IN);
    await submit("Создать аккаунт");
    const field = screen.getByLabelText("Код из письма") as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    const confirm = screen.getByRole("button", { name: "Подтвердить" }) as HTMLButtonElement;
    fireEvent.change(field, { target: { value: "abc" } });
    expect(field.value).toBe("");
    fireEvent.change(field, { target: { value: "12345" } });
    expect(confirm.disabled).toBe(true);
    fireEvent.change(field, { target: { value: "12-34 56 7" } });
    expect(field.value).toBe("123456");
    expect(confirm.disabled).toBe(false);
    fireEvent.click(confirm);
    await flush();
    expect(fake.callsOf("auth_verify_email")[0].args).toEqual({ email: "anna@clinic.ru", code: "123456" });
    expect(diagnostics.entries.map((e) => e.name)).toContain("auth:email_verified");
    expect(shellShown()).toBe(true);
  });

  it.each(["305 117", "305-117", " 305 - 117 "])("takes a pasted code %j as its six digits", async (pasted) => {
    await register();
    fake.on("auth_register", null).on("auth_verify_email", SIGNED_IN);
    await submit("Создать аккаунт");
    const user = userEvent.setup();
    const field = screen.getByLabelText("Код из письма") as HTMLInputElement;
    await user.click(field);
    await user.paste(pasted);
    expect(field.value).toBe("305117");
    expect((screen.getByRole("button", { name: "Подтвердить" }) as HTMLButtonElement).disabled).toBe(false);
    // Typing past the sixth digit changes nothing.
    await user.type(field, "9");
    expect(field.value).toBe("305117");
  });

  it("returns to the sign-in form with a note when the address is already confirmed", async () => {
    await register();
    fake.on("auth_register", null).reject("auth_verify_email", { kind: "http", code: "ALREADY_VERIFIED", message: "Уже подтверждён." });
    await submit("Создать аккаунт");
    fireEvent.change(screen.getByLabelText("Код из письма"), { target: { value: "654321" } });
    await submit("Подтвердить");
    expect(screen.getByRole("tab", { name: "Вход" }).getAttribute("aria-selected")).toBe("true");
    expect((screen.getByLabelText("Электронная почта") as HTMLInputElement).value).toBe("anna@clinic.ru");
    expect(screen.getByText("Этот e-mail уже подтверждён — войдите с паролем.")).toBeTruthy();
    expect(screen.queryByText("Уже подтверждён.")).toBeNull();
  });

  it("leaves the code for the password form or for another address", async () => {
    await register();
    fake.on("auth_register", null);
    await submit("Создать аккаунт");
    press("Указать другой e-mail");
    expect(screen.getByRole("tab", { name: "Регистрация" }).getAttribute("aria-selected")).toBe("true");
    type("Пароль", "87654321");
    await submit("Создать аккаунт");
    press("Войти с паролем");
    expect((screen.getByLabelText("Электронная почта") as HTMLInputElement).value).toBe("anna@clinic.ru");
    expect((screen.getByLabelText("Пароль") as HTMLInputElement).value).toBe("");
  });
});

describe("work without an account", () => {
  it("offers local work when not chosen before, and back to the program when it was", async () => {
    await openSignIn();
    expect(screen.queryByRole("button", { name: "Продолжить без входа" })).toBeNull();
    press("Работать без входа");
    expect(screen.getByRole("heading", { name: "Работа без входа" })).toBeTruthy();
    expect(screen.getByText(/формирование обновлённых файлов/)).toBeTruthy();
    press("Вернуться ко входу");
    expect(screen.getByRole("tab", { name: "Вход" })).toBeTruthy();
  });

  it("shows a failed save in the card and stays", async () => {
    await openSignIn();
    fake.reject("settings_set", { kind: "internal", code: "IO_ERROR", message: "Не удалось сохранить настройки." });
    press("Работать без входа");
    await submit("Продолжить без входа");
    expect(alertText()).toBe("Не удалось сохранить настройки.");
    expect(shellShown()).toBe(false);
  });

  it("goes back to the program without storing anything when local work was chosen before", async () => {
    scriptStartup(fake, { auth: SIGNED_OUT, settings: { skip_auth: true } });
    renderApp();
    await flush();
    fireEvent.click(screen.getAllByRole("button", { name: "Войти" })[0]);
    expect(screen.queryByRole("button", { name: "Работать без входа" })).toBeNull();
    press("Продолжить без входа");
    expect(shellShown()).toBe(true);
    expect(fake.callsOf("settings_set")).toHaveLength(0);
  });

  it("opens the feedback dialog from the sign-in screen", async () => {
    await openSignIn();
    press("Обратная связь");
    expect(screen.getByRole("dialog", { name: "Обратная связь" })).toBeTruthy();
  });
});

describe("confirming the address later", () => {
  async function openDialog() {
    scriptStartup(fake, { auth: UNVERIFIED });
    renderApp();
    await flush();
    const banner = screen.getByText("Подтвердите e-mail, чтобы включить подсказки ИИ и «Помощника».");
    fireEvent.click(within(banner.parentElement!).getByRole("button", { name: "Ввести код" }));
    return screen.getByRole("dialog", { name: "Подтвердите e-mail" });
  }

  it("confirms through the service, refreshes the status and closes", async () => {
    const dialog = await openDialog();
    expect(within(dialog).getByText(UNVERIFIED.user.email)).toBeTruthy();
    expect((within(dialog).getByRole("button", { name: "Отправить код ещё раз" }) as HTMLButtonElement).disabled).toBe(false);
    fake.on("api_request", { status: 200, body: { ok: true } }).on("auth_status", SIGNED_IN);
    fireEvent.change(within(dialog).getByLabelText("Код из письма"), { target: { value: "111222" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Подтвердить" }));
    await flush();
    expect(fake.callsOf("api_request")[0].args).toEqual({ method: "POST", path: "/v1/auth/verify-email", body: { code: "111222" }, idempotency_key: null, query: null });
    expect(fake.callsOf("auth_status").at(-1)?.args).toEqual({ refresh: true });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.queryByText("Подтвердите e-mail, чтобы включить подсказки ИИ и «Помощника».")).toBeNull();
    expect(screen.getByText(/^E-mail подтверждён\./)).toBeTruthy();
  });

  it("resends through the service and takes an already confirmed address as confirmed", async () => {
    const dialog = await openDialog();
    fake.on("api_request", { status: 200, body: null });
    fireEvent.click(within(dialog).getByRole("button", { name: "Отправить код ещё раз" }));
    await flush();
    expect(fake.callsOf("api_request")[0].args).toMatchObject({ method: "POST", path: "/v1/auth/resend-code", body: null });
    expect(within(dialog).getByText("Новый код отправлен.")).toBeTruthy();

    fake.reject("api_request", { kind: "http", code: "ALREADY_VERIFIED", message: "Уже подтверждён." }).on("auth_status", SIGNED_IN);
    fireEvent.change(within(dialog).getByLabelText("Код из письма"), { target: { value: "111222" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Подтвердить" }));
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.queryByText("Подтвердите e-mail, чтобы включить подсказки ИИ и «Помощника».")).toBeNull();
  });

  it("focuses the code field when it opens and takes a pasted code with a space", async () => {
    const dialog = await openDialog();
    const field = within(dialog).getByLabelText("Код из письма") as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    await userEvent.setup().paste("111 222");
    expect(field.value).toBe("111222");
    expect((within(dialog).getByRole("button", { name: "Подтвердить" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("sends one resend for a double click", async () => {
    const dialog = await openDialog();
    fake.hold("api_request");
    const resend = within(dialog).getByRole("button", { name: "Отправить код ещё раз" }) as HTMLButtonElement;
    await userEvent.setup().dblClick(resend);
    await flush();
    expect(fake.pendingCount("api_request")).toBe(1);
    expect(resend.disabled).toBe(true);
    fake.takePending("api_request").resolve({ status: 200, body: null });
    await flush();
    expect(within(dialog).getByText("Новый код отправлен.")).toBeTruthy();
    expect(within(dialog).getByRole("button", { name: /^Отправить код ещё раз — через 1:00$/ })).toBeTruthy();
  });

  it("shows the network text and closes only on request", async () => {
    const dialog = await openDialog();
    fake.reject("api_request", { kind: "network", code: "OFFLINE", message: "offline" });
    fireEvent.change(within(dialog).getByLabelText("Код из письма"), { target: { value: "111222" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Подтвердить" }));
    await flush();
    expect(within(dialog).getByRole("alert").textContent).toBe("Нет связи с сервером. Проверьте интернет и попробуйте ещё раз.");
    fireEvent.click(within(dialog).getByRole("button", { name: "Подтвердить позже" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
