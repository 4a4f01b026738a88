import { afterEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";

// Waits for what a user would see allow for a loaded machine.
configure({ asyncUtilTimeout: 10_000 });

// jsdom has the dialog element but not its modal behaviour. What the page
// relies on is copied from the web view: opening moves the focus into the
// dialog (to a control marked autofocus, else the first focusable one) and
// remembers where it was; closing gives it back.
type ModalDialog = HTMLDialogElement & { __returnFocus?: Element | null };
const proto =
  typeof HTMLDialogElement === "undefined" ? null : (HTMLDialogElement.prototype as ModalDialog & { __patched?: boolean });

const FOCUSABLE = "button, input, select, textarea, a[href], [tabindex]";

function focusTarget(dialog: HTMLDialogElement): HTMLElement {
  const marked = dialog.querySelector<HTMLElement>("[autofocus]");
  if (marked) return marked;
  for (const el of dialog.querySelectorAll<HTMLElement>(FOCUSABLE)) {
    if ((el as HTMLButtonElement).disabled || el.tabIndex < 0 || el.closest("[hidden]")) continue;
    return el;
  }
  return dialog;
}

if (proto && !proto.__patched) {
  proto.showModal = function showModal(this: ModalDialog) {
    if (this.hasAttribute("open")) return;
    this.__returnFocus = document.activeElement;
    this.setAttribute("open", "");
    focusTarget(this).focus();
  };
  proto.close = function close(this: ModalDialog) {
    if (!this.hasAttribute("open")) return;
    this.removeAttribute("open");
    const back = this.__returnFocus;
    this.__returnFocus = null;
    if (back instanceof HTMLElement && back.isConnected) back.focus();
    this.dispatchEvent(new Event("close"));
  };
  proto.__patched = true;
}

afterEach(() => {
  cleanup();
});
