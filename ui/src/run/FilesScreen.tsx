import { useState, type KeyboardEvent } from "react";
import { ArrowRight, FileImage, FileSpreadsheet, RotateCw, X } from "lucide-react";
import { useApp } from "../shared/appContext";
import { client, toAppError, useEventSubscription, type FileDragEvent } from "../bridge";
import {
  Badge,
  Button,
  Dialog,
  IconButton,
  Notice,
  Spinner,
  TextInput,
  baseName,
  countWithNoun,
  cx,
  extensionOf,
  formatCount,
  formatThreshold,
  nounForms,
  toPlainDecimal,
} from "../primitives";
import { useRun } from "./context";
import type { FileEntry } from "./controller";
import type { InputRole } from "./records";
import { filesGate, filesOfRole, type RunFile, type RunState } from "./state";
import { StepFooterNote, StepLayout } from "./StepLayout";

export const dropZones = [
  {
    role: "prices",
    title: "Выгрузка из 1С (изменение закупочных цен)",
    hint: "Один файл: наименование, старая и новая цена.",
    tag: "обязательно",
    several: false,
  },
  {
    role: "sets",
    title: "Наборы / калькуляции",
    hint: "Промежуточные расчёты. Если наборов нет — пропустите.",
    tag: "необязательно",
    several: true,
  },
  {
    role: "techcards",
    title: "Технологические карты",
    hint: "Один или несколько файлов. Листы с одинаковой шапкой обработаются вместе.",
    tag: "обязательно",
    several: true,
  },
] as const satisfies ReadonlyArray<{ role: InputRole; title: string; hint: string; tag: string; several: boolean }>;

type Zone = (typeof dropZones)[number];

export const imageExtensions = ["png", "jpg", "jpeg"];

export const formatLabels: Record<string, string> = {
  xlsx: "XLSX",
  xlsm: "XLSM",
  xls: "XLS",
  csv: "CSV",
  tsv: "TSV",
  html: "HTML",
  image: "Изображение",
};

/** Files can be read only in a live session: none yet, or a lost one, reads nothing. */
const canRead = (state: RunState) => state.session_id !== null && !state.session_lost;

const isImageName = (name: string) => imageExtensions.includes(extensionOf(name));

/** The role of the drop zone under a point given in physical pixels, or null. */
export function dropZoneAt(position: { x: number; y: number } | null | undefined): InputRole | null {
  if (!position) return null;
  const ratio = window.devicePixelRatio || 1;
  const el = document.elementFromPoint(position.x / ratio, position.y / ratio);
  const zone = el?.closest("[data-dropzone]")?.getAttribute("data-dropzone");
  return zone === "prices" || zone === "sets" || zone === "techcards" ? zone : null;
}

/** Follows the window's file drags for as long as the calling screen is shown. */
export function useFileDrop(
  onHover: (role: InputRole | null, dragging: boolean) => void,
  onDrop: (role: InputRole | null, files: FileEntry[]) => void,
) {
  useEventSubscription(client.on.fileDrag, (event: FileDragEvent) => {
    if (!event || typeof event !== "object") return;
    if (event.type === "leave") onHover(null, false);
    else if (event.type === "enter" || event.type === "over") onHover(dropZoneAt(event.position), true);
    else if (event.type === "drop") {
      onHover(null, false);
      const paths = Array.isArray(event.paths) ? event.paths.filter((p) => typeof p === "string") : [];
      onDrop(dropZoneAt(event.position), paths.map((path) => ({ path, name: baseName(path) })));
    }
  });
}

function sheetsText(file: RunFile): string {
  const insp = file.inspection!;
  const used = insp.sheets.filter((s) => s.used).length;
  return used > 1 ? countWithNoun(used, nounForms.sheet) : `лист «${insp.sheet}»`;
}

/** The one-line summary of a read file, or null. */
export function fileLineSummary(file: RunFile): string | null {
  const insp = file.inspection;
  if (!insp) return null;
  const sheets = sheetsText(file);
  if (insp.required_missing.length > 0) return `${sheets} · колонки нужно уточнить на следующем шаге`;
  const s = insp.summary;
  if (insp.role === "prices") {
    const changed = s.changed !== null ? `, изменились ${formatCount(s.changed)}` : "";
    return `${countWithNoun(s.materials ?? s.rows ?? 0, nounForms.item)}${changed} · ${sheets}`;
  }
  return `${countWithNoun(s.calculations ?? 0, nounForms.calc)}, строк с материалами: ${formatCount(s.components ?? s.rows ?? 0)} · ${sheets}`;
}

