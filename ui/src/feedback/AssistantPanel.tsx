import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { SendHorizontal, X } from "lucide-react";
import { useApp } from "../shared/appContext";
import { ProductMark } from "../shared/ProductMark";
import { client, diagnostics, toAppError, useLatest, type ApiReply } from "../bridge";
import { Button, IconButton, Notice, Spinner, TextArea, cx } from "../primitives";

export interface ChatMessage {
  role: "user" | "assistant";
  content: string;
}

export const assistantSuggestions = [
  "Как исправить определение колонок?",
  "Почему программа просит подтверждение?",
  "Куда сохраняются файлы?",
];

export const HAND_OVER_PROMPT = "Опишите, чего вам не хватает, что хотелось бы улучшить или что работает неправильно.";

const NETWORK_TEXT = "Нет связи с сервером. Помощник ответит, когда появится интернет.";
const BUDGET_TEXT = "Помощник временно недоступен. Если вопрос срочный, нажмите «Передать разработчику».";
const NO_REPLY_TEXT = "Помощник не ответил. Попробуйте спросить ещё раз.";
const TO_DEVELOPER = " Можно написать разработчику через «Передать разработчику».";

/**
 * The support chat at the right edge; the conversation lives as long as the
 * main layout. `runStep` is the step the run stands at, told to the assistant.
 */
