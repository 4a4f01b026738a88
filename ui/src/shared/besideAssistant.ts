import { cx } from "../primitives/cx";

/**
 * The layout of a banner at the top of the main area while the assistant is
 * open. In a narrow window the assistant floats over the main area's right
 * edge: the banner keeps its text and its action clear of it, the action
 * going under the text, which then has the whole width left.
 */
export function besideAssistant(open: boolean) {
  return {
    /** The banner itself: room on the right for the floating panel. */
    frame: cx(open && "below-wide:pr-[calc(min(400px,100vw)_+_16px)]"),
    /** The row of the text and the action. */
    row: cx(open && "below-wide:flex-col below-wide:items-start below-wide:gap-1"),
    /** The text in that row. */
    text: cx(open && "below-wide:flex-none"),
    /** The action, under the text, aligned with it. */
    action: cx(open && "below-wide:-ml-2.5"),
  };
}
