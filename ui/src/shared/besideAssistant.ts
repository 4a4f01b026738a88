import { cx } from "../primitives/cx";

/**
 * The layout of a banner at the top of the main area while the assistant is
 * open. From 900 to 1100 px the assistant floats over the main area's right
 * edge: the banner keeps its text and its action clear of it, the action
 * going under the text, which then has the whole width left. Narrower than
 * that (a zoomed page) the room beside the panel is too narrow to read, so
 * the banners keep the whole width and the panel starts under them (the
 * shell tells it where, see AppShell).
 */
export function besideAssistant(open: boolean) {
  return {
    /** The banner itself: room on the right for the floating panel. */
    frame: cx(open && "beside-floating:pr-[calc(min(400px,100vw)_+_16px)]"),
    /** The row of the text and the action. */
    row: cx(open && "beside-floating:flex-col beside-floating:items-start beside-floating:gap-1"),
    /** The text in that row. */
    text: cx(open && "beside-floating:flex-none"),
    /** The action, under the text, aligned with it. */
    action: cx(open && "beside-floating:-ml-2.5"),
  };
}
