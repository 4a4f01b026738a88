import type { ButtonHTMLAttributes, ReactNode } from "react";
import { Bot, FilePlus2, History, LogIn, MessageSquareText, Settings } from "lucide-react";
import { Button, IconButton, cx } from "../primitives";
import { useApp, type Section } from "../shared/appContext";
import { ProductMark } from "../shared/ProductMark";

const SECTIONS: Array<{ id: Section; label: string; icon: ReactNode }> = [
  { id: "run", label: "Новый пересчёт", icon: <FilePlus2 aria-hidden="true" size={18} /> },
  { id: "history", label: "История", icon: <History aria-hidden="true" size={18} /> },
  { id: "settings", label: "Настройки", icon: <Settings aria-hidden="true" size={18} /> },
];

function AccountCard() {
  const { loggedIn, openLogin } = useApp();
  if (loggedIn) return null;
  return (
    <>
      <div className="rounded-lg border border-line bg-canvas p-3 below-narrow:hidden">
        <div className="text-sm font-semibold">Работа без входа</div>
        <p className="mt-0.5 text-xs text-muted">Чтобы формировать файлы, войдите в аккаунт.</p>
        <Button size="sm" className="mt-2" onClick={openLogin}>
          Войти
        </Button>
      </div>
      <div className="hidden justify-center below-narrow:flex">
        <IconButton label="Войти" icon={<LogIn size={18} />} onClick={openLogin} />
      </div>
    </>
  );
}

function SidebarButton({
  label,
  icon,
  current = false,
  ...rest
}: { label: string; icon: ReactNode; current?: boolean } & ButtonHTMLAttributes<HTMLButtonElement>) {
  return (
    <button
      type="button"
      title={label}
      aria-current={current ? "page" : undefined}
      className={cx(
        "flex h-9 w-full items-center gap-2.5 rounded-md px-2.5 text-base transition-colors below-narrow:justify-center below-narrow:px-0",
        current ? "bg-cobalt-soft font-medium text-cobalt-strong" : "text-ink-2 hover:bg-sunken hover:text-graphite",
      )}
      {...rest}
    >
      <span className="shrink-0">{icon}</span>
      <span className="truncate below-narrow:sr-only">{label}</span>
    </button>
  );
}

/** One section of the navigation; the current one is marked as the current page. */
function NavItem({ section, current, onSelect }: { section: (typeof SECTIONS)[number]; current: boolean; onSelect: (s: Section) => void }) {
  return <SidebarButton label={section.label} icon={section.icon} current={current} onClick={() => onSelect(section.id)} />;
}

export function Sidebar() {
  const { screen, setScreen, assistantOpen, setAssistantOpen, openFeedback } = useApp();
  return (
    <aside
      aria-label="Боковая панель"
      className="flex h-full w-[232px] shrink-0 flex-col border-r border-line bg-surface px-3 py-4 below-narrow:w-16 below-narrow:px-2"
    >
      <div className="mb-5 flex items-center gap-2 px-2.5 below-narrow:justify-center below-narrow:px-0">
        <ProductMark height={22} />
        <span className="text-md font-semibold below-narrow:sr-only">Тальмира</span>
      </div>
      <nav aria-label="Разделы" className="flex flex-col gap-0.5">
        {SECTIONS.map((s) => (
          <NavItem key={s.id} section={s} current={screen === s.id} onSelect={setScreen} />
        ))}
      </nav>
      <div className="mt-auto flex flex-col gap-2">
        <AccountCard />
        <div className="flex flex-col gap-0.5 border-t border-line pt-2">
          <SidebarButton
            label="Помощник"
            icon={<Bot aria-hidden="true" size={18} />}
            aria-expanded={assistantOpen}
            aria-controls="assistant-panel"
            onClick={() => setAssistantOpen(!assistantOpen)}
          />
          <SidebarButton label="Обратная связь" icon={<MessageSquareText aria-hidden="true" size={18} />} onClick={() => openFeedback()} />
        </div>
      </div>
    </aside>
  );
}
