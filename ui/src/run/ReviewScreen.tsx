import { useCallback, useEffect, useId, useRef, useState, type ReactNode, type Ref, type RefObject } from "react";
import { ArrowRight, Ban, Check, CircleCheck } from "lucide-react";
import { useApp } from "../shared/appContext";
import {
  ArrowLabel,
  Badge,
  Button,
  Checkbox,
  Dialog,
  Notice,
  Panel,
  TextInput,
  countWithNoun,
  cx,
  formatCount,
  formatMoney,
  formatPercentChange,
  formatQuantity,
  nounForms,
  pluralRu,
  withinPercent,
  NBSP,
  type NounForms,
} from "../primitives";
import { aiModeNotice } from "./AnalysisScreen";
import { useRun } from "./context";
import type { Confirmation, MatchCandidate, ReviewItem, TotalsIssue, UnitQuestion } from "./records";
import {
  bulkConfirmable,
  confirmationAnswered,
  confirmationItemId,
  openAiConfirmations,
  reviewProgress,
  reviewRemainingText,
  unitAnswerComplete,
  unitFactor,
  unitQuestionFromConfirmation,
  type UnitAnswer,
} from "./state";
import { StepFooterNote, StepLayout } from "./StepLayout";

const ITEM_LOCATIVE: NounForms = ["позиции", "позициях", "позициях"];
const DECISIONS: NounForms = ["решение", "решения", "решений"];

/** A candidate's similarity in whole percent: a fraction, or a percentage already. */
export function similarityPercent(score: number | null): number {
  const s = score ?? 0;
  return Math.round(s > 1 ? s : s * 100);
}

function CandidateOption({ name, candidate, checked, badge, onSelect }: { name: string; candidate: MatchCandidate; checked: boolean; badge?: ReactNode; onSelect: () => void }) {
  const id = useId();
  return (
    <label htmlFor={id} className={cx("flex cursor-pointer gap-3 rounded-lg border p-3", checked ? "border-cobalt bg-cobalt-soft" : "border-line hover:bg-canvas")}>
      <input id={id} type="radio" name={name} className="mt-1 accent-cobalt" checked={checked} onChange={onSelect} />
      <span className="min-w-0 flex-1">
        <span className="flex flex-wrap items-center gap-2">
          <span className="font-medium">{candidate.text}</span>
          {badge}
          {candidate.conflicts.map((c) => (
            <Badge key={c} tone="warning">
              {c}
            </Badge>
          ))}
        </span>
        <span className="mt-0.5 flex flex-wrap gap-x-3 text-sm text-muted">
          {candidate.unit && <span>ед.: {candidate.unit}</span>}
          {candidate.article && <span className="font-mono">{candidate.article}</span>}
          <span>{`сходство ${similarityPercent(candidate.score)}${NBSP}%`}</span>
        </span>
        <span className="mt-0.5 block text-sm text-ink-2">
          {candidate.changed && candidate.old_price !== null && candidate.new_price !== null ? (
            <>
              {formatMoney(candidate.old_price)} <ArrowLabel label="стало" /> {formatMoney(candidate.new_price)}
              {candidate.change_pct !== null && ` ${formatPercentChange(candidate.change_pct)}`}
            </>
          ) : (
            "Цена не изменилась — на пересчёт не влияет"
          )}
        </span>
      </span>
    </label>
  );
}

