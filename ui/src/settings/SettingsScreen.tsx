import { useEffect, useId, useRef, useState } from "react";
import { FolderOpen, LogOut, RefreshCw } from "lucide-react";
import { useApp } from "../shared/appContext";
import { client, toAppError, useLatest } from "../bridge";
import { Button, Switch, TextInput, countWithNoun, formatThreshold, nounForms, toPlainDecimal, type NounForms } from "../primitives";
import { ScreenFrame, SettingsRow, SettingsSection } from "./ScreenFrame";

export function SettingsScreen() {
  return (
    <ScreenFrame title="Настройки">
      <div className="flex flex-col gap-5">
        <SettingsSection title="Пересчёт">
          <ThresholdSetting />
          <OutputFolderSetting />
        </SettingsSection>
        <SettingsSection title="Сопоставление">
          <AiSetting />
        </SettingsSection>
        <AccountSection />
        <MemorySection />
        <SettingsSection title="Данные и конфиденциальность">
          <ul className="flex list-disc flex-col gap-1.5 pl-5 text-ink-2 marker:text-rail">
            {PRIVACY.map((line) => (
              <li key={line}>{line}</li>
            ))}
          </ul>
        </SettingsSection>
        <AboutSection />
      </div>
    </ScreenFrame>
  );
}

const PRIVACY = [
  "Файлы читаются и пересчитываются на этом компьютере. Исходные файлы не изменяются — результат записывается в новые копии.",
  "Когда ИИ включён, на сервер «Тальмира» в Yandex Cloud (Россия) уходят только фрагменты, нужные для распознавания: названия позиций, заголовки и примеры значений колонок. Перед отправкой из них удаляются персональные данные.",
  "Все суммы и проценты считает программа на компьютере, а не ИИ.",
  "Фото и сканы таблиц отправляются на распознавание только с вашего согласия.",
  "Пароль не сохраняется; вход хранится в системном хранилище паролей.",
  "Обратная связь отправляется только по вашей команде. Файлы Excel к ней не прикладываются автоматически.",
];

const RANGE_MESSAGE = "Введите число больше 0 и не больше 100.";
const THRESHOLD_HINT = "Значение по умолчанию для новых пересчётов. В самом пересчёте его можно изменить.";

function ThresholdSetting() {
  const { settings, saveSettings, notify } = useApp();
  const id = useId();
  const [text, setText] = useState(() => formatThreshold(settings.threshold_pct));
  const [error, setError] = useState<string | null>(null);
  // The value of a save under way, so that Enter and the blur after it send it once.
  const pending = useRef<number | null>(null);

  const save = async () => {
    const plain = toPlainDecimal(text);
    const value = plain === null ? NaN : Number(plain);
    if (!(value > 0 && value <= 100)) {
      setError(RANGE_MESSAGE);
      return;
    }
    setError(null);
    if (value === settings.threshold_pct || value === pending.current) return;
    pending.current = value;
    try {
      await saveSettings({ threshold_pct: value });
      setText(formatThreshold(value));
      notify("Порог сохранён. Он применится к следующему пересчёту.", "success");
    } catch (err) {
      setError(toAppError(err).message);
    } finally {
      pending.current = null;
    }
  };

  return (
    <SettingsRow
      label="Считать существенным изменение от"
      controlId={id}
      hint={error ? <span className="text-danger-ink">{error}</span> : THRESHOLD_HINT}
    >
      <TextInput
        id={id}
        inputMode="decimal"
        value={text}
        invalid={error !== null}
        onChange={(e) => setText(e.currentTarget.value)}
        onBlur={save}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            void save();
          }
        }}
        className="tabular w-[80px] text-right"
      />
      <span className="text-ink-2">%</span>
    </SettingsRow>
  );
}

