import { useId, useState, type KeyboardEvent } from "react";
import { ArrowRight, Check, ChevronDown, ChevronUp, FolderOpen } from "lucide-react";
import { useApp } from "../shared/appContext";
import { Badge, Button, Notice, SelectBox, Spinner, TextInput, countWithNoun, cx, formatCount, formatShare, nounForms } from "../primitives";
import { useRun } from "./context";
import { INPUT_ROLES, type FileInspection, type InputRole } from "./records";
import { structureGate, type ColumnMap, type RunFile } from "./state";
import { StepFooterNote, StepLayout } from "./StepLayout";

export const fileRoleLabels: Record<InputRole, string> = {
  prices: "Выгрузка из 1С",
  sets: "Наборы / калькуляции",
  techcards: "Технологические карты",
};

const FIXED_LABELS: Record<string, string> = {
  article: "Артикул",
  barcode: "Штрихкод",
  unit: "Единица",
  old_price: "Старая цена",
  new_price: "Новая цена",
  package: "Фасовка",
  qty: "Количество",
  price: "Цена",
  sum: "Сумма",
};

/** The label of a column role in a file of the given role. */
export function columnRoleLabel(role: string, fileRole: InputRole): string {
  if (role === "name") return fileRole === "prices" ? "Номенклатура" : "Материал";
  if (role === "parent") return fileRole === "sets" ? "Набор" : fileRole === "techcards" ? "Техкарта / услуга" : "Набор / техкарта";
  return FIXED_LABELS[role] ?? role;
}

export const shownColumnRoles: Record<InputRole, string[]> = {
  prices: ["name", "old_price", "new_price", "article", "barcode", "unit", "package"],
  sets: ["parent", "name", "qty", "unit", "price", "sum", "article"],
  techcards: ["parent", "name", "qty", "unit", "price", "sum", "article"],
};

export const requiredColumnRoles: Record<InputRole, string[]> = {
  prices: ["name", "old_price", "new_price"],
  sets: ["name", "qty", "price"],
  techcards: ["name", "qty", "price"],
};

const WELL_SURE = 0.85;
const FAIRLY_SURE = 0.6;
const COLUMN_SURE = 0.7;

/** The roles a card lists: the fixed ones, then any other role a column carries. */
function rolesOf(insp: FileInspection): string[] {
  const roles = [...shownColumnRoles[insp.role]];
  for (const c of insp.columns) {
    if (c.role && c.role !== "ignore" && !roles.includes(c.role)) roles.push(c.role);
  }
  return roles;
}

/** Changes reach the engine only one at a time and only in a live session. */
const changesHeld = (file: RunFile, sessionLost: boolean) => file.status === "updating" || sessionLost;

function ColumnSelector({ file, role }: { file: RunFile; role: string }) {
  const run = useRun();
  const id = useId();
  const insp = file.inspection!;
  const selected = insp.columns.find((c) => c.role === role) ?? null;
  const required = requiredColumnRoles[insp.role].includes(role);
  const missing = insp.required_missing.includes(role);
  const onChange = (value: string) => {
    const v = value === "" ? null : Number(value);
    const change: ColumnMap = { [role]: v };
    if (v !== null) {
      const other = insp.columns.find((c) => c.index === v)?.role;
      if (other && other !== "ignore" && other !== role) change[other] = null;
    }
    void run.setMapping(file.local_id, { columns: change });
  };
  const samples = selected?.samples ?? [];
  return (
    // The last column has a width of its own, so the lists of every role end at one line.
    <div className="grid grid-cols-[minmax(140px,200px)_1fr_5.5rem] items-start gap-3 py-2 below-compact:grid-cols-1">
      <label htmlFor={id} className="pt-2 text-sm font-medium text-ink-2">
        {columnRoleLabel(role, insp.role)}
        {required && <span className="ml-1.5 text-xs font-normal text-muted">обязательно</span>}
      </label>
      <div className="min-w-0">
        <SelectBox id={id} invalid={missing} disabled={changesHeld(file, run.state.session_lost)} value={selected ? String(selected.index) : ""} onChange={(e) => onChange(e.currentTarget.value)}>
          <option value="">— не используется —</option>
          {insp.columns.map((c) => (
            <option key={c.index} value={String(c.index)}>
              {`${c.letter} · ${c.header.trim() === "" ? "без заголовка" : c.header.trim()}`}
            </option>
          ))}
        </SelectBox>
        {samples.length > 0 && (
          <div className="mt-1 truncate text-xs text-muted" title={samples.join("; ")}>
            Например: {samples.slice(0, 3).join("; ")}
          </div>
        )}
      </div>
      <div className="pt-2">
        {selected &&
          ((selected.confidence ?? 0) < COLUMN_SURE ? (
            <Badge tone="warning" tooltip="Программа не уверена — проверьте колонку">
              проверьте
            </Badge>
          ) : (
            <span className="text-xs text-muted" title="Уверенность определения">
              {formatShare(selected.confidence ?? 0)}
            </span>
          ))}
      </div>
    </div>
  );
}