export function CandidateList({
  itemId,
  sourceText,
  candidates,
  suggestedId,
  chosenId,
}: {
  itemId: string;
  sourceText: string;
  candidates: MatchCandidate[];
  suggestedId?: string | null;
  chosenId?: string | null;
}) {
  const run = useRun();
  const name = useId();
  const preferred = chosenId ?? suggestedId ?? null;
  const first = candidates.find((c) => c.id === preferred);
  const ordered = first ? [first, ...candidates.filter((c) => c !== first)] : candidates;
  const hasAnswer = Object.prototype.hasOwnProperty.call(run.state.matches, itemId);
  const answer = run.state.matches[itemId];
  return (
    <div>
      <fieldset className="flex flex-col gap-2">
        <legend className="sr-only">{`Чему соответствует «${sourceText}»`}</legend>
        {ordered.map((c) => (
          <CandidateOption
            key={c.id}
            name={name}
            candidate={c}
            checked={hasAnswer && answer === c.id}
            badge={c.id === chosenId ? <Badge>Выбрано программой</Badge> : c.id === suggestedId ? <Badge tone="accent">Предложено</Badge> : undefined}
            onSelect={() => run.setMatch(itemId, c.id)}
          />
        ))}
        <label className={cx("flex cursor-pointer gap-3 rounded-lg border p-3", hasAnswer && answer === null ? "border-cobalt bg-cobalt-soft" : "border-line hover:bg-canvas")}>
          <input type="radio" name={name} className="mt-1 accent-cobalt" checked={hasAnswer && answer === null} onChange={() => run.setMatch(itemId, null)} />
          <span>
            <span className="font-medium">Нет соответствия</span>
            <span className="block text-sm text-muted">Позиция останется без изменений и попадёт в отчёт.</span>
          </span>
        </label>
      </fieldset>
      <Checkbox className="mt-2" label="Запомнить" checked={run.state.remember[itemId] !== false} onChange={(v) => run.setRemember(itemId, v)} />
    </div>
  );
}

function MatchCard({ item }: { item: ReviewItem }) {
  const run = useRun();
  const answered = Object.prototype.hasOwnProperty.call(run.state.matches, item.item_id);
  const s = item.source;
  return (
    <Panel as="article" aria-label={s.text} className="p-4">
      <div className="text-xs text-muted">{item.kind === "material" ? "В ваших расчётах" : "Расчёт"}</div>
      <div className="flex flex-wrap items-center gap-2">
        <h3 className="text-md font-semibold">{s.text}</h3>
        {answered && <Badge tone="success">Ответ выбран</Badge>}
      </div>
      <p className="text-sm text-muted">
        {s.unit ? `ед.: ${s.unit} · ` : ""}
        {`встречается ${countWithNoun(s.occurrences ?? 0, nounForms.time)}`}
        {s.files.length > 0 ? ` · ${s.files.join(", ")}` : ""}
      </p>
      {item.reason && <p className="mt-1 text-sm text-ink-2">{item.reason}</p>}
      <div className="mt-3">
        <CandidateList itemId={item.item_id} sourceText={s.text} candidates={item.candidates} suggestedId={item.suggested_candidate_id} />
      </div>
    </Panel>
  );
}

function UnitField({
  label,
  value,
  onChange,
  invalid,
  readOnly,
  decimal,
  inputRef,
}: {
  label: string;
  value: string;
  onChange?: (v: string) => void;
  invalid?: boolean;
  readOnly?: boolean;
  decimal?: boolean;
  inputRef?: Ref<HTMLInputElement>;
}) {
  const id = useId();
  return (
    <div>
      <label htmlFor={id} className="mb-1 block text-sm font-medium text-ink-2">
        {label}
      </label>
      <TextInput ref={inputRef} id={id} value={value} readOnly={readOnly} invalid={invalid} inputMode={decimal ? "decimal" : undefined} onChange={(e) => onChange?.(e.currentTarget.value)} />
    </div>
  );
}

/**
 * An answer replaces the control that gave it («Верно» becomes «Отменить»,
 * the pack's form its line with «Изменить»), which would drop the keyboard
 * focus to the page. `handOver` is called with the answer; `take` is the ref
 * of each control that may replace it, and the first of them to appear
 * after the answer takes the focus.
 */
function useFocusHandOver(): { handOver: () => void; take: (el: HTMLElement | null) => void } {
  const pending = useRef(false);
  const take = useCallback((el: HTMLElement | null) => {
    if (el === null || !pending.current) return;
    pending.current = false;
    el.focus();
  }, []);
  const handOver = useCallback(() => {
    pending.current = true;
  }, []);
  return { handOver, take };
}