function FileLine({ file }: { file: RunFile }) {
  const run = useRun();
  const image = file.inspection?.format === "image" || isImageName(file.name);
  const Icon = image ? FileImage : FileSpreadsheet;
  const failed = file.status === "error";
  const working = file.status === "inspecting" || file.status === "updating";
  const summary = file.status === "ready" ? fileLineSummary(file) : null;
  const format = file.inspection?.format ?? "";
  return (
    <li className="flex items-start gap-3 rounded-lg border border-line bg-surface px-3 py-2">
      <Icon size={18} aria-hidden="true" className={cx("mt-0.5 shrink-0", failed ? "text-danger" : "text-ink-3")} />
      <div className="min-w-0 flex-1">
        <div className="truncate font-medium" title={file.path}>
          {file.name}
        </div>
        {working && (
          <div className="mt-0.5 flex items-center gap-2 text-sm text-muted">
            <Spinner size={12} />
            <span>{(file.progress ?? "Читаем файл") + "…"}</span>
          </div>
        )}
        {summary && (
          <div className="mt-0.5 flex flex-wrap items-center gap-2 text-sm text-ink-2">
            <span>{summary}</span>
            {format !== "" && <Badge>{formatLabels[format] ?? format}</Badge>}
            {image && <Badge tone="warning">бета</Badge>}
          </div>
        )}
        {failed && file.error && (
          <div role="alert" className="mt-0.5 text-sm text-danger-ink">
            {file.error.message}
          </div>
        )}
      </div>
      {failed && (
        <IconButton
          label={`Прочитать «${file.name}» ещё раз`}
          size="sm"
          icon={<RotateCw size={16} />}
          disabled={!canRead(run.state)}
          onClick={() => void run.retryFile(file.local_id)}
        />
      )}
      <IconButton label={`Убрать «${file.name}»`} size="sm" icon={<X size={16} />} onClick={() => void run.removeFile(file.local_id)} />
    </li>
  );
}

function DropZone({ zone, hovered, dragging, busy, onChoose }: { zone: Zone; hovered: boolean; dragging: boolean; busy: boolean; onChoose: () => void }) {
  const run = useRun();
  const files = filesOfRole(run.state, zone.role);
  const label = zone.several ? "Выбрать файлы" : files.length > 0 ? "Заменить файл" : "Выбрать файл";
  return (
    <section
      data-dropzone={zone.role}
      aria-label={zone.title}
      className={cx(
        "rounded-xl border bg-surface p-4 transition-colors",
        hovered ? "border-cobalt bg-cobalt-soft ring-4 ring-cobalt/30" : dragging ? "border-dashed border-cobalt" : "border-line",
      )}
    >
      <div className="flex flex-wrap items-start gap-3">
        <div className="min-w-0 flex-1">
          <h2 className="font-semibold">
            {zone.title} <span className="ml-1 text-xs font-normal text-muted">{zone.tag}</span>
          </h2>
          <p className="mt-0.5 text-sm text-ink-2">{zone.hint}</p>
        </div>
        <div className="flex flex-col items-end gap-1">
          <Button size="sm" loading={busy} disabled={!canRead(run.state)} onClick={onChoose}>
            {label}
          </Button>
          <span className="text-xs text-muted">или перетащите сюда</span>
        </div>
      </div>
      {files.length > 0 && (
        <ul className="mt-3 flex flex-col gap-2">
          {files.map((f) => (
            <FileLine key={f.local_id} file={f} />
          ))}
        </ul>
      )}
    </section>
  );
}

const THRESHOLD_HINT = "Изменения цены меньше порога не применяются — они попадут в отчёт как пропущенные.";
const THRESHOLD_ERROR = "Введите число больше 0 и не больше 100, например 5 или 2,5.";

function ThresholdBox() {
  const run = useRun();
  const [text, setText] = useState(() => formatThreshold(run.state.threshold_pct));
  const [invalid, setInvalid] = useState(false);
  const commit = () => {
    const plain = toPlainDecimal(text);
    const v = plain === null ? Number.NaN : Number(plain);
    if (v > 0 && v <= 100) {
      run.setThreshold(v);
      setText(formatThreshold(v));
      setInvalid(false);
    } else {
      setInvalid(true);
    }
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") commit();
  };
  return (
    <section className="rounded-xl border border-line bg-surface p-4">
      <div className="flex flex-wrap items-center gap-2">
        <label htmlFor="run-threshold" className="font-medium">
          Считать существенным изменение от
        </label>
        <TextInput
          id="run-threshold"
          inputMode="decimal"
          className="w-20 text-right"
          invalid={invalid}
          aria-describedby="run-threshold-hint"
          value={text}
          onChange={(e) => setText(e.currentTarget.value)}
          onBlur={commit}
          onKeyDown={onKey}
        />
        <span>%</span>
      </div>
      <p id="run-threshold-hint" className={cx("mt-1.5 text-sm", invalid ? "text-danger-ink" : "text-muted")}>
        {invalid ? THRESHOLD_ERROR : THRESHOLD_HINT}
      </p>
    </section>
  );
}

interface ConsentRequest {
  role: InputRole;
  files: FileEntry[];
}

