import { useEffect, useState } from "react";
import type { AppContextValue } from "../shared/appContext";
import { useApp } from "../shared/appContext";
import { Button, Notice, Panel, ProgressBar, formatCount, formatDuration } from "../primitives";
import { useRun } from "./context";
import type { AnalysisResult } from "./records";
import { StepLayout } from "./StepLayout";

type AiContext = Pick<AppContextValue, "loggedIn" | "online" | "emailUnverified" | "settings">;

/** Tells the user that name matching runs, or ran, without AI hints; null when it does not. */
export function aiModeNotice(app: AiContext, result?: AnalysisResult | null): string | null {
  if (result) {
    if (result.ai_available) return null;
  } else if (app.loggedIn && app.online && app.settings.use_ai && !app.emailUnverified) {
    return null;
  }
  const verb = result ? "выполнено" : "выполняется";
  const tail = `сопоставление ${verb} локально, больше позиций может потребовать проверки.`;
  if (app.emailUnverified) return `Подсказки ИИ включатся после подтверждения e-mail — сейчас ${tail}`;
  if (app.settings.use_ai) return `ИИ недоступен — ${tail}`;
  return `Подсказки ИИ выключены в настройках — ${tail}`;
}

/** Minutes and seconds since it was first shown. */
export function ElapsedTime() {
  const [started] = useState(() => Date.now());
  const [seconds, setSeconds] = useState(0);
  useEffect(() => {
    const id = setInterval(() => setSeconds((Date.now() - started) / 1000), 1000);
    return () => clearInterval(id);
  }, [started]);
  return <span className="tabular">{formatDuration(seconds)}</span>;
}

export function AnalysisScreen() {
  const app = useApp();
  const run = useRun();
  const { state } = run;
  const failed = state.step_error !== null && state.analysis_request_id === null;
  const title = "Анализ файлов";
  const lead = "Программа сопоставляет номенклатуру, разбирает фасовки и пересчитывает наборы и техкарты.";
  if (failed) {
    return (
      <StepLayout
        title={title}
        lead={lead}
        footer={
          <>
            <Button variant="ghost" onClick={() => run.goto("inspect")}>
              Назад к структуре
            </Button>
            <Button variant="primary" disabled={state.session_lost} onClick={() => void run.runAnalysis()}>
              Повторить анализ
            </Button>
          </>
        }
      >
        <Notice tone="error" title="Анализ не завершён">
          {state.step_error!.message}
        </Notice>
      </StepLayout>
    );
  }
  const p = state.analysis_progress;
  const determinate = p !== null && typeof p.current === "number" && typeof p.total === "number" && p.total > 1;
  const notice = aiModeNotice(app);
  return (
    <StepLayout title={title} lead={lead}>
      <Panel aria-label="Ход анализа" className="p-5">
        <div className="flex items-baseline gap-3">
          <p aria-live="polite" className="min-w-0 flex-1 font-medium">
            {p?.message ?? "Готовим файлы к анализу"}
          </p>
          <span className="text-sm text-muted">
            Прошло <ElapsedTime />
          </span>
        </div>
        <ProgressBar label="Ход анализа" className="mt-3" value={determinate ? p!.current : null} max={determinate ? p!.total : null} />
        <p className="mt-1.5 min-h-[18px] text-sm text-muted" data-testid="analysis-counter">
          {determinate ? `${formatCount(p!.current)} из ${formatCount(p!.total)}` : ""}
        </p>
        <p className="mt-2 text-sm text-ink-2">
          Можно переключиться на другие разделы — анализ продолжится. Ничего не будет изменено без вашего решения.
        </p>
      </Panel>
      {notice && (
        <Notice tone="neutral" className="mt-4">
          {notice}
        </Notice>
      )}
    </StepLayout>
  );
}
