import { act, render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { client } from "./client";
import { useEventSubscription, useLatest } from "./hooks";
import type { NetStatusEvent } from "./types";
import { setUpPageBridge } from "../test/pageBridge";

const fake = setUpPageBridge();

function Listener({ label, seen }: { label: string; seen: string[] }) {
  useEventSubscription(client.on.netStatus, (p: NetStatusEvent) => seen.push(`${label}:${p.online}`));
  return null;
}

const flush = () => act(async () => {});

describe("useEventSubscription", () => {
  it("calls the handler of the latest render and subscribes once per mount", async () => {
    const seen: string[] = [];
    const view = render(<Listener label="first" seen={seen} />);
    await flush();
    view.rerender(<Listener label="second" seen={seen} />);
    await flush();
    act(() => fake.emit("net://status", { online: true }));
    expect(seen).toEqual(["second:true"]);
    expect(fake.callsOf("plugin:event|listen")).toHaveLength(1);

    view.unmount();
    await flush();
    expect(fake.listenerCount()).toBe(0);
    fake.emit("net://status", { online: false });
    expect(seen).toEqual(["second:true"]);
  });

  it("ends a subscription that resolves after the component unmounted", async () => {
    fake.hold("plugin:event|listen");
    const seen: string[] = [];
    const view = render(<Listener label="gone" seen={seen} />);
    await flush();
    view.unmount();
    const { handler } = fake.callsOf("plugin:event|listen")[0].args;
    fake.takePending("plugin:event|listen").resolve(5);
    await flush();
    expect(fake.callsOf("plugin:event|unlisten")).toEqual([
      { cmd: "plugin:event|unlisten", args: { event: "net://status", eventId: 5 } },
    ]);
    fake.ipc.__deliver(handler, { event: "net://status", id: 5, payload: { online: true } });
    expect(seen).toEqual([]);
  });

  it("leaves the page running when the shell refuses the subscription", async () => {
    fake.reject("plugin:event|listen", "not allowed");
    const seen: string[] = [];
    const onError = vi.fn();
    window.addEventListener("unhandledrejection", onError);
    const view = render(<Listener label="x" seen={seen} />);
    await flush();
    view.unmount();
    await flush();
    window.removeEventListener("unhandledrejection", onError);
    expect(onError).not.toHaveBeenCalled();
    expect(fake.callsOf("plugin:event|unlisten")).toHaveLength(0);
  });
});

describe("useLatest", () => {
  it("holds the committed value of each render in one stable reference", () => {
    const refs: Array<{ current: number }> = [];
    function Probe({ value }: { value: number }) {
      refs.push(useLatest(value));
      return null;
    }
    const view = render(<Probe value={1} />);
    expect(refs[0].current).toBe(1);
    view.rerender(<Probe value={2} />);
    expect(refs[1]).toBe(refs[0]);
    expect(refs[0].current).toBe(2);
  });
});
