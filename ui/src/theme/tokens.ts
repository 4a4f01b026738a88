// Tokens the page's script reads as CSS variables (the product mark, the
// progress rail). Values live in theme.css.
export const cssVar = {
  cobalt: "var(--color-cobalt)",
  graphite: "var(--color-graphite)",
  rail: "var(--color-rail)",
  danger: "var(--color-danger)",
  surface: "var(--color-surface)",
} as const;

/** The canvas colour, also the window's background. */
export const CANVAS = "#F6F7F9";