function OutputFolderSetting() {
  const { settings, defaultOutputDir, saveSettings, notify } = useApp();
  const fail = (err: unknown) => notify(toAppError(err).message, "error");
  const change = async () => {
    try {
      const path = await client.pickFolder(defaultOutputDir);
      if (path) await saveSettings({ output_dir: path });
    } catch (err) {
      fail(err);
    }
  };
  return (
    <SettingsRow
      label="Папка для обновлённых файлов"
      hint={
        <>
          <span className="block max-w-[520px] truncate font-mono text-xs text-ink-2" title={defaultOutputDir}>
            {defaultOutputDir}
          </span>
          <span className="mt-0.5 block">Для каждого пересчёта внутри создаётся папка «Пересчёт ДД.ММ.ГГГГ».</span>
        </>
      }
    >
      {settings.output_dir && (
        <Button variant="ghost" size="sm" onClick={() => saveSettings({ output_dir: null }).catch(fail)}>
          По умолчанию
        </Button>
      )}
      <Button size="sm" onClick={change}>
        Изменить
      </Button>
    </SettingsRow>
  );
}

const AI_LABEL = "Использовать ИИ для сопоставления";

function AiSetting() {
  const { settings, saveSettings, notify } = useApp();
  return (
    <SettingsRow
      label={AI_LABEL}
      hint="Помогает распознать колонки и сопоставить непохожие названия. Работает после входа и при подключении к интернету. Без ИИ больше позиций попадёт на ручную проверку."
    >
      <Switch
        checked={settings.use_ai}
        onChange={(on) => {
          saveSettings({ use_ai: on }).catch((err) => notify(toAppError(err).message, "error"));
        }}
        label={<span className="sr-only">{AI_LABEL}</span>}
      />
    </SettingsRow>
  );
}

function AccountSection() {
  const { loggedIn, online, auth, logout, openLogin, notify } = useApp();
  const [signingOut, setSigningOut] = useState(false);
  const user = auth.user;
  const signOut = () => {
    setSigningOut(true);
    logout()
      .catch((err) => notify(toAppError(err).message, "error"))
      .finally(() => setSigningOut(false));
  };
  return (
    <SettingsSection title="Аккаунт">
      {loggedIn ? (
        <>
          {user ? (
            <dl className="grid grid-cols-[max-content_1fr] gap-x-6 gap-y-1.5">
              <dt className="text-muted">Почта</dt>
              <dd>{user.email}</dd>
              {user.full_name && (
                <>
                  <dt className="text-muted">Имя</dt>
                  <dd>{user.full_name}</dd>
                </>
              )}
              <dt className="text-muted">Организация</dt>
              <dd>{auth.organization?.name ?? "—"}</dd>
            </dl>
          ) : online ? (
            // A session restored without its cached profile: the account
            // record comes with the next answer of the service.
            <p className="text-ink-2">Загружаем профиль…</p>
          ) : (
            // Offline nothing is being loaded: the record is read again when
            // the service is reachable.
            <p className="text-ink-2">Нет связи с сервером. Профиль появится, когда связь восстановится.</p>
          )}
          <div>
            <Button size="sm" loading={signingOut} icon={<LogOut aria-hidden="true" size={16} />} onClick={signOut}>
              Выйти из аккаунта
            </Button>
          </div>
        </>
      ) : (
        <SettingsRow
          label="Вы работаете без входа"
          hint="Войдите, чтобы формировать обновлённые файлы и синхронизировать память программы между компьютерами."
        >
          <Button variant="primary" size="sm" onClick={openLogin}>
            Войти
          </Button>
        </SettingsRow>
      )}
    </SettingsSection>
  );
}

export interface MemoryStats {
  material_mappings: number;
  aliases: number;
  unit_conversions: number;
  schema_mappings: number;
  confirmations: number;
}

