import { X } from "lucide-react";
import { useApp } from "../app/context";
import { ProductMark } from "../app/ProductMark";
import { IconButton } from "../primitives";

/** The assistant panel's place in the shell; the conversation is still to come. */
export function AssistantPanel() {
  const { assistantOpen, setAssistantOpen } = useApp();
  return (
    <aside
      id="assistant-panel"
      aria-label="Помощник"
      hidden={!assistantOpen}
      data-screenshot-exclude=""
      className="flex h-full w-[360px] shrink-0 flex-col border-l border-line bg-surface below-wide:fixed below-wide:inset-y-0 below-wide:right-0 below-wide:z-40 below-wide:w-[min(400px,100vw)] below-wide:shadow-float"
    >
      <header className="flex items-center gap-2 border-b border-line px-4 py-3">
        <ProductMark height={16} />
        <h2 className="flex-1 text-md font-semibold">Помощник</h2>
        <IconButton label="Закрыть" size="sm" icon={<X size={16} />} onClick={() => setAssistantOpen(false)} />
      </header>
    </aside>
  );
}
