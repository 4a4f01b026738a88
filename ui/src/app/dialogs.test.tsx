// Every dialog of the page opens as a modal of the web view (the rest of the
// page is out of reach, so the keyboard focus stays inside), and Escape closes
// it without doing what its buttons would do.
import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PRICES_PATH, analysisWithQuestions, pricesInspection, techcardsInspection } from "../test/engineFixtures";
import { SIGNED_IN, flush, renderApp, scriptStartup, type Startup } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";
import { renderRunArea } from "../test/runArea";
import { ScriptedEngine } from "../test/scriptedEngine";

const fake = setUpPageBridge();
let engine: ScriptedEngine;
let modals: HTMLDialogElement[];
beforeEach(() => {
  engine = new ScriptedEngine(fake);
  engine
    .opensSessions()
    .on("files.inspect", (p: Record<string, unknown>) => (p.role === "prices" ? pricesInspection("f-p", String(p.path)) : techcardsInspection("f-t", String(p.path))));
  modals = [];
  const showModal = HTMLDialogElement.prototype.showModal;
  vi.spyOn(HTMLDialogElement.prototype, "showModal").mockImplementation(function (this: HTMLDialogElement) {
    modals.push(this);
    showModal.call(this);
  });
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const UNVERIFIED: Startup = { auth: { ...SIGNED_IN, user: { ...SIGNED_IN.user!, email_verified: false } } };

/** What the web view does on Escape in a modal dialog. */
function pressEscape(dialog: HTMLElement) {
  act(() => {
    dialog.dispatchEvent(new Event("cancel", { cancelable: true }));
  });
}

async function onFilesStep(startup: Startup = {}) {
  scriptStartup(fake, startup);
  const run = await renderRunArea();
  fireEvent.click(screen.getByRole("button", { name: "Начать пересчёт" }));
  await flush();
  return run;
}

function dropPhotos(role: string) {
  vi.stubGlobal("devicePixelRatio", 1);
  document.elementFromPoint = () => document.querySelector(`[data-dropzone="${role}"]`);
  act(() => fake.emit("files://drag", { type: "drop", paths: ["/home/anna/скан 1.jpg", "/home/anna/скан 2.png"], position: { x: 5, y: 5 } }));
}

interface Case {
  open: () => Promise<HTMLElement>;
  /** What must not have happened after Escape. */
  unchanged: () => void;
}

const cases: Record<string, () => Case> = {
  "image consent": () => {
    let files = () => [] as unknown[];
    return {
      open: async () => {
        const run = await onFilesStep();
        files = () => run().state.files;
        dropPhotos("techcards");
        return screen.getByRole("dialog", { name: "Отправить изображение на распознавание?" });
      },
      unchanged: () => {
        expect(files()).toEqual([]);
        expect(engine.callsOf("files.inspect")).toEqual([]);
      },
    };
  },
  "image refusal": () => ({
    open: async () => {
      await onFilesStep(UNVERIFIED);
      dropPhotos("techcards");
      return screen.getByRole("dialog", { name: "Изображение не получится распознать" });
    },
    unchanged: () => expect(engine.callsOf("files.inspect")).toEqual([]),
  }),
  "restart of the run": () => {
    let state = () => ({}) as object;
    return {
      open: async () => {
        const run = await onFilesStep();
        state = () => run().state;
        await act(() => run().addFiles("prices", [{ path: PRICES_PATH, name: "Изменение цен март.xlsx" }]));
        fireEvent.click(screen.getByRole("button", { name: "Начать заново" }));
        return screen.getByRole("dialog", { name: "Начать пересчёт заново?" });
      },
      unchanged: () => {
        expect(state()).toMatchObject({ session_id: "s-1", files: [{ name: "Изменение цен март.xlsx" }] });
        expect(engine.callsOf("session.close")).toEqual([]);
      },
    };
  },
  "confirm-all": () => ({
    open: async () => {
      const run = await onFilesStep();
      engine.on("analysis.run", analysisWithQuestions());
      await act(() => run().runAnalysis());
      fireEvent.click(screen.getByRole("button", { name: /^Подтвердить все/ }));
      return screen.getByRole("dialog", { name: /^Подтвердить 2/ });
    },
    unchanged: () => {
      expect(engine.callsOf("review.resolve")).toEqual([]);
      expect(screen.getAllByRole("button", { name: "Верно" })).toHaveLength(3);
    },
  }),
  "e-mail confirmation": () => ({
    open: async () => {
      scriptStartup(fake, UNVERIFIED);
      renderApp();
      await flush();
      fireEvent.click(screen.getByRole("button", { name: "Ввести код" }));
      return screen.getByRole("dialog", { name: "Подтвердите e-mail" });
    },
    unchanged: () => {
      expect(fake.callsOf("api_request")).toEqual([]);
      expect(screen.getByRole("button", { name: "Ввести код" })).toBeTruthy();
    },
  }),
  feedback: () => ({
    open: async () => {
      scriptStartup(fake);
      renderApp();
      await flush();
      fireEvent.click(screen.getByRole("button", { name: "Обратная связь" }));
      fireEvent.click(screen.getByRole("radio", { name: "Другое" }));
      fireEvent.change(screen.getByLabelText("Сообщение"), { target: { value: "Не отправлять" } });
      return screen.getByRole("dialog", { name: "Обратная связь" });
    },
    unchanged: () => expect(fake.callsOf("feedback_submit")).toEqual([]),
  }),
  "refused close": () => ({
    open: async () => {
      scriptStartup(fake);
      renderApp();
      await flush();
      act(() => fake.emit("app://close-blocked", { message: "Файлы ещё формируются — дождитесь окончания." }));
      return screen.getByRole("dialog", { name: "Окно пока нельзя закрыть" });
    },
    unchanged: () => undefined,
  }),
};

describe("dialogs", () => {
  it.each(Object.keys(cases))("%s opens as a modal and closes on Escape, changing nothing", async (name) => {
    const c = cases[name]();
    const dialog = await c.open();
    expect(modals).toContain(dialog);
    expect(dialog.hasAttribute("open")).toBe(true);
    // Its own close button is there for the keyboard as well.
    expect(within(dialog).getByRole("button", { name: "Закрыть" })).toBeTruthy();
    pressEscape(dialog);
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(dialog.isConnected && dialog.hasAttribute("open")).toBe(false);
    c.unchanged();
  });

  it("the confirm-all dialog keeps its check box through Escape and clears it after confirming", async () => {
    const c = cases["confirm-all"]();
    let dialog = await c.open();
    fireEvent.click(within(dialog).getByRole("checkbox", { name: "Запомнить для следующих пересчётов" }));
    pressEscape(dialog);
    fireEvent.click(screen.getByRole("button", { name: /^Подтвердить все/ }));
    dialog = screen.getByRole("dialog");
    const box = within(dialog).getByRole("checkbox", { name: "Запомнить для следующих пересчётов" }) as HTMLInputElement;
    expect(box.checked).toBe(true);
    // The engine asks again under new ids, so the button offers them anew.
    const again = analysisWithQuestions();
    engine.on("review.resolve", { ...again, confirmations: again.confirmations.map((c) => ({ ...c, confirm_id: `${c.confirm_id}-2` })) });
    fireEvent.click(within(dialog).getByRole("button", { name: "Подтвердить 2" }));
    await flush();
    expect(engine.callsOf("review.resolve")[0].params.decisions).toEqual([{ kind: "confirm", confirm_ids: ["m:42", "u:7"], remember: true }]);
    fireEvent.click(screen.getByRole("button", { name: /^Подтвердить все/ }));
    expect((within(screen.getByRole("dialog")).getByRole("checkbox", { name: "Запомнить для следующих пересчётов" }) as HTMLInputElement).checked).toBe(false);
  });
});