export function ImageConsentDialog({
  request,
  aiUsable,
  onClose,
  onSend,
}: {
  request: ConsentRequest | null;
  aiUsable: boolean;
  onClose: () => void;
  onSend: (request: ConsentRequest) => void;
}) {
  const names = (
    <ul className="mb-3 flex flex-col gap-1">
      {request?.files.map((f) => (
        <li key={f.path} className="flex items-center gap-2 font-medium">
          <FileImage size={16} aria-hidden="true" className="text-ink-3" />
          <span className="truncate">{f.name}</span>
        </li>
      ))}
    </ul>
  );
  if (!aiUsable) {
    return (
      <Dialog open={request !== null} onClose={onClose} width="sm" title="Изображение не получится распознать" footer={<Button variant="primary" onClick={onClose}>Понятно</Button>}>
        {names}
        <p className="text-ink-2">
          Распознавание фото и сканов работает через Yandex Cloud — нужны вход в аккаунт с подтверждённым e-mail, интернет и включённая настройка «Использовать ИИ для сопоставления». Сохраните таблицу как XLSX или CSV и добавьте этот файл.
        </p>
      </Dialog>
    );
  }
  const several = (request?.files.length ?? 0) > 1;
  return (
    <Dialog
      open={request !== null}
      onClose={onClose}
      width="sm"
      title="Отправить изображение на распознавание?"
      footer={
        <>
          <Button onClick={onClose}>Не отправлять</Button>
          <Button variant="primary" onClick={() => request && onSend(request)}>
            Отправить на распознавание
          </Button>
        </>
      }
    >
      {names}
      <p className="text-ink-2">
        Чтобы прочитать таблицу с фото или скана, программа отправит {several ? "изображения" : "изображение"} в Yandex Cloud. Это бета-функция: распознанные значения обязательно проверьте на следующем шаге, результат будет сохранён как XLSX.
      </p>
      <p className="mt-2 font-medium text-warning-ink">Не отправляйте изображения с персональными данными пациентов.</p>
    </Dialog>
  );
}

export function FilesScreen() {
  const app = useApp();
  const run = useRun();
  const { state } = run;
  const [hovered, setHovered] = useState<InputRole | null>(null);
  const [dragging, setDragging] = useState(false);
  const [choosing, setChoosing] = useState<InputRole | null>(null);
  const [consent, setConsent] = useState<ConsentRequest | null>(null);
  const [missedDrop, setMissedDrop] = useState(false);
  const aiUsable = app.loggedIn && app.online && app.settings.use_ai && !app.emailUnverified;

  const take = (role: InputRole, list: FileEntry[]) => {
    const images = list.filter((f) => isImageName(f.name));
    const tables = list.filter((f) => !isImageName(f.name));
    if (role === "prices") {
      const first = tables[0] ?? images[0];
      if (list.length > 1 && first) app.notify(`Выгрузка из 1С — один файл. Добавлен «${first.name}».`, "info");
      if (tables.length > 0) void run.addFiles("prices", [tables[0]]);
      else if (images.length > 0) setConsent({ role, files: [images[0]] });
      return;
    }
    if (tables.length > 0) void run.addFiles(role, tables);
    if (images.length > 0) setConsent({ role, files: images });
  };

  useFileDrop(
    (role, isDragging) => {
      setHovered(role);
      setDragging(isDragging);
    },
    (role, files) => {
      if (role === null) {
        setMissedDrop(true);
        return;
      }
      setMissedDrop(false);
      if (canRead(run.state) && files.length > 0) take(role, files);
    },
  );

  const choose = async (role: InputRole) => {
    setChoosing(role);
    try {
      const picked = await client.pickFiles(role);
      if (picked.length > 0) take(role, picked.map((p) => ({ path: p.path, name: p.name })));
    } catch (e) {
      app.notify(toAppError(e).message, "error");
    } finally {
      setChoosing(null);
    }
  };

  const gate = filesGate(state);
  return (
    <StepLayout
      title="Файлы для пересчёта"
      lead="Добавьте выгрузку из 1С и файлы, где используются материалы. Каждый файл программа сразу прочитает и покажет, что нашла. Исходные файлы не изменяются."
      footer={
        <>
          <StepFooterNote text={gate.ok ? `Файлов: ${formatCount(state.files.length)}. Дальше — проверка структуры.` : gate.reason} />
          <Button variant="primary" disabled={!gate.ok} onClick={() => run.goto("inspect")}>
            Проверить структуру
            <ArrowRight size={16} aria-hidden="true" />
          </Button>
        </>
      }
    >
      <div className="flex flex-col gap-4">
        {state.step_error && (
          <Notice
            tone="error"
            title="Не удалось начать пересчёт"
            actions={
              <Button size="sm" onClick={() => void run.startRun()}>
                Повторить
              </Button>
            }
          >
            {state.step_error.message}
          </Notice>
        )}
        {missedDrop && (
          <Notice tone="info" onDismiss={() => setMissedDrop(false)}>
            Перетащите файл на нужный блок: выгрузка из 1С, наборы или технологические карты.
          </Notice>
        )}
        {dropZones.map((zone) => (
          <DropZone
            key={zone.role}
            zone={zone}
            hovered={hovered === zone.role}
            dragging={dragging}
            busy={choosing === zone.role}
            onChoose={() => void choose(zone.role)}
          />
        ))}
        <ThresholdBox />
      </div>
      <ImageConsentDialog
        request={consent}
        aiUsable={aiUsable}
        onClose={() => setConsent(null)}
        onSend={(request) => {
          setConsent(null);
          void run.addFiles(request.role, request.files.map((f) => ({ ...f, vision: true })));
        }}
      />
    </StepLayout>
  );
}