function HeaderRowSelector({ file }: { file: RunFile }) {
  const run = useRun();
  const insp = file.inspection!;
  const max = Math.max(1, insp.sheets.find((s) => s.name === insp.sheet)?.rows ?? 1);
  const [text, setText] = useState(String(insp.header_row));
  const commit = () => {
    const v = /^\d+$/.test(text.trim()) ? Number(text.trim()) : Number.NaN;
    if (Number.isInteger(v) && v >= 1 && v <= max && v !== insp.header_row) void run.setMapping(file.local_id, { header_row: v });
    else setText(String(insp.header_row));
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") commit();
  };
  return (
    <div>
      <label htmlFor={`${file.local_id}-header`} className="mb-1 block text-sm font-medium text-ink-2">
        Строка заголовков
      </label>
      <TextInput
        id={`${file.local_id}-header`}
        type="number"
        min={1}
        max={max}
        className="w-24"
        disabled={changesHeld(file, run.state.session_lost)}
        value={text}
        onChange={(e) => setText(e.currentTarget.value)}
        onBlur={commit}
        onKeyDown={onKey}
      />
    </div>
  );
}

function summaryLine(insp: FileInspection) {
  const s = insp.summary;
  if (insp.role === "prices") {
    return (
      <>
        Позиций: <b>{formatCount(s.materials ?? s.rows ?? 0)}</b>
        {s.changed !== null && (
          <>
            , цена существенно изменилась у <b>{formatCount(s.changed)}</b>
          </>
        )}
        .
      </>
    );
  }
  return (
    <>
      Расчётов: <b>{formatCount(s.calculations ?? 0)}</b>, строк с материалами: <b>{formatCount(s.components ?? s.rows ?? 0)}</b>.
    </>
  );
}

function missingNotice(insp: FileInspection) {
  const labels = insp.required_missing.map((r) => `«${columnRoleLabel(r, insp.role)}»`).join(", ");
  const one = insp.required_missing.length === 1;
  return (
    <Notice tone="error" title={one ? "Не хватает обязательной колонки" : "Не хватает обязательных колонок"}>
      {one
        ? `${labels} — выберите её в списке колонок ниже. Без неё пересчёт невозможен.`
        : `${labels} — выберите их в списке колонок ниже. Без них пересчёт невозможен.`}
    </Notice>
  );
}

function confidenceTone(v: number) {
  return v >= WELL_SURE ? "success" : v >= FAIRLY_SURE ? "neutral" : "warning";
}

