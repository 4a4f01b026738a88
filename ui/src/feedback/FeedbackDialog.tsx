import { useEffect, useMemo, useRef, useState } from "react";
import { Camera, Mic, Paperclip, Square, X } from "lucide-react";
import { diagnosticScreenName } from "../shared/screenName";
import { useApp, type FeedbackRequest } from "../shared/appContext";
import { client, diagnostics, newUuid, toAppError, type DiagnosticEntry, type PickedFile } from "../bridge";
import {
  Badge,
  Button,
  Checkbox,
  Dialog,
  IconButton,
  Notice,
  Spinner,
  TextArea,
  countWithNoun,
  cx,
  formatDuration,
  formatFileSize,
  nounForms,
} from "../primitives";
import type { ChatMessage } from "./AssistantPanel";
import { useVoiceRecorder, type VoiceRecorderState } from "./useVoiceRecorder";
import { MAX_RECORDING_S, toBase64 } from "./wav";
import { takeWindowPicture } from "./windowPicture";

export const feedbackCategories = [
  { id: "bug", label: "Что-то не работает", placeholder: "Что вы делали и что пошло не так? Какой текст ошибки показала программа?" },
  { id: "improvement", label: "Хочу предложить улучшение", placeholder: "Чего не хватает или что можно сделать удобнее?" },
  { id: "howto", label: "Не понимаю, как пользоваться", placeholder: "На каком шаге вы остановились и что непонятно?" },
  { id: "other", label: "Другое", placeholder: "Ваше сообщение" },
] as const;

export const MAX_ATTACHMENTS = 5;
export const MAX_ATTACHMENT_BYTES = 10 * 1024 * 1024;
const PICTURE_FAILED = "Не удалось сделать снимок окна. Можно приложить файл со скриншотом.";
const NETWORK_TEXT =
  "Нет связи с сервером, сообщение не отправлено. Попробуйте ещё раз, когда появится интернет — введённое сохранится, пока окно открыто.";

export interface TechnicalContext {
  app_version: string;
  windows_version: string;
  screen: string;
  last_error_code: string | null;
  events: DiagnosticEntry[];
}

/** Which picked files to attach, and what to tell the user about the rest. */
export function attachPicked(attached: PickedFile[], picked: PickedFile[]): { files: PickedFile[]; note: string | null } {
  const tooBig = picked.filter((f) => f.size !== null && f.size > MAX_ATTACHMENT_BYTES);
  const fitting = picked.filter(
    (f) => !(f.size !== null && f.size > MAX_ATTACHMENT_BYTES) && !attached.some((a) => a.path === f.path),
  );
  const free = MAX_ATTACHMENTS - attached.length;
  const messages: string[] = [];
  if (tooBig.length > 0) messages.push(`Больше 10 МБ, не приложены: ${tooBig.map((f) => `«${f.name}»`).join(", ")}.`);
  if (fitting.length > free) messages.push(`Можно приложить не больше ${MAX_ATTACHMENTS} файлов.`);
  return { files: [...attached, ...fitting.slice(0, Math.max(0, free))], note: messages.length > 0 ? messages.join(" ") : null };
}

/** One line of the event log as the disclosure shows it. */
export function eventLine(e: DiagnosticEntry): string {
  let line = `${e.t}  ${e.kind.padEnd(7)} ${e.name}`;
  if (e.code !== undefined) line += `  ${e.code}`;
  if (e.ms !== undefined) line += `  ${e.ms} мс`;
  return line;
}

/**
 * The dialog's place: open while a request is held, a fresh form each time.
 * A closing form stays for one more render with its dialog closed rather
 * than removed, so the web view gives the focus back to where it was.
 * `runStep` is the step the run stands at, named in the technical context.
 */
export function FeedbackDialog({ runStep }: { runStep: string }) {
  const { feedback, closeFeedback } = useApp();
  const [shown, setShown] = useState<{ request: FeedbackRequest; n: number } | null>(null);
  if (feedback && feedback !== shown?.request) setShown({ request: feedback, n: (shown?.n ?? 0) + 1 });
  // Once the closed dialog is committed (and has handed the focus back),
  // the form goes, and everything entered in it.
  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect
    if (!feedback && shown) setShown(null);
  }, [feedback, shown]);
  if (!shown) return <Dialog open={false} onClose={closeFeedback} title="Обратная связь" />;
  return <FeedbackForm key={shown.n} request={shown.request} open={feedback !== null} runStep={runStep} />;
}

type Transcript = { status: "none" } | { status: "working" } | { status: "done"; text: string } | { status: "failed" };

/**
 * The transcript of the current voice note. Each finished recording gets a
 * number; an answer is applied only while its recording is still the one
 * held, so a note deleted or recorded again never gets a late text.
 */
