// @vitest-environment node
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { build } from "vite";

const root = resolve(__dirname, "..");
let out = "";

beforeAll(async () => {
  out = mkdtempSync(join(tmpdir(), "talmira-dist-"));
  await build({ root, configFile: join(root, "vite.config.ts"), logLevel: "silent", build: { outDir: out, emptyOutDir: true } });
}, 120_000);

afterAll(() => {
  if (out) rmSync(out, { recursive: true, force: true });
});

const files = () => [
  ...readdirSync(out).filter((f) => f !== "assets").map((f) => `/${f}`),
  ...readdirSync(join(out, "assets")).map((f) => `/assets/${f}`),
];

describe("the build folder", () => {
  it("holds the entry document, the mark, two scripts, one stylesheet and the font subsets", () => {
    const all = files();
    expect(all.filter((f) => !f.startsWith("/assets/")).sort()).toEqual(["/index.html", "/mark.svg"]);
    expect(all.filter((f) => f.endsWith(".js"))).toHaveLength(2);
    expect(all.filter((f) => f.endsWith(".css"))).toHaveLength(1);
    const onest = all.filter((f) => f.includes("/onest-"));
    expect(onest.map((f) => f.replace(/-wght-normal-.*$/, ""))).toEqual(
      expect.arrayContaining(["cyrillic-ext", "cyrillic", "math", "symbols", "vietnamese", "latin-ext", "latin"].map((s) => `/assets/onest-${s}`)),
    );
    expect(onest).toHaveLength(7);
    expect(all.filter((f) => f.includes("/jetbrains-mono-") && f.endsWith(".woff2"))).toHaveLength(6);
    expect(all.filter((f) => f.includes("/jetbrains-mono-") && f.endsWith(".woff"))).toHaveLength(6);
    expect(all).toHaveLength(24);
    for (const f of all.filter((f) => f.startsWith("/assets/"))) expect(f).toMatch(/-[A-Za-z0-9_-]{8}\.[a-z0-9]+$/);
  });

  it("writes an entry document without inline script or style, in the fixed order", () => {
    const html = readFileSync(join(out, "index.html"), "utf8");
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts).toHaveLength(1);
    expect(scripts[0][1]).toMatch(/type="module"/);
    expect(scripts[0][1]).toMatch(/crossorigin/);
    expect(scripts[0][2].trim()).toBe("");
    expect(html).not.toMatch(/<style|style="/);
    const order = [
      /<!doctype html>/i,
      /<html lang="ru">/,
      /<meta charset="UTF-8"/,
      /<link rel="icon" type="image\/svg\+xml" href="\/mark\.svg"/,
      /<meta name="viewport" content="width=device-width, initial-scale=1\.0"/,
      /<meta name="color-scheme" content="light"/,
      /<title>Тальмира<\/title>/,
      /<script type="module" crossorigin src="\/assets\/index-[^"]+\.js"><\/script>/,
      /<link rel="stylesheet" crossorigin href="\/assets\/index-[^"]+\.css">/,
      /<body>\s*<div id="root"><\/div>\s*<\/body>/,
    ].map((re) => html.search(re));
    expect(order.every((i) => i >= 0)).toBe(true);
    expect([...order].sort((a, b) => a - b)).toEqual(order);
  });

  it("loads the renderer only through a relative module import of the main bundle", () => {
    const html = readFileSync(join(out, "index.html"), "utf8");
    const main = /src="\/assets\/(index-[^"]+\.js)"/.exec(html)![1];
    const renderer = readdirSync(join(out, "assets")).find((f) => f.endsWith(".js") && f !== main)!;
    const code = readFileSync(join(out, "assets", main), "utf8");
    expect(code).toContain(`import(\`./${renderer}\`)`);
    expect(code).not.toMatch(new RegExp(`from\\s*["']\\./${renderer}`));
    expect(readFileSync(join(out, "assets", renderer), "utf8")).toContain("toPng");
  });

  it("draws the mark on its view box with the cobalt fallback accent", () => {
    const svg = readFileSync(join(out, "mark.svg"), "utf8");
    expect(svg).toContain('viewBox="18 34 90 56"');
    expect(svg).toContain('role="img"');
    expect(svg).toContain('aria-label="Тальмира"');
    expect(svg.match(/var\(--mark-accent, #315EF5\)/g)).toHaveLength(2);
    expect(svg.match(/r="6\.2"/g)).toHaveLength(3);
  });
});
