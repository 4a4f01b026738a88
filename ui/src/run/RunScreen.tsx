import { useEffect, useRef, useState } from "react";
import { RotateCcw } from "lucide-react";
import type { AppError } from "../bridge";
import { Button, Dialog, Notice } from "../primitives";
import { useRun } from "./context";
import { AnalysisScreen } from "./AnalysisScreen";
import { FilesScreen } from "./FilesScreen";
import { GenerationScreen, ResultScreen } from "./GenerationScreen";
import { HomeScreen } from "./HomeScreen";
import { PreviewScreen } from "./PreviewScreen";
import { StructureScreen } from "./StructureScreen";
import { ProgressRail } from "./ProgressRail";
import { ReviewScreen } from "./ReviewScreen";
import { laneStatus, stepIndex, type RunStep } from "./state";

function StepScreen({ step }: { step: RunStep }) {
  if (step === "home") return <HomeScreen />;
  if (step === "files") return <FilesScreen />;
  if (step === "inspect") return <StructureScreen />;
  if (step === "analysis") return <AnalysisScreen />;
  if (step === "review") return <ReviewScreen />;
  if (step === "generating") return <GenerationScreen />;
  if (step === "result") return <ResultScreen />;
  if (step === "preview") return <PreviewScreen />;
  return null;
}

export const RESTART_TEXT =
  "Список файлов и ответы на этом пересчёте будут сброшены. Ответы, которые вы уже применили с отметкой «Запомнить», сохранены в памяти программы.";
export const SESSION_LOST_TEXT =
  "Модуль обработки перезапустился, и текущий сеанс потерян. Файлы останутся в списке — программа прочитает их снова и применит ваши правки колонок. Ответы, применённые с отметкой «Запомнить», сохранены в памяти программы.";

export const REBUILD_FAILED_TEXT = "Не удалось прочитать файлы заново:";

/** The run area: the rail with the restart button, the session-lost banner and the step's screen. */
export function RunScreen() {
  const run = useRun();
  const { state } = run;
  const [restartOpen, setRestartOpen] = useState(false);
  const [rebuilding, setRebuilding] = useState(false);
  // The last rebuild's failure, told only while that run's session stays lost.
  const [rebuildFailure, setRebuildFailure] = useState<{ error: AppError; runId: number } | null>(null);
  const rebuildError = rebuildFailure && rebuildFailure.runId === state.run_id && state.session_lost ? rebuildFailure.error : null;
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const generating = state.generation.busy;
  const busy = state.step === "analysis" || (state.step === "generating" && generating) || state.review_busy;
  const lanes = [laneStatus(state, "sets"), laneStatus(state, "prices"), laneStatus(state, "techcards")] as const;
  const canRestart = state.step !== "home" && state.step !== "result";

  const restart = () => {
    if (state.files.length > 0) setRestartOpen(true);
    else void run.newRun();
  };
  const rebuild = async () => {
    const runId = state.run_id;
    setRebuilding(true);
    setRebuildFailure(null);
    try {
      const error = await run.rebuildSession();
      if (mounted.current) setRebuildFailure(error && { error, runId });
    } finally {
      if (mounted.current) setRebuilding(false);
    }
  };

  return (
    <div className="flex h-full min-h-0 flex-col short:h-auto short:min-h-full">
      <header className="flex shrink-0 items-center gap-4 border-b border-line bg-surface px-8 py-1 below-narrow:px-4">
        <div className="min-w-0 flex-1">
          <ProgressRail progress={stepIndex(state.step)} lanes={lanes} busy={busy} />
        </div>
        {canRestart && (
          <Button variant="ghost" size="sm" icon={<RotateCcw size={16} aria-hidden="true" />} disabled={generating} onClick={restart}>
            <span className="max-[1101px]:sr-only">Начать заново</span>
          </Button>
        )}
      </header>
      {state.session_lost && state.step !== "result" && (
        <div className="shrink-0 px-8 pt-4 below-narrow:px-4">
          <Notice
            tone="warning"
            role="alert"
            title="Обработка была прервана"
            className="mx-auto max-w-[1180px]"
            actions={
              <Button size="sm" variant="primary" loading={rebuilding} disabled={generating} onClick={() => void rebuild()}>
                Прочитать файлы заново
              </Button>
            }
          >
            {SESSION_LOST_TEXT}
            {rebuildError && (
              <p role="alert" className="mt-2 font-medium text-danger-ink">
                {`${REBUILD_FAILED_TEXT} ${rebuildError.message}`}
              </p>
            )}
          </Notice>
        </div>
      )}
      <div className="min-h-0 flex-1 short:flex-none">
        {/* A new run shows its steps afresh, with nothing typed in the last one. */}
        <StepScreen key={`${state.run_id}:${state.step}`} step={state.step} />
      </div>
      <Dialog
        open={restartOpen}
        onClose={() => setRestartOpen(false)}
        title="Начать пересчёт заново?"
        width="sm"
        footer={
          <>
            <Button onClick={() => setRestartOpen(false)}>Продолжить текущий</Button>
            <Button
              variant="primary"
              onClick={() => {
                setRestartOpen(false);
                void run.newRun();
              }}
            >
              Начать заново
            </Button>
          </>
        }
      >
        <p className="text-ink-2">{RESTART_TEXT}</p>
      </Dialog>
    </div>
  );
}
