// The page's fonts come in files per script and symbol range (Cyrillic,
// Latin, the extended Latin that holds the ruble sign, the arrows), and the
// browser fetches a file the first time text of its range is drawn. WebKit
// holds back the frame that first draws such text until that file is in
// (the first preview of a page, the first with «₽» and «→», took some
// 100 ms longer to paint while the main thread stood idle). The files the
// later screens need are asked for once the page has started instead.

/** Text of every range the page draws: Cyrillic, Latin, figures, the ruble sign, the arrows and dashes. */
const SAMPLE = "Аа Яя Zz 0123456789 ₽ → ← ↑ ↓ − – — « » № …";

/** The faces the screens draw in: the page's text, bold as well (one variable file per range), and the mono paths. */
const FACES = ["400 14px 'Onest Variable'", "400 14px 'JetBrains Mono'"];

/** Asks the browser for every font file the screens will draw with; where it cannot, does nothing. */
export function loadFontsAhead(): void {
  const fonts = typeof document !== "undefined" ? document.fonts : undefined;
  if (!fonts || typeof fonts.load !== "function") return;
  for (const face of FACES) fonts.load(face, SAMPLE).catch(() => undefined);
}