export function UnitQuestionCard({ question, embedded = false }: { question: UnitQuestion; embedded?: boolean }) {
  const run = useRun();
  const { handOver, take } = useFocusHandOver();
  const answer = run.state.units[question.question_id];
  if (!answer) return null;
  const edit = (patch: Partial<UnitAnswer>) => run.editUnit(question.question_id, patch);
  const factor = unitFactor(answer);
  const unit = answer.base_unit.trim() || question.consumption_unit;
  const result = factor !== null ? `1 ${question.purchase_unit} = ${formatQuantity(factor)} ${unit}` : null;
  const breakdown =
    factor !== null && answer.inner_unit.trim() !== "" && answer.inner_qty.trim() !== ""
      ? `${answer.pack_count} ${answer.inner_unit} × ${answer.inner_qty} ${unit}`
      : null;
  const agrees = factor !== null && question.observed_factor !== null ? withinPercent(factor, question.observed_factor, "2") : null;

  const heading = !embedded && (
    <>
      <div className="text-xs text-muted">Фасовка и единицы</div>
      <h3 className="text-md font-semibold">{question.material_name}</h3>
    </>
  );
  const frame = (body: ReactNode) =>
    embedded ? (
      <div>{body}</div>
    ) : (
      <Panel as="article" aria-label={question.material_name} className="p-4">
        {body}
      </Panel>
    );

  if (answer.confirmed || answer.skip) {
    return frame(
      <>
        {heading}
        <div className="mt-1 flex flex-wrap items-center gap-3">
          <span className="inline-flex items-center gap-2 text-ink-2">
            {answer.skip ? (
              <>
                <Ban size={16} aria-hidden="true" className="text-muted" />
                Не пересчитывается: в этих строках останется прежняя цена, это будет видно в отчёте.
              </>
            ) : (
              <>
                <CircleCheck size={16} aria-hidden="true" className="text-success" />
                {result}
              </>
            )}
          </span>
          <Button
            ref={take}
            size="sm"
            variant="ghost"
            onClick={() => {
              handOver();
              edit({ confirmed: false, skip: false });
            }}
          >
            Изменить
          </Button>
        </div>
      </>,
    );
  }

  const ex = question.example;
  return frame(
    <>
      {heading}
      {!embedded && (
        <p className="mt-1 text-sm text-ink-2">
          {`Материал покупается в единицах «${question.purchase_unit}», а в расчётах расходуется в «${question.consumption_unit}». Укажите, сколько ${question.consumption_unit} в одной единице закупки.`}
        </p>
      )}
      <div className="mt-3 text-sm">
        <span className="text-muted">Материал</span> <span className="font-medium">{question.material_name}</span>
      </div>
      <div className="mt-2 grid grid-cols-5 gap-3 below-narrow:grid-cols-2">
        <UnitField label="Закупочная единица" value={question.purchase_unit} readOnly />
        <UnitField label="Количество" inputRef={take} value={answer.pack_count} decimal invalid={answer.pack_count.trim() !== "" && factor === null} onChange={(v) => edit({ pack_count: v })} />
        <UnitField label="Внутренняя единица" value={answer.inner_unit} onChange={(v) => edit({ inner_unit: v })} />
        <UnitField label="Количество в одной" value={answer.inner_qty} decimal onChange={(v) => edit({ inner_qty: v })} />
        <UnitField label="Базовая единица" value={answer.base_unit} onChange={(v) => edit({ base_unit: v })} />
      </div>
      <div className="mt-3 flex flex-wrap items-baseline gap-3 rounded-lg bg-canvas px-3 py-2">
        <span className="text-sm text-muted">Результат</span>
        <span className="font-medium">{result ?? "Укажите количество"}</span>
        {breakdown && <span className="text-sm text-muted">{breakdown}</span>}
      </div>
      {question.observed_factor !== null && (
        <p className="mt-1.5 text-sm">
          {agrees === true && <span className="text-success-ink">Совпадает с вашими текущими расчётами. </span>}
          {agrees === false && (
            <span className="text-warning-ink">{`В текущих расчётах выходит ${formatQuantity(question.observed_factor)} ${question.consumption_unit} — проверьте фасовку. `}</span>
          )}
          {ex.calc_name !== "" && (
            <span className="text-muted">{`В «${ex.calc_name}» цена за ${question.consumption_unit} — ${formatMoney(ex.component_price_old)} при цене закупки ${formatMoney(ex.material_price_old)}.`}</span>
          )}
        </p>
      )}
      <div className="mt-3 flex flex-wrap items-center gap-3">
        <Button
          size="sm"
          variant="primary"
          disabled={!unitAnswerComplete(answer)}
          onClick={() => {
            handOver();
            edit({ confirmed: true, skip: false });
          }}
        >
          Подтвердить
        </Button>
        <Checkbox label="Сохранить правило" checked={answer.remember} onChange={(v) => edit({ remember: v })} />
        <Button
          size="sm"
          variant="ghost"
          onClick={() => {
            handOver();
            edit({ skip: true });
          }}
        >
          Не пересчитывать этот материал
        </Button>
      </div>
    </>,
  );
}