function useTranscript() {
  const [transcript, setTranscript] = useState<Transcript>({ status: "none" });
  const note = useRef(0);
  const transcribe = (wav: Uint8Array) => {
    const mine = ++note.current;
    setTranscript({ status: "working" });
    client.speechTranscribe(toBase64(wav)).then(
      (r) => {
        if (note.current !== mine) return;
        const text = typeof r?.text === "string" ? r.text.trim() : "";
        setTranscript(text ? { status: "done", text } : { status: "failed" });
      },
      () => {
        if (note.current === mine) setTranscript({ status: "failed" });
      },
    );
  };
  const drop = () => {
    note.current += 1;
    setTranscript({ status: "none" });
  };
  const edit = (text: string) => setTranscript({ status: "done", text });
  return { transcript, transcribe, drop, edit };
}

function FeedbackForm({ request, open, runStep }: { request: FeedbackRequest; open: boolean; runStep: string }) {
  const app = useApp();
  const [clientId] = useState(() => newUuid());
  const [category, setCategory] = useState<string | null>(request.category ?? null);
  const [message, setMessage] = useState("");
  const [screenshot, setScreenshot] = useState<string | null>(null);
  const [shotBusy, setShotBusy] = useState(false);
  const [files, setFiles] = useState<PickedFile[]>([]);
  const [note, setNote] = useState<string | null>(null);
  const [conversation, setConversation] = useState<ChatMessage[] | null>(
    Array.isArray(request.conversation) && request.conversation.length > 0 ? (request.conversation as ChatMessage[]) : null,
  );
  const [technical, setTechnical] = useState(true);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sentId, setSentId] = useState<string | null>(null);

  const { app_version, windows_version } = app.info;
  const screenName = diagnosticScreenName(app.authVisible, app.screen, runStep);
  // Taken when the form opens; the commands made while it is open stay out.
  const context = useMemo<TechnicalContext>(
    () => ({
      app_version,
      windows_version,
      screen: screenName,
      last_error_code: diagnostics.lastError(),
      events: diagnostics.snapshot(40),
    }),
    [app_version, windows_version, screenName],
  );

  const { transcript, transcribe, drop: dropTranscript, edit: editTranscript } = useTranscript();
  const recorder = useVoiceRecorder(transcribe);
  const voice = recorder.state;
  const { reset: resetRecorder } = recorder;
  // However the dialog closes, the microphone is freed.
  useEffect(() => {
    if (!open) resetRecorder();
  }, [open, resetRecorder]);

  const takePicture = () => {
    setShotBusy(true);
    takeWindowPicture()
      .then((url) => {
        if (url) setScreenshot(url);
      })
      .catch(() => setError(PICTURE_FAILED))
      .finally(() => setShotBusy(false));
  };

  const pick = async () => {
    try {
      const picked = await client.pickFiles("attachment");
      const r = attachPicked(files, picked);
      setFiles(r.files);
      setNote(r.note);
    } catch (err) {
      setNote(toAppError(err).message);
    }
  };

  const close = () => {
    recorder.reset();
    dropTranscript();
    app.closeFeedback();
  };

  const send = async () => {
    setError(null);
    if (!category) {
      setError("Выберите, о чём сообщение.");
      return;
    }
    if (message.trim() === "" && voice.status !== "recorded") {
      setError("Напишите сообщение или запишите голосовое.");
      return;
    }
    setSending(true);
    const payload: Record<string, unknown> = { client_feedback_id: clientId, category, message: message.trim() };
    if (transcript.status === "done") payload.transcript = transcript.text;
    if (technical) payload.context_json = JSON.stringify(context);
    if (conversation) payload.support_conversation_json = JSON.stringify(conversation.map((m) => ({ role: m.role, content: m.content })));
    if (screenshot) payload.screenshot_png_base64 = screenshot.slice(screenshot.indexOf(",") + 1);
    if (voice.status === "recorded") payload.audio_wav_base64 = toBase64(voice.wav);
    payload.attachment_paths = files.map((f) => f.path);
    try {
      const r = await client.feedbackSubmit(payload);
      recorder.reset();
      dropTranscript();
      setSentId(r.feedback_id);
      diagnostics.push("action", "feedback:sent");
    } catch (err) {
      const e = toAppError(err);
      setError(e.kind === "network" ? NETWORK_TEXT : e.message);
    } finally {
      setSending(false);
    }
  };

  const placeholder = request.prompt ?? feedbackCategories.find((c) => c.id === category)?.placeholder ?? "Ваше сообщение";
  const busyVoice = voice.status === "recording" || voice.status === "processing" || transcript.status === "working";

  const footer = sentId ? (
    <Button variant="primary" onClick={close}>
      Закрыть
    </Button>
  ) : (
    <>
      <Button variant="ghost" onClick={close}>
        Отмена
      </Button>
      <Button variant="primary" loading={sending} disabled={busyVoice} onClick={send}>
        Отправить
      </Button>
    </>
  );

  return (
    <Dialog open={open} onClose={close} width="lg" title="Обратная связь" description="Сообщение получит разработчик программы." footer={footer}>
      {sentId ? (
        <div className="flex flex-col gap-2 py-2">
          <h3 className="text-lg font-semibold">Сообщение отправлено</h3>
          <p className="text-ink-2">
            Номер обращения: <span className="font-mono text-graphite">{sentId}</span>. Спасибо, что помогаете сделать программу
            лучше.
          </p>
        </div>
      ) : (
        <div className="flex flex-col gap-5">
          <div role="radiogroup" aria-labelledby="feedback-category-label">
            <div id="feedback-category-label" className="mb-2 text-sm font-medium text-ink-2">
              О чём сообщение
            </div>
            <div className="grid grid-cols-2 gap-2 below-compact:grid-cols-1">
              {feedbackCategories.map((c) => (
                <label
                  key={c.id}
                  className={cx(
                    "flex h-11 cursor-pointer items-center gap-2.5 rounded-lg border px-3",
                    category === c.id ? "border-cobalt bg-cobalt-soft" : "border-line hover:bg-canvas",
                  )}
                >
                  <input
                    type="radio"
                    name="feedback-category"
                    value={c.id}
                    checked={category === c.id}
                    onChange={() => setCategory(c.id)}
                    className="accent-cobalt"
                  />
                  <span>{c.label}</span>
                </label>
              ))}
            </div>
          </div>

          <div>
            <label htmlFor="feedback-message" className="mb-1 block text-sm font-medium text-ink-2">
              Сообщение
            </label>
            {request.prompt && <p className="mb-2 text-ink-2">{request.prompt}</p>}
            <TextArea id="feedback-message" rows={5} value={message} placeholder={placeholder} onChange={(e) => setMessage(e.currentTarget.value)} />
          </div>

          <section aria-label="Вложения" className="flex flex-col gap-3">
            <div className="text-sm font-medium text-ink-2">Вложения</div>
            <div className="flex flex-wrap gap-2">
              <Button loading={shotBusy} disabled={screenshot !== null} icon={<Camera aria-hidden="true" size={16} />} onClick={takePicture}>
                Приложить снимок окна программы
              </Button>
              <Button disabled={files.length >= MAX_ATTACHMENTS} icon={<Paperclip aria-hidden="true" size={16} />} onClick={pick}>
                Приложить файлы
              </Button>
              {(voice.status === "idle" || voice.status === "error") && (
                <Button icon={<Mic aria-hidden="true" size={16} />} onClick={() => void recorder.start()}>
                  Записать голосовое сообщение
                </Button>
              )}
            </div>
            <p className="text-sm text-muted">
              До {MAX_ATTACHMENTS} файлов по 10 МБ. Файлы Excel не прикладываются автоматически — только те, что вы выберете сами.
            </p>
            {screenshot && (
              <div className="flex items-center gap-3">
                <img src={screenshot} alt="Снимок окна программы" className="h-24 rounded-md border border-line object-cover object-top" />
                <Button variant="ghost" size="sm" onClick={() => setScreenshot(null)}>
                  Убрать снимок
                </Button>
              </div>
            )}
            {files.length > 0 && (
              <ul className="flex flex-col gap-1">
                {files.map((f) => (
                  <li key={f.path} className="flex items-center gap-3 rounded-md border border-line px-3 py-1.5">
                    <span className="min-w-0 flex-1 truncate" title={f.path}>
                      {f.name}
                    </span>
                    <span className="tabular text-sm text-muted">{formatFileSize(f.size)}</span>
                    <IconButton
                      label={`Убрать «${f.name}»`}
                      size="sm"
                      icon={<X size={16} />}
                      onClick={() => setFiles((list) => list.filter((x) => x.path !== f.path))}
                    />
                  </li>
                ))}
              </ul>
            )}
            {note && <p className="text-sm text-warning-ink">{note}</p>}
            <VoiceNoteBlock
              state={voice}
              transcript={transcript}
              onStop={recorder.stop}
              onAgain={() => {
                dropTranscript();
                void recorder.start();
              }}
              onDelete={() => {
                recorder.reset();
                dropTranscript();
              }}
              onTranscript={editTranscript}
            />
            {conversation && (
              <div className="flex items-center gap-2">
                <Badge tone="accent">Переписка с помощником: {countWithNoun(conversation.length, nounForms.message)}</Badge>
                <Button variant="ghost" size="sm" onClick={() => setConversation(null)}>
                  Не прикладывать
                </Button>
              </div>
            )}
          </section>

          <div className="rounded-lg border border-line bg-canvas p-3">
            <Checkbox checked={technical} onChange={setTechnical} label="Приложить технические данные" />
            <p className="mt-1 pl-6 text-sm text-muted">
              Помогут быстрее найти причину. Содержимое ваших файлов, названия позиций и цены не отправляются.
            </p>
            {technical && <ContextDisclosure context={context} />}
          </div>

          {error && <Notice tone="error">{error}</Notice>}
        </div>
      )}
    </Dialog>
  );
}

