import type { ReactNode } from "react";

/** A section whose screen is not there yet: its heading and one line. */
export function Placeholder({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <section className="mx-auto w-full max-w-3xl px-8 py-8 below-narrow:px-4">
      <h1 className="text-2xl font-semibold">{title}</h1>
      {children != null && <div className="mt-2 text-ink-2">{children}</div>}
    </section>
  );
}
