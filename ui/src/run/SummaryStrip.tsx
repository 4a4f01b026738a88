import { Fragment } from "react";
import { ChevronRight } from "lucide-react";
import { Panel, formatCount } from "../primitives";

export interface SummaryItem {
  label: string;
  count: number | null;
}

/** Counts side by side, named as one group for assistive technology. */
export function SummaryStrip({ label, items }: { label: string; items: SummaryItem[] }) {
  return (
    <Panel aria-label={label} className="flex items-stretch gap-2 px-5 py-4 below-compact:flex-col">
      {items.map((item, i) => (
        <Fragment key={item.label}>
          {i > 0 && <ChevronRight aria-hidden="true" size={18} className="self-center text-rail below-compact:hidden" />}
          {/* The count sits at the foot, so counts line up when a label wraps. */}
          <div className="flex min-w-0 flex-1 flex-col justify-between">
            <div className="text-sm text-muted">{item.label}</div>
            <div className="tabular text-2xl font-semibold">{formatCount(item.count)}</div>
          </div>
        </Fragment>
      ))}
    </Panel>
  );
}