function ContextDisclosure({ context }: { context: TechnicalContext }) {
  return (
    <details className="mt-2 pl-6">
      <summary className="text-sm text-cobalt">Что именно будет отправлено</summary>
      <dl className="mt-2 grid grid-cols-[max-content_1fr] gap-x-4 gap-y-1 text-sm">
        <dt className="text-muted">Версия программы</dt>
        <dd>{context.app_version}</dd>
        <dt className="text-muted">Версия Linux</dt>
        <dd>{context.windows_version}</dd>
        <dt className="text-muted">Текущий экран</dt>
        <dd>{context.screen}</dd>
        <dt className="text-muted">Код последней ошибки</dt>
        <dd>{context.last_error_code ?? "нет"}</dd>
        <dt className="text-muted">Журнал событий</dt>
        <dd>{countWithNoun(context.events.length, nounForms.record)} — действия и коды ошибок, без названий файлов</dd>
      </dl>
      {context.events.length > 0 && (
        <pre className="mt-2 max-h-[160px] overflow-auto rounded-md border border-line bg-surface p-2 font-mono text-xs">
          {context.events.map(eventLine).join("\n")}
        </pre>
      )}
    </details>
  );
}

interface VoiceNoteProps {
  state: VoiceRecorderState;
  transcript: Transcript;
  onStop: () => void;
  onAgain: () => void;
  onDelete: () => void;
  onTranscript: (text: string) => void;
}