function DependencyErrorList() {
  const run = useRun();
  const errors = run.state.analysis?.errors ?? [];
  if (errors.length === 0) return null;
  return (
    <section aria-labelledby="review-deps" className="flex flex-col gap-3">
      <h2 id="review-deps" className="sr-only">
        Ошибки в зависимостях
      </h2>
      {errors.map((e, i) => (
        <Notice key={i} tone="error" role="alert" title={e.code === "CYCLE_DETECTED" ? "Циклическая зависимость — эти расчёты не будут изменены" : e.message}>
          {e.chain.length > 0 ? (
            <p>
              {e.chain.map((link, k) => (
                <span key={k}>
                  {k > 0 && (
                    <>
                      {" "}
                      <ArrowLabel label="ссылается на" />{" "}
                    </>
                  )}
                  {`«${link}»`}
                </span>
              ))}
            </p>
          ) : (
            e.code === "CYCLE_DETECTED" && <p>{e.message}</p>
          )}
          <p className="mt-1">Исправьте ссылку в файле и запустите анализ заново или продолжите — остальные расчёты будут пересчитаны.</p>
        </Notice>
      ))}
      <Checkbox label="Продолжить без этих расчётов" checked={run.state.cycles_acknowledged} onChange={(v) => run.acknowledgeCycles(v)} />
    </section>
  );
}

function TotalsIssueCard({ issue }: { issue: TotalsIssue }) {
  const run = useRun();
  const name = useId();
  const choice = run.state.issue_choices[issue.issue_id];
  return (
    <Panel as="article" aria-label={issue.title} className="border-l-4 border-l-warning p-4">
      <div className="flex flex-wrap items-center gap-2">
        <h3 className="font-semibold">{issue.title}</h3>
        {choice !== undefined && <Badge tone="success">Решение выбрано</Badge>}
      </div>
      <p className="mt-1 text-ink-2">{issue.message}</p>
      {issue.cells.length > 0 && (
        <p className="mt-1 flex flex-wrap items-center gap-1.5 text-sm text-muted">
          Ячейки:
          {issue.cells.map((c) => (
            <span key={c} className="rounded-sm bg-sunken px-1.5 font-mono text-xs text-ink-2">
              {c}
            </span>
          ))}
        </p>
      )}
      <fieldset className="mt-2 flex flex-col gap-1.5">
        <legend className="sr-only">{`Что сделать: ${issue.title}`}</legend>
        {issue.options.map((o) => (
          <label key={o.value} className="inline-flex cursor-pointer items-center gap-2">
            <input type="radio" name={name} className="accent-cobalt" checked={choice === o.value} onChange={() => run.setIssue(issue.issue_id, o.value)} />
            <span>{o.label}</span>
            {o.value === issue.default && <Badge tone="accent">Рекомендуется</Badge>}
          </label>
        ))}
      </fieldset>
    </Panel>
  );
}

