// The preamble every page test file shares: the fake page bridge installed
// as the shell's, the page's bridge started over it once for the file, and
// every call, reply, listener and pending answer forgotten after each test.
import { afterEach, beforeAll } from "vitest";
import { initBridge } from "../bridge";
import { FakeBridge } from "./fakeBridge";

/** Call at the top of a test file, before anything renders; gives the file's fake bridge. */
export function setUpPageBridge(): FakeBridge {
  const fake = new FakeBridge().install();
  beforeAll(() => initBridge());
  afterEach(() => fake.reset());
  return fake;
}