function FileCard({ file }: { file: RunFile }) {
  const app = useApp();
  const run = useRun();
  const insp = file.inspection;
  const [expanded, setExpanded] = useState(
    () =>
      !insp ||
      insp.required_missing.length > 0 ||
      insp.warnings.length > 0 ||
      insp.mapping_confidence < WELL_SURE ||
      file.error !== null,
  );
  const [saving, setSaving] = useState(false);
  const detailsId = useId();
  const sheetId = useId();

  if (!insp) {
    return (
      <section className="flex items-center gap-2 rounded-xl border border-line bg-surface p-4 text-ink-2">
        <Spinner />
        <span>{`${file.name}: ${file.progress ?? "читаем файл"}…`}</span>
      </section>
    );
  }

  const missing = insp.required_missing.length > 0;
  const updating = file.status === "updating";
  const held = changesHeld(file, run.state.session_lost);
  const used = insp.sheets.filter((s) => s.used);
  const save = async () => {
    setSaving(true);
    try {
      await run.exportNormalized(file.local_id);
    } finally {
      setSaving(false);
    }
  };

  return (
    <section aria-label={insp.file_name || file.name} className={cx("rounded-xl border bg-surface p-4 shadow-panel", missing ? "border-danger" : "border-line")}>
      <div className="flex flex-wrap items-start gap-3">
        <div className="min-w-0 flex-1">
          <div className="text-xs text-muted">{fileRoleLabels[insp.role]}</div>
          <h2 className="truncate text-lg font-semibold">{insp.file_name || file.name}</h2>
          <div className="truncate font-mono text-xs text-muted" title={insp.path}>
            {insp.path}
          </div>
        </div>
        <div className="flex flex-wrap items-center gap-2">
          {insp.schema_memory.matched && (
            <Badge tone="success" tooltip={insp.schema_memory.name} className="gap-1">
              <Check size={12} aria-hidden="true" /> Формат похож на использованный ранее
            </Badge>
          )}
          <Badge tone={confidenceTone(insp.mapping_confidence)}>Уверенность {formatShare(insp.mapping_confidence)}</Badge>
          {updating && (
            <span role="status" className="inline-flex items-center gap-1.5 text-sm text-muted">
              <Spinner size={12} /> Применяем…
            </span>
          )}
          <Button variant="quiet" aria-expanded={expanded} aria-controls={detailsId} onClick={() => setExpanded((v) => !v)}>
            {expanded ? "Свернуть" : "Подробнее"}
            {expanded ? <ChevronUp size={16} aria-hidden="true" /> : <ChevronDown size={16} aria-hidden="true" />}
          </Button>
        </div>
      </div>
      <p className="mt-2 text-ink-2">{missing ? "Сводка появится, когда будут указаны обязательные колонки." : summaryLine(insp)}</p>
      {insp.summary.examples.length > 0 && (
        <p className="truncate text-sm text-muted" title={insp.summary.examples.join(", ")}>
          Например: {insp.summary.examples.join(", ")}
        </p>
      )}
      {missing && <div className="mt-3">{missingNotice(insp)}</div>}
      {file.error && (
        <Notice tone="error" className="mt-3">
          {file.error.message}
        </Notice>
      )}
      {expanded && (
        <div id={detailsId} className="mt-4 flex flex-col gap-4 border-t border-line pt-4">
          <div className="flex flex-wrap items-end gap-6">
            <div>
              <div className="text-sm text-muted">Листов</div>
              <div className="font-medium">{formatCount(insp.sheets.length)}</div>
            </div>
            <div className="min-w-56">
              <label htmlFor={sheetId} className="mb-1 block text-sm font-medium text-ink-2">
                {used.length > 1 ? "Основной лист" : "Лист"}
              </label>
              <SelectBox
                id={sheetId}
                disabled={held || insp.sheets.length < 2}
                value={insp.sheet}
                onChange={(e) => void run.setMapping(file.local_id, { sheet: e.currentTarget.value })}
              >
                {insp.sheets.map((s) => (
                  <option key={s.name} value={s.name}>
                    {`${s.name}${s.hidden ? " (скрытый)" : ""} — ${countWithNoun(s.rows ?? 0, nounForms.row)}`}
                  </option>
                ))}
              </SelectBox>
            </div>
            <HeaderRowSelector key={`${insp.sheet}:${insp.header_row}`} file={file} />
            <div>
              <div className="text-sm text-muted">Строк данных</div>
              <div className="font-medium">{formatCount(insp.summary.rows ?? 0)}</div>
            </div>
          </div>
          {used.length > 1 && (
            <p className="text-sm text-ink-2">
              {`Обрабатываются листы: ${used
                .slice(0, 3)
                .map((s) => s.name)
                .join(", ")}${used.length > 3 ? " …" : ""} (${used.length})`}
            </p>
          )}
          <div>
            <h3 className="font-semibold">Колонки</h3>
            <p className="text-sm text-muted">Если программа выбрала не ту колонку, укажите правильную — сводка обновится.</p>
            <div className="mt-1 divide-y divide-line">
              {rolesOf(insp).map((role) => (
                <ColumnSelector key={role} file={file} role={role} />
              ))}
            </div>
          </div>
          {insp.warnings.map((w, i) => (
            <Notice key={i} tone="warning">
              {w.message}
            </Notice>
          ))}
          <div className="flex flex-wrap items-center gap-3">
            <Button loading={saving} disabled={held} onClick={() => void save()}>
              Сохранить нормализованную копию как XLSX
            </Button>
            {file.exported_path && (
              <span className="flex min-w-0 flex-wrap items-center gap-2 text-sm">
                <span className="text-ink-2">Копия сохранена:</span>
                <span className="truncate font-mono text-xs">{file.exported_path}</span>
                <Button size="sm" variant="ghost" icon={<FolderOpen size={16} aria-hidden="true" />} onClick={() => void app.reveal(file.exported_path!)}>
                  Показать в папке
                </Button>
              </span>
            )}
          </div>
        </div>
      )}
    </section>
  );
}

export function StructureScreen() {
  const run = useRun();
  const { state } = run;
  const files = INPUT_ROLES.flatMap((role) => state.files.filter((f) => f.role === role && f.status !== "error"));
  const gate = structureGate(state);
  return (
    <StepLayout
      title="Проверка структуры"
      lead="Программа нашла таблицы и определила колонки. Проверьте, что всё совпадает с вашими файлами, — любое определение можно исправить."
      footer={
        <>
          <Button variant="ghost" onClick={() => run.goto("files")}>
            Назад к файлам
          </Button>
          <StepFooterNote text={gate.ok ? "Анализ обычно занимает от нескольких секунд до пары минут." : gate.reason} />
          <Button variant="primary" disabled={!gate.ok || state.session_lost} onClick={() => void run.runAnalysis()}>
            Запустить анализ
            <ArrowRight size={16} aria-hidden="true" />
          </Button>
        </>
      }
    >
      <div className="flex flex-col gap-4">
        {files.map((f) => (
          <FileCard key={f.local_id} file={f} />
        ))}
      </div>
    </StepLayout>
  );
}
