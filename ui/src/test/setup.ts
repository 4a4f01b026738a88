import { afterEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";

// Waits for what a user would see allow for a loaded machine.
configure({ asyncUtilTimeout: 10_000 });

// jsdom has the dialog element but not its modal behaviour.
const proto =
  typeof HTMLDialogElement === "undefined" ? null : (HTMLDialogElement.prototype as HTMLDialogElement & { __patched?: boolean });
if (proto && !proto.__patched) {
  proto.showModal = function showModal(this: HTMLDialogElement) {
    this.setAttribute("open", "");
  };
  proto.close = function close(this: HTMLDialogElement) {
    if (!this.hasAttribute("open")) return;
    this.removeAttribute("open");
    this.dispatchEvent(new Event("close"));
  };
  proto.__patched = true;
}

afterEach(() => {
  cleanup();
});
