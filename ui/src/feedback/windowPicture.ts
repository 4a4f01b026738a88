import { CANVAS } from "../theme/tokens";

type Renderer = typeof import("html-to-image");

let renderer: Promise<Renderer> | null = null;

/** The element-to-image renderer, loaded as its own script the first time it is needed. */
export function loadRenderer(): Promise<Renderer> {
  if (!renderer) {
    renderer = import("html-to-image").catch((err) => {
      renderer = null;
      throw err;
    });
  }
  return renderer;
}

const keep = (node: HTMLElement) => !(node instanceof Element && node.hasAttribute("data-screenshot-exclude"));

/**
 * A PNG data URL of the whole page, leaving out every element marked
 * "data-screenshot-exclude"; null when the page has no root element. A
 * failed first rendering is retried once without embedding the web fonts.
 */
export async function takeWindowPicture(): Promise<string | null> {
  const { toPng } = await loadRenderer();
  const root = document.getElementById("root");
  if (!root) return null;
  const options = { pixelRatio: 1, backgroundColor: CANVAS, filter: keep };
  try {
    return await toPng(root, options);
  } catch {
    return await toPng(root, { ...options, skipFonts: true });
  }
}
