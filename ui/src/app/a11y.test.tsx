// Every screen and dialog the user can reach, checked by axe-core as the
// page renders it: a violation of impact moderate or worse fails. Colour
// contrast needs a layout and painted styles, which jsdom has not: that rule
// is off here and is left to the real window.
import { act, fireEvent, render, screen } from "@testing-library/react";
import axe from "axe-core";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { analysisSettled, analysisWithQuestions, generationReply } from "../test/engineFixtures";
import { SIGNED_IN, SIGNED_OUT, flush, renderApp, scriptStartup, type Startup } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";
import { renderShellWithRun } from "../test/runArea";
import { ScriptedEngine } from "../test/scriptedEngine";
import { App } from "./Root";

const fake = setUpPageBridge();
let engine: ScriptedEngine;
beforeAll(() => {
  // What the page's own index.html gives the document.
  document.documentElement.lang = "ru";
  document.title = "Тальмира";
});
beforeEach(() => {
  engine = new ScriptedEngine(fake);
  engine.on("session.create", { session_id: "s-1" }).on("session.close", null).on("memory.stats", {
    material_mappings: 21,
    aliases: 3,
    unit_conversions: 1,
    schema_mappings: 2,
    confirmations: 4,
  });
});

const SERIOUS = new Set(["moderate", "serious", "critical"]);

/** The violations of impact moderate or worse on the page as it stands, one line each. */
async function violations(): Promise<string[]> {
  const result = await axe.run(document, { rules: { "color-contrast": { enabled: false } }, resultTypes: ["violations"] });
  return result.violations
    .filter((v) => SERIOUS.has(v.impact ?? ""))
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

const press = (name: string | RegExp) => fireEvent.click(screen.getByRole("button", { name }));
const UNVERIFIED: Startup = { auth: { ...SIGNED_IN, user: { ...SIGNED_IN.user!, email_verified: false } } };

async function shell(startup: Startup = {}) {
  scriptStartup(fake, startup);
  renderApp();
  await flush();
}

const screens: Record<string, () => Promise<void>> = {
  "start-up": async () => {
    fake.hold("app_info").on("settings_get", {}).on("auth_status", SIGNED_OUT);
    render(<App />);
  },
  "start-up failure": async () => {
    fake.reject("app_info", { kind: "internal", code: "IO_ERROR", message: "Не удалось прочитать данные программы." });
    fake.on("settings_get", {}).on("auth_status", SIGNED_OUT);
    render(<App />);
    await flush();
    expect(screen.getByRole("button", { name: "Повторить запуск" })).toBeTruthy();
  },
  "sign-in": async () => {
    await shell({ auth: SIGNED_OUT });
    press("Войти");
    await flush();
  },
  registration: async () => {
    await shell({ auth: SIGNED_OUT });
    fireEvent.click(screen.getByRole("tab", { name: "Регистрация" }));
  },
  "code after registration": async () => {
    await shell({ auth: SIGNED_OUT });
    fireEvent.click(screen.getByRole("tab", { name: "Регистрация" }));
    fireEvent.change(screen.getByLabelText("Электронная почта"), { target: { value: "anna@clinic.ru" } });
    fireEvent.change(screen.getByLabelText("Пароль"), { target: { value: "12345678" } });
    fireEvent.change(screen.getByLabelText("Название организации"), { target: { value: "Улыбка" } });
    fake.on("auth_register", null);
    press("Создать аккаунт");
    await flush();
    expect(screen.getByLabelText("Код из письма")).toBeTruthy();
  },
  "work without signing in": async () => {
    await shell({ auth: SIGNED_OUT });
    press("Работать без входа");
  },
  "run start, offline, unconfirmed address": async () => {
    await shell({ ...UNVERIFIED, info: { online: false } });
  },
  "files step": async () => {
    const run = await renderShellWithRunAfter();
    await act(() => run().startRun());
  },
  "review step": async () => {
    const run = await renderShellWithRunAfter();
    await act(() => run().startRun());
    engine.on("analysis.run", analysisWithQuestions());
    await act(() => run().runAnalysis());
  },
  "preview step": async () => {
    const run = await renderShellWithRunAfter();
    await act(() => run().startRun());
    engine.on("analysis.run", analysisSettled());
    await act(() => run().runAnalysis());
  },
  "result step": async () => {
    const run = await renderShellWithRunAfter();
    await act(() => run().startRun());
    engine.on("analysis.run", analysisSettled());
    await act(() => run().runAnalysis());
    fake.on("generate_outputs", generationReply());
    await act(() => run().generate());
    await flush();
  },
  "empty history": async () => {
    await shell();
    press("История");
  },
  history: async () => {
    scriptStartup(fake);
    fake.on("history_list", [
      {
        id: "h-1",
        created_at: "2026-12-15T12:00:00Z",
        output_dir: "/home/anna/Documents/Тальмира/Пересчёт 15.12.2026",
        report_path: "/home/anna/Documents/Тальмира/Пересчёт 15.12.2026/Отчёт.xlsx",
        threshold_pct: 5,
        stats: { materials_total: 4, materials_changed: 2, sets_recalculated: 1, techcards_affected: 3, cells_changed: 9, review_required: 0, unit_questions: 0 },
        files: [],
      },
    ]);
    renderApp();
    await flush();
    press("История");
  },
  "settings, signed in": async () => {
    await shell();
    press("Настройки");
    await flush();
  },
  "settings, without an account": async () => {
    await shell({ auth: SIGNED_OUT, settings: { skip_auth: true } });
    press("Настройки");
    await flush();
  },
  "feedback dialog": async () => {
    await shell();
    press("Обратная связь");
  },
  "feedback from the sign-in screen": async () => {
    await shell({ auth: SIGNED_OUT });
    press("Обратная связь");
  },
  "e-mail confirmation dialog": async () => {
    await shell(UNVERIFIED);
    press("Ввести код");
  },
  assistant: async () => {
    await shell();
    press("Помощник");
  },
};

async function renderShellWithRunAfter() {
  scriptStartup(fake);
  return renderShellWithRun();
}

describe("accessibility", () => {
  it.each(Object.keys(screens))("%s has no violation of impact moderate or worse", async (name) => {
    await screens[name]();
    expect(await violations()).toEqual([]);
  });
});