function VoiceNoteBlock({ state, transcript, onStop, onAgain, onDelete, onTranscript }: VoiceNoteProps) {
  switch (state.status) {
    case "idle":
      return null;
    case "error":
      return <Notice tone="warning">{state.message}</Notice>;
    case "requesting":
    case "processing":
      return (
        <div className="flex items-center gap-2 text-ink-2">
          <Spinner />
          <span>{state.status === "requesting" ? "Запрашиваем доступ к микрофону…" : "Обрабатываем запись…"}</span>
        </div>
      );
    case "recording":
      return (
        <div role="status" className="flex items-center gap-3 rounded-lg border border-line px-3 py-2">
          <span aria-hidden="true" className="rail-dot-busy size-2.5 rounded-full bg-danger" />
          <span className="tabular">
            Идёт запись {formatDuration(state.seconds)} <span className="text-muted">из {formatDuration(MAX_RECORDING_S)}</span>
          </span>
          <span aria-hidden="true" className="flex items-end gap-0.5">
            {[0, 1, 2, 3, 4].map((i) => (
              <span
                key={i}
                data-lit={state.level > i / 5 ? "true" : "false"}
                className={cx("w-1 rounded-sm", state.level > i / 5 ? "bg-cobalt" : "bg-line-strong")}
                style={{ height: 3 * (i + 1) }}
              />
            ))}
          </span>
          <Button size="sm" icon={<Square aria-hidden="true" size={14} />} onClick={onStop} className="ml-auto">
            Остановить
          </Button>
        </div>
      );
    case "recorded":
      return (
        <div className="flex flex-col gap-2">
          <div className="flex flex-wrap items-center gap-3">
            <audio controls src={state.url} aria-label="Прослушать голосовое сообщение" className="h-9" />
            <span className="tabular text-sm text-muted">{formatDuration(state.seconds)}</span>
            <Button size="sm" onClick={onAgain}>
              Записать заново
            </Button>
            <Button variant="ghost" size="sm" onClick={onDelete}>
              Удалить
            </Button>
          </div>
          {transcript.status === "working" && (
            <div className="flex items-center gap-2 text-ink-2">
              <Spinner />
              <span>Распознаём речь…</span>
            </div>
          )}
          {transcript.status === "failed" && (
            <p className="text-sm text-warning-ink">Не удалось распознать — голосовое сообщение будет отправлено без расшифровки.</p>
          )}
          {transcript.status === "done" && (
            <div>
              <label htmlFor="feedback-transcript" className="mb-1 block text-sm font-medium text-ink-2">
                Расшифровка — можно исправить
              </label>
              <TextArea id="feedback-transcript" rows={3} value={transcript.text} onChange={(e) => onTranscript(e.currentTarget.value)} />
            </div>
          )}
        </div>
      );
  }
}