export function AssistantPanel({ runStep }: { runStep: string }) {
  const app = useApp();
  const { assistantOpen, setAssistantOpen, loggedIn, online, emailUnverified } = app;
  const headingId = useId();
  const inputId = useId();
  const panel = useRef<HTMLElement>(null);
  const input = useRef<HTMLTextAreaElement>(null);
  const log = useRef<HTMLDivElement>(null);
  const returnTo = useRef<HTMLElement | null>(null);
  const [conversation, setConversation] = useState<ChatMessage[]>([]);
  const [text, setText] = useState("");
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const available = loggedIn && online && !emailUnverified;
  const context = useLatest({
    screen: app.screen === "run" ? `run:${runStep}` : app.screen,
    app_version: app.info.app_version,
  });

  // Focus in on opening; on closing, back to where it came from.
  const wasOpen = useRef(false);
  useEffect(() => {
    if (assistantOpen) {
      const active = document.activeElement;
      returnTo.current = active instanceof HTMLElement && active !== document.body ? active : null;
      input.current?.focus();
    } else if (wasOpen.current) {
      const active = document.activeElement;
      const lost = !active || active === document.body || !!panel.current?.contains(active);
      if (lost) {
        const back = returnTo.current?.isConnected ? returnTo.current : document.querySelector<HTMLElement>('[aria-controls="assistant-panel"]');
        back?.focus();
      }
    }
    wasOpen.current = assistantOpen;
  }, [assistantOpen]);

  // Escape closes the panel unless a dialog is open.
  useEffect(() => {
    if (!assistantOpen) return;
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape" || document.querySelector("dialog[open]")) return;
      setAssistantOpen(false);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [assistantOpen, setAssistantOpen]);

  useEffect(() => {
    const el = log.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [conversation, waiting]);

  const ask = async (raw: string) => {
    const question = raw.trim();
    if (!question || waiting || !available) return;
    const asked: ChatMessage = { role: "user", content: question };
    const messages = [...conversation, asked];
    setConversation(messages);
    setText("");
    setWaiting(true);
    setError(null);
    try {
      const reply = await client.api<ApiReply>("POST", "/v1/support/chat", {
        messages: messages.map((m) => ({ role: m.role, content: m.content })),
        context: context.current,
      });
      const answer = (reply?.body as { reply?: unknown } | null)?.reply;
      if (typeof answer !== "string") throw new Error(NO_REPLY_TEXT);
      setConversation((list) => [...list, { role: "assistant", content: answer }]);
      diagnostics.push("action", "assistant:reply");
    } catch (err) {
      const e = toAppError(err);
      if (e.code === "EMAIL_NOT_VERIFIED") {
        app.openVerify();
        // The page took the address for confirmed; the dialog shows once the
        // fresh status says otherwise. A failed refresh leaves things as they are.
        client.authStatus(true).then(app.applyAuth, () => undefined);
      }
      setError(e.kind === "network" ? NETWORK_TEXT : e.code === "AI_BUDGET_EXHAUSTED" ? BUDGET_TEXT : e.message);
      setConversation((list) => list.filter((m) => m !== asked));
      setText(question);
    } finally {
      setWaiting(false);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      void ask(text);
    }
  };

  const handOver = () => {
    app.openFeedback({
      category: "other",
      prompt: HAND_OVER_PROMPT,
      ...(conversation.length > 0 ? { conversation } : {}),
    });
  };

  return (
    <aside
      ref={panel}
      id="assistant-panel"
      aria-labelledby={headingId}
      hidden={!assistantOpen}
      data-screenshot-exclude=""
      className="flex h-full w-[360px] shrink-0 flex-col border-l border-line bg-surface below-wide:fixed below-wide:inset-y-0 below-wide:right-0 below-wide:z-40 below-wide:w-[min(400px,100vw)] below-wide:shadow-float below-narrow:top-[var(--content-top,0px)] below-narrow:h-auto below-narrow:border-t"
    >
      <header className="flex items-center gap-2 border-b border-line px-4 py-3">
        <ProductMark height={16} />
        <h2 id={headingId} className="flex-1 text-md font-semibold">
          Помощник
        </h2>
        <IconButton label="Закрыть помощника" size="sm" icon={<X size={16} />} onClick={() => setAssistantOpen(false)} />
      </header>

      <div ref={log} role="log" aria-label="Переписка с помощником" className="flex min-h-0 flex-1 flex-col gap-3 overflow-auto px-4 py-4">
        <p className="text-ink-2">
          Я подскажу, как загрузить файлы, поправить определение колонок, ответить на вопросы о сопоставлениях и единицах
          и где найти готовые файлы. Изменять ваши расчёты я не могу.
        </p>
        {!available && <Unavailable />}
        {available && conversation.length === 0 && (
          <div className="flex flex-col items-start gap-2">
            {assistantSuggestions.map((s) => (
              <Button key={s} size="sm" onClick={() => void ask(s)} className="h-auto py-1.5 text-left whitespace-normal">
                {s}
              </Button>
            ))}
          </div>
        )}
        {conversation.map((m, i) => (
          <div
            key={i}
            className={cx(
              "max-w-[85%] rounded-lg px-3 py-2 whitespace-pre-wrap break-words",
              m.role === "user" ? "self-end bg-cobalt text-white" : "self-start bg-sunken text-graphite",
            )}
          >
            <span className="sr-only">{m.role === "user" ? "Вы: " : "Помощник: "}</span>
            {m.content}
          </div>
        ))}
        {waiting && (
          <div className="flex items-center gap-2 text-ink-2">
            <Spinner />
            <span>Помощник отвечает…</span>
          </div>
        )}
        {error && <Notice tone="error">{error}</Notice>}
      </div>

      <div className="flex flex-col gap-2 border-t border-line px-4 py-3">
        <label htmlFor={inputId} className="sr-only">
          Вопрос помощнику
        </label>
        <div className="flex items-end gap-2">
          <TextArea
            ref={input}
            id={inputId}
            rows={2}
            value={text}
            disabled={!available}
            placeholder={available ? "Ваш вопрос" : "Помощник недоступен"}
            onChange={(e) => setText(e.currentTarget.value)}
            onKeyDown={onKeyDown}
            className="flex-1"
          />
          <IconButton
            label="Отправить вопрос"
            icon={<SendHorizontal size={18} />}
            disabled={!available || waiting || text.trim() === ""}
            onClick={() => void ask(text)}
            className="bg-cobalt text-white hover:bg-cobalt-strong hover:text-white disabled:bg-line-strong"
          />
        </div>
        <Button onClick={handOver} className="w-full">
          Передать разработчику
        </Button>
      </div>
    </aside>
  );
}

function Unavailable() {
  const { loggedIn, emailUnverified, openVerify } = useApp();
  if (emailUnverified) {
    return (
      <Notice
        tone="neutral"
        actions={
          <Button size="sm" onClick={openVerify}>
            Ввести код
          </Button>
        }
      >
        Помощник включится после подтверждения e-mail. Пока можно написать разработчику через «Передать разработчику».
      </Notice>
    );
  }
  return (
    <Notice tone="neutral">
      {(loggedIn ? "Помощник работает через интернет — сейчас связи нет." : "Помощник работает после входа в аккаунт.") + TO_DEVELOPER}
    </Notice>
  );
}
