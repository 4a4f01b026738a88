// Keyboard reach of what the page shows: a control the user needs must take
// the focus and be one the web view activates from the keyboard itself.
import { act, fireEvent } from "@testing-library/react";
import { expect } from "vitest";

const NATIVE = new Set(["BUTTON", "INPUT", "SELECT", "TEXTAREA", "SUMMARY"]);
const CLICK_PROPS = ["onClick", "onMouseDown", "onMouseUp", "onPointerDown", "onPointerUp", "onDoubleClick"];

function reactProps(el: Element): Record<string, unknown> | null {
  const key = Object.keys(el).find((k) => k.startsWith("__reactProps$"));
  return key ? ((el as unknown as Record<string, Record<string, unknown>>)[key] ?? null) : null;
}

function describe(el: Element): string {
  const name = el.getAttribute("aria-label") ?? el.textContent?.trim().slice(0, 60) ?? "";
  return `<${el.tagName.toLowerCase()}${el.getAttribute("role") ? ` role=${el.getAttribute("role")}` : ""}> ${name}`;
}

/** The element is not on the screen at all (a closed panel, say). */
function notShown(el: Element): boolean {
  for (let e: Element | null = el; e; e = e.parentElement) {
    if ((e as HTMLElement).hidden || e.classList.contains("hidden") || e.classList.contains("invisible")) return true;
  }
  return false;
}

/** Why the keyboard cannot reach or activate the element, or null when it can. */
export function keyboardBlocker(el: Element): string | null {
  if (!(el instanceof HTMLElement)) return "not an element of the page";
  if (notShown(el)) return "not displayed";
  if (el.closest('[inert], [aria-hidden="true"]')) return "hidden from the keyboard";
  const native = NATIVE.has(el.tagName) || (el.tagName === "A" && el.hasAttribute("href"));
  if (!native && el.tabIndex < 0) return "takes no focus";
  if (el.tabIndex < 0) {
    // A roving tab is reached through the selected one with the arrow keys.
    const list = el.getAttribute("role") === "tab" ? el.closest('[role="tablist"]') : null;
    if (!list?.querySelector('[role="tab"][tabindex="0"]')) return "left out of the Tab order";
  }
  if (!native && !reactProps(el)?.onKeyDown) return "has no keyboard activation";
  return null;
}

/** Elements that react to the pointer but cannot be used from the keyboard. */
export function mouseOnlyControls(root: ParentNode = document.body): string[] {
  const found: string[] = [];
  for (const el of Array.from(root.querySelectorAll("*"))) {
    // A card drawn around a control that is not displayed has nothing to focus.
    if (el instanceof HTMLLabelElement && el.control && !notShown(el) && keyboardBlocker(el.control) !== null) {
      found.push(`${describe(el)}: its control ${keyboardBlocker(el.control)}`);
      continue;
    }
    const props = reactProps(el);
    if (!props || !CLICK_PROPS.some((p) => typeof props[p] === "function")) continue;
    // A label hands its click to its control, which has the focus itself.
    if (el instanceof HTMLLabelElement && el.control) continue;
    if ((el as HTMLButtonElement).disabled || notShown(el)) continue;
    const why = keyboardBlocker(el);
    if (why) found.push(`${describe(el)}: ${why}`);
  }
  return found;
}

function focusFirst(el: HTMLElement) {
  expect(keyboardBlocker(el), describe(el)).toBeNull();
  expect((el as HTMLButtonElement).disabled ?? false, `${describe(el)} is disabled`).toBe(false);
  act(() => el.focus());
  expect(document.activeElement, `${describe(el)} takes the focus`).toBe(el);
}

/** Enter or Space on a focused native control: the web view turns it into a click. */
export function press(el: HTMLElement) {
  focusFirst(el);
  fireEvent.click(el);
}

/** Typing into a focused field, then Enter when asked. */
export function typeInto(el: HTMLElement, value: string, enter = false) {
  focusFirst(el);
  fireEvent.change(el, { target: { value } });
  if (enter) fireEvent.keyDown(el, { key: "Enter" });
}
