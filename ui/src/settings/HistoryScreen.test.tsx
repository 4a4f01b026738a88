import { fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { type HistoryEntry } from "../bridge";
import { flush, renderApp, scriptStartup } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";
import { ScriptedEngine } from "../test/scriptedEngine";

const fake = setUpPageBridge();

const stats = { materials_total: 40, materials_changed: 12, sets_recalculated: 1500, techcards_affected: 7, cells_changed: 90, review_required: 0, unit_questions: 0 };
const entry = (id: string, created_at: string, dir: string): HistoryEntry => ({
  id,
  created_at,
  output_dir: dir,
  report_path: `${dir}/Отчёт.xlsx`,
  threshold_pct: 5,
  stats,
  files: [],
});

async function openHistory(list: unknown[]) {
  scriptStartup(fake);
  fake.on("history_list", list);
  renderApp();
  await flush();
  fireEvent.click(screen.getByRole("button", { name: "История" }));
}

describe("history", () => {
  it("lists the runs in the core's order with their counts and opens folders and reports", async () => {
    await openHistory([
      entry("b", "2026-12-14T09:30:00Z", "/home/user/Documents/Тальмира/Пересчёт 14.12.2026"),
      entry("a", "2026-12-01T21:05:00Z", "/home/user/Documents/Тальмира/Пересчёт 02.12.2026"),
    ]);
    const table = screen.getByRole("table", { name: "Завершённые пересчёты" });
    const rows = within(table).getAllByRole("row").slice(1);
    expect(rows.map((r) => within(r).getAllByRole("cell")[0].textContent)).toEqual([
      "14.12.2026, 12:30/home/user/Documents/Тальмира/Пересчёт 14.12.2026",
      "02.12.2026, 00:05/home/user/Documents/Тальмира/Пересчёт 02.12.2026",
    ]);
    expect(within(rows[0]).getAllByRole("cell").slice(1, 4).map((c) => c.textContent)).toEqual(["12", "1\u00A0500", "7"]);
    // The counts' headings end, for screen readers, in what they count.
    expect(Array.from(table.querySelectorAll("th")).map((h) => h.textContent)).toEqual([
      "Дата и папка",
      "Материалов с существенным изменением цены",
      "Наборов пересчитано",
      "Техкарт затронуто",
      "Действия",
    ]);

    // Each folder's button is described by its whole path, which a screen
    // reader reads with it (the path on screen may be cut at its start).
    expect(rows.map((r) => within(r).getByRole("button", { name: "Открыть папку" })).map((b) => document.getElementById(b.getAttribute("aria-describedby") ?? "")?.textContent)).toEqual([
      "/home/user/Documents/Тальмира/Пересчёт 14.12.2026",
      "/home/user/Documents/Тальмира/Пересчёт 02.12.2026",
    ]);
    expect(within(rows[0]).getByRole("button", { name: "Открыть папку" }).getAttribute("aria-describedby")).not.toBe(
      within(rows[1]).getByRole("button", { name: "Открыть папку" }).getAttribute("aria-describedby"),
    );

    fake.on("open_path", null);
    fireEvent.click(within(rows[1]).getByRole("button", { name: "Открыть папку" }));
    fireEvent.click(within(rows[1]).getByRole("button", { name: "Отчёт" }));
    await flush();
    expect(fake.callsOf("open_path").map((c) => c.args.path)).toEqual([
      "/home/user/Documents/Тальмира/Пересчёт 02.12.2026",
      "/home/user/Documents/Тальмира/Пересчёт 02.12.2026/Отчёт.xlsx",
    ]);
  });

  it("shows the core's message for a folder moved away, and dashes for missing counts", async () => {
    await openHistory([{ ...entry("a", "2026-12-01T09:00:00Z", "/gone"), stats: undefined }]);
    const row = screen.getAllByRole("row")[1];
    expect(within(row).getAllByRole("cell").slice(1, 4).map((c) => c.textContent)).toEqual(["—", "—", "—"]);
    fake.reject("open_path", { kind: "validation", code: "NOT_FOUND", message: "Файл или папка не найдены. Возможно, они были перемещены или удалены." });
    fireEvent.click(within(row).getByRole("button", { name: "Открыть папку" }));
    await flush();
    expect(screen.getByText("Файл или папка не найдены. Возможно, они были перемещены или удалены.")).toBeTruthy();
  });

  it("starts a run from the empty history only when none is under way", async () => {
    const engine = new ScriptedEngine(fake);
    engine.opensSessions();
    await openHistory([]);
    const newRun = () => fireEvent.click(within(screen.getByText("Пересчётов пока нет").parentElement!).getByRole("button", { name: "Новый пересчёт" }));

    // From the run's start screen: a new run with its own engine session.
    newRun();
    await flush();
    expect(engine.callsOf("session.create")).toHaveLength(1);
    expect(screen.queryByRole("button", { name: "Начать пересчёт" })).toBeNull();

    // With that run under way it is resumed, not replaced.
    fireEvent.click(screen.getByRole("button", { name: "История" }));
    newRun();
    await flush();
    expect(engine.callsOf("session.create")).toHaveLength(1);
    expect(engine.callsOf("session.close")).toHaveLength(0);
  });
});