const MEMORY_NOUNS: Array<[keyof MemoryStats, NounForms]> = [
  ["material_mappings", ["соответствие", "соответствия", "соответствий"]],
  ["aliases", ["вариант написания", "варианта написания", "вариантов написания"]],
  ["unit_conversions", ["правило единиц", "правила единиц", "правил единиц"]],
  ["schema_mappings", ["формат файла", "формата файлов", "форматов файлов"]],
  ["confirmations", ["ваше подтверждение", "ваших подтверждения", "ваших подтверждений"]],
];

/** "Программа помнит: a, b, c, d и e." */
export function memorySentence(stats: MemoryStats): string {
  const parts = MEMORY_NOUNS.map(([key, forms]) => countWithNoun(stats[key], forms));
  return `Программа помнит: ${parts.slice(0, -1).join(", ")} и ${parts[parts.length - 1]}.`;
}

function MemorySection() {
  const { engine, loggedIn, online, notify } = useApp();
  const [stats, setStats] = useState<MemoryStats | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [syncing, setSyncing] = useState(false);
  const ready = engine.state === "ready";

  const fetchStats = () => {
    client.engine<MemoryStats>("memory.stats", {}).then(
      (s) => {
        setStats(s);
        setError(null);
      },
      (err) => setError(toAppError(err).message),
    );
  };
  const fetchRef = useLatest(fetchStats);

  // Counted when the section shows with the engine ready, and each time it becomes ready.
  useEffect(() => {
    if (ready) fetchRef.current();
  }, [ready, fetchRef]);

  const canSync = loggedIn && online;
  const sync = async () => {
    setSyncing(true);
    try {
      const r = await client.memorySync<{ imported: number; exported: number }>();
      notify(`Память синхронизирована: получено ${countWithNoun(r.imported, nounForms.record)}, отправлено ${r.exported}.`, "success");
      fetchStats();
    } catch (err) {
      notify(toAppError(err).message, "error");
    } finally {
      setSyncing(false);
    }
  };

  return (
    <SettingsSection title="Память программы">
      <div>
        {stats ? (
          <p>{memorySentence(stats)}</p>
        ) : (
          <p className="text-ink-2">{error ?? "Загружаем…"}</p>
        )}
        <p className="mt-1 text-sm text-muted">
          Благодаря этому каждый следующий пересчёт требует меньше проверок. Память хранится на этом компьютере.
        </p>
      </div>
      <SettingsRow
        label="Синхронизировать память"
        hint={
          !loggedIn
            ? "Доступно после входа в аккаунт."
            : online
              ? "Переносит подтверждённые соответствия между компьютерами вашей организации через сервер «Тальмира»."
              : "Нужен интернет."
        }
      >
        <Button size="sm" disabled={!canSync} loading={syncing} icon={<RefreshCw aria-hidden="true" size={16} />} onClick={sync}>
          Синхронизировать память
        </Button>
      </SettingsRow>
    </SettingsSection>
  );
}

function AboutSection() {
  const { info, engine, open } = useApp();
  const engineText =
    engine.state === "ready" ? (engine.engine_version ?? "—") : engine.state === "failed" ? "не запущен" : "запускается";
  return (
    <SettingsSection title="О программе">
      <dl className="grid grid-cols-[max-content_1fr] items-center gap-x-6 gap-y-2">
        <dt className="text-muted">Версия</dt>
        <dd>{info.app_version}</dd>
        <dt className="text-muted">Модуль обработки</dt>
        <dd className={engine.state === "ready" ? undefined : "text-warning-ink"}>{engineText}</dd>
        <dt className="text-muted">Linux</dt>
        <dd>{info.windows_version}</dd>
        <dt className="text-muted">Данные программы</dt>
        <dd className="flex min-w-0 items-center gap-2">
          <span className="min-w-0 truncate font-mono text-xs" title={info.data_dir}>
            {info.data_dir}
          </span>
          <Button variant="ghost" size="sm" icon={<FolderOpen aria-hidden="true" size={16} />} onClick={() => open(info.data_dir)}>
            Открыть
          </Button>
        </dd>
      </dl>
    </SettingsSection>
  );
}