function TotalsIssueList() {
  const { state } = useRun();
  const issues = state.analysis?.issues ?? [];
  if (issues.length === 0) return null;
  return (
    <section aria-labelledby="review-issues" className="flex flex-col gap-3">
      <h2 id="review-issues" className="text-lg font-semibold">
        {`Итоги, которые нужно проверить ${formatCount(state.analysis!.stats.issues_pending ?? issues.length)}`}
      </h2>
      <p className="text-sm text-ink-2">
        После пересчёта программа сверила арифметику ваших расчётов и нашла места, где без вашего решения нельзя. Ничего не будет записано, пока вы не выберете вариант.
      </p>
      {issues.map((i) => (
        <TotalsIssueCard key={i.issue_id} issue={i} />
      ))}
    </section>
  );
}

function ConfirmationCard({ confirmation: c }: { confirmation: Confirmation }) {
  const run = useRun();
  const { handOver, take } = useFocusHandOver();
  const answer = run.state.confirms[c.confirm_id];
  const accepted = answer === "accept";
  const answerWith = (value: "accept" | "change" | null) => {
    handOver();
    run.setConfirm(c.confirm_id, value);
  };
  return (
    <Panel as="article" aria-label={c.source} data-unanswered={answer === undefined || undefined} className={cx("p-4", accepted && "bg-canvas")}>
      <div className="flex flex-wrap items-start gap-3">
        <div className="min-w-0 flex-1">
          <h3 className="font-semibold">
            {c.source} <ArrowLabel label="сопоставлено с" /> {c.target}
          </h3>
          <p className="mt-0.5 flex flex-wrap items-center gap-2 text-sm text-muted">
            <Badge>{c.method}</Badge>
            {`встречается ${countWithNoun(c.occurrences ?? 0, nounForms.time)}`}
            {c.kind === "unit" && " · правило единиц"}
          </p>
        </div>
        <div className="flex items-center gap-2">
          {answer === undefined && (
            <>
              <Button ref={take} size="sm" onClick={() => answerWith("accept")}>
                Верно
              </Button>
              <Button size="sm" variant="ghost" onClick={() => answerWith("change")}>
                Изменить
              </Button>
            </>
          )}
          {accepted && (
            <>
              <Badge tone="success">Верно</Badge>
              <Button ref={take} size="sm" variant="ghost" onClick={() => answerWith(null)}>
                Отменить
              </Button>
            </>
          )}
          {answer === "change" && (
            <>
              {confirmationAnswered(run.state, c) && <Badge tone="success">Ответ выбран</Badge>}
              <Button ref={take} size="sm" variant="ghost" onClick={() => answerWith(null)}>
                Не менять
              </Button>
            </>
          )}
        </div>
      </div>
      {!accepted && (
        <div className="mt-2 text-sm text-ink-2">
          <p>{c.reason}</p>
          {c.evidence.length > 0 && (
            <ul className="mt-1 flex flex-col gap-0.5">
              {c.evidence.map((e, i) => (
                <li key={i} className="flex items-start gap-1.5">
                  <Check size={14} aria-hidden="true" className="mt-0.5 shrink-0 text-success" />
                  {e}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      {answer === "change" && c.kind === "match" && (
        <div className="mt-3">
          <p className="mb-2 font-medium">Выберите правильное соответствие</p>
          <CandidateList itemId={confirmationItemId(c)} sourceText={c.source} candidates={c.candidates} chosenId={c.target_id} />
        </div>
      )}
      {answer === "change" && c.kind === "unit" && (
        <div className="mt-3">
          <p className="mb-1 font-medium">Укажите фасовку вручную</p>
          <UnitQuestionCard question={unitQuestionFromConfirmation(c)} embedded />
        </div>
      )}
    </Panel>
  );
}

function ConfirmAllDialog({ open, n, k, onClose, onConfirm }: { open: boolean; n: number; k: number; onClose: () => void; onConfirm: (remember: boolean) => void }) {
  const [remember, setRemember] = useState(false);
  return (
    <Dialog
      open={open}
      onClose={onClose}
      width="sm"
      title={`Подтвердить ${countWithNoun(n, DECISIONS)} программы?`}
      footer={
        <>
          <Button variant="ghost" onClick={onClose}>
            Отмена
          </Button>
          <Button
            variant="primary"
            onClick={() => {
              const value = remember;
              setRemember(false);
              onConfirm(value);
            }}
          >
            {`Подтвердить ${formatCount(n)}`}
          </Button>
        </>
      }
    >
      <p className="text-ink-2">Каждое из этих решений меняет суммы в ваших наборах и техкартах. Подтверждайте все сразу, только если вы просмотрели список выше.</p>
      {k > 0 && <p className="mt-2 text-ink-2">{`Решения ИИ (${countWithNoun(k, DECISIONS)}) так подтвердить нельзя — отметьте их «Верно» по одному.`}</p>}
      <Checkbox className="mt-3" label="Запомнить для следующих пересчётов" checked={remember} onChange={setRemember} />
      <p className="mt-1 text-sm text-muted">Без отметки решения применятся только к этому пересчёту, и в следующий раз программа спросит снова.</p>
    </Dialog>
  );
}

/**
 * Where the focus goes on from once the confirmations are sent: the first
 * confirmation still to answer, else the step's submit when it may be
 * pressed, else the step's heading.
 */
function nextAfterConfirmAll(body: HTMLElement | null): HTMLElement | null {
  const open = body?.querySelector<HTMLButtonElement>("[data-unanswered] button:not(:disabled)");
  if (open) return open;
  const frame = body?.closest("section");
  return frame?.querySelector<HTMLButtonElement>("[data-review-submit]:not(:disabled)") ?? frame?.querySelector<HTMLElement>("h1") ?? null;
}

/** The focus is nowhere the user put it: on the page itself, or on a control now disabled or gone. */
function focusLost(): boolean {
  const a = document.activeElement;
  return a === null || a === document.body || !a.isConnected || (a instanceof HTMLButtonElement && a.disabled);
}

/**
 * After «Подтвердить N» the button that opened the dialog is disabled while
 * the confirmations are sent (and then gone), so the focus would fall to the
 * page. It waits on the list's heading and goes on once the answer is in,
 * unless the user has put it somewhere else meanwhile.
 */
function useFocusAfterConfirmAll(body: RefObject<HTMLElement | null>, busy: boolean, analysis: unknown, confirms: unknown): () => void {
  const pending = useRef(false);
  // Looked at again whenever the analysis or the answers change: a
  // confirm-all that sends nothing changes only the answers. The fields
  // stay open meanwhile: a control the user has moved to keeps the focus.
  useEffect(() => {
    if (!pending.current) return;
    const heading = body.current?.querySelector<HTMLElement>("#review-confirms") ?? null;
    if (busy) {
      if (focusLost()) heading?.focus({ preventScroll: true });
      return;
    }
    pending.current = false;
    if (focusLost() || (heading !== null && document.activeElement === heading)) nextAfterConfirmAll(body.current)?.focus();
  }, [body, busy, analysis, confirms]);
  return () => {
    pending.current = true;
  };
}

function ConfirmationList({ onConfirmed }: { onConfirmed: () => void }) {
  const run = useRun();
  const { state } = run;
  const [open, setOpen] = useState(false);
  const confirmations = state.analysis?.confirmations ?? [];
  if (confirmations.length === 0) return null;
  const n = bulkConfirmable(state).length;
  const k = openAiConfirmations(state).length;
  const unanswered = confirmations.some((c) => state.confirms[c.confirm_id] === undefined);
  return (
    <section aria-labelledby="review-confirms" className="flex flex-col gap-3">
      <h2 id="review-confirms" tabIndex={-1} className="text-lg font-semibold focus:outline-none">
        {`Проверьте, что программа сопоставила сама ${formatCount(state.analysis!.stats.confirmations_pending ?? confirmations.length)}`}
      </h2>
      <p className="text-sm text-ink-2">
        Эти решения влияют на суммы. Программа показывает, почему так решила, — отметьте «Верно» или исправьте. Подтверждённое по одному запомнится, и в следующий раз вопроса не будет.
      </p>
      {confirmations.map((c) => (
        <ConfirmationCard key={c.confirm_id} confirmation={c} />
      ))}
      {unanswered && (
        <div className="flex flex-wrap items-center gap-3">
          <Button loading={state.review_busy} disabled={n === 0 || state.review_busy || state.session_lost} onClick={() => setOpen(true)}>
            {`Подтвердить все (${formatCount(n)})`}
          </Button>
          {k > 0 && <span className="text-sm text-muted">{`Решения ИИ (${formatCount(k)}) подтверждаются только по одному.`}</span>}
        </div>
      )}
      <ConfirmAllDialog
        open={open}
        n={n}
        k={k}
        onClose={() => setOpen(false)}
        onConfirm={(remember) => {
          setOpen(false);
          onConfirmed();
          void run.confirmAll(remember);
        }}
      />
    </section>
  );
}

function reviewLead(state: ReturnType<typeof useRun>["state"]): string {
  const a = state.analysis!;
  const n = a.review_items.length + a.unit_questions.length;
  if (n > 0) {
    return `Программа не уверена в ${formatCount(n)}${NBSP}${pluralRu(n, ITEM_LOCATIVE)}. Выберите правильный вариант — ответы с отметкой «Запомнить» сохранятся, и в следующий раз вопросов будет меньше.`;
  }
  if (a.issues.length > 0) return "Сопоставления в порядке, но после пересчёта часть итогов разошлась с вашими формулами. Выберите, что с ними сделать.";
  if (a.confirmations.length > 0) return "Программа сопоставила всё сама. Посмотрите её решения, которые влияют на суммы, и подтвердите их.";
  return "Сопоставления в порядке, но в зависимостях есть ошибка. Прочитайте пояснение ниже.";
}

export function ReviewScreen() {
  const app = useApp();
  const run = useRun();
  const { state } = run;
  const a = state.analysis;
  const body = useRef<HTMLDivElement>(null);
  const confirmed = useFocusAfterConfirmAll(body, state.review_busy, a, state.confirms);
  if (!a) return null;
  const progress = reviewProgress(state);
  const remaining = reviewRemainingText(progress.left);
  const note = remaining ?? (progress.cyclesPending ? "Отметьте «Продолжить без этих расчётов», чтобы перейти к предпросмотру." : "Все ответы выбраны.");
  const notice = aiModeNotice(app, a);
  return (
    <StepLayout
      title="Проверка неопределённостей"
      lead={reviewLead(state)}
      footer={
        <>
          <Button variant="ghost" disabled={state.review_busy} onClick={() => run.goto("inspect")}>
            Назад к структуре
          </Button>
          <StepFooterNote text={note} />
          <Button
            variant="primary"
            data-review-submit=""
            loading={state.review_busy}
            disabled={!progress.ready || state.session_lost}
            onClick={() => void run.submitReview()}
          >
            Применить и продолжить
            <ArrowRight size={16} aria-hidden="true" />
          </Button>
        </>
      }
    >
      <div ref={body} className="flex flex-col gap-6">
        {state.step_error && (
          <Notice tone="error" title="Ответы не применены">
            {state.step_error.message}
          </Notice>
        )}
        {notice && <Notice tone="neutral">{notice}</Notice>}
        <DependencyErrorList />
        <TotalsIssueList />
        {a.review_items.length > 0 && (
          <section aria-labelledby="review-matches" className="flex flex-col gap-3">
            <h2 id="review-matches" className="text-lg font-semibold">
              {`Сопоставление номенклатуры ${formatCount(a.review_items.length)}`}
            </h2>
            {a.review_items.map((i) => (
              <MatchCard key={i.item_id} item={i} />
            ))}
          </section>
        )}
        {a.unit_questions.length > 0 && (
          <section aria-labelledby="review-units" className="flex flex-col gap-3">
            <h2 id="review-units" className="text-lg font-semibold">
              {`Единицы измерения ${formatCount(a.unit_questions.length)}`}
            </h2>
            {a.unit_questions.map((q) => (
              <UnitQuestionCard key={q.question_id} question={q} />
            ))}
          </section>
        )}
        <ConfirmationList onConfirmed={confirmed} />
      </div>
    </StepLayout>
  );
}

