// @vitest-environment node
// The field styles as the page's stylesheet generator writes them. A
// drop-down matches :read-only in the web view (it is never a read-write
// text control), so any rule of its classes that depends on :read-only
// would draw every drop-down sunken.
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";
import { renderToStaticMarkup } from "react-dom/server";
import type { ReactElement } from "react";
import { compile } from "tailwindcss";
import { describe, expect, it } from "vitest";
import { SelectBox, TextArea, TextInput } from "./fields";

const require = createRequire(import.meta.url);
const here = path.dirname(new URL(import.meta.url).pathname);

async function stylesheetFor(candidates: string[]): Promise<string> {
  const input = '@import "tailwindcss";\n@import "../theme/theme.css";\n';
  const compiler = await compile(input, {
    base: here,
    async loadStylesheet(id, base) {
      const file = id === "tailwindcss" ? require.resolve("tailwindcss/index.css") : path.resolve(base, id);
      return { path: file, base: path.dirname(file), content: await readFile(file, "utf8") };
    },
  });
  return compiler.build(candidates);
}

// The classes of the first element with this tag in the rendered markup.
function classesOf(element: ReactElement, tag: string): string[] {
  const markup = renderToStaticMarkup(element);
  const match = new RegExp(`<${tag}[^>]*class="([^"]*)"`).exec(markup);
  if (!match) throw new Error(`no ${tag} in ${markup}`);
  return match[1].split(/\s+/).filter(Boolean);
}

// The rules among the generated utilities whose selector names :read-only.
function readOnlyRules(css: string): string[] {
  const utilities = css.slice(css.indexOf("@layer utilities"));
  return [...utilities.matchAll(/([^{}]*:read-only[^{}]*)\{/g)].map((m) => m[1].trim());
}

describe("field styles", () => {
  it("draws a drop-down as a control, never sunken for being read-only", async () => {
    const css = await stylesheetFor(classesOf(<SelectBox aria-label="Раздел"><option>Один</option></SelectBox>, "select"));
    expect(readOnlyRules(css)).toEqual([]);
    expect(css).toContain("background-color: var(--color-surface)");
    expect(css).toContain("border-color: var(--color-control)");
  });

  it.each<[string, ReactElement, string]>([
    ["text input", <TextInput readOnly value="/home/user/Документы" />, "input"],
    ["text area", <TextArea readOnly value="Текст" />, "textarea"],
  ])("draws a read-only %s sunken", async (_name, element, tag) => {
    const rules = readOnlyRules(await stylesheetFor(classesOf(element, tag)));
    expect(rules.length).toBeGreaterThan(0);
  });
});
