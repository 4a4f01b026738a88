import { describe, expect, it } from "vitest";
import { newUuid, uuidFromBytes } from "./uuid";

const FORM = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe("newUuid", () => {
  it("sets the version and variant bits of the drawn bytes", () => {
    expect(uuidFromBytes(new Uint8Array(16).fill(0xff))).toBe("ffffffff-ffff-4fff-bfff-ffffffffffff");
    expect(uuidFromBytes(new Uint8Array(16))).toBe("00000000-0000-4000-8000-000000000000");
  });

  it("draws random bytes when the web view has no UUID generator", () => {
    let drawn = 0;
    const source = {
      getRandomValues<T extends ArrayBufferView>(a: T): T {
        drawn += 1;
        (a as unknown as Uint8Array).set(Array.from({ length: 16 }, (_, i) => i * 17));
        return a;
      },
    };
    expect(newUuid(source)).toBe("00112233-4455-4677-8899-aabbccddeeff");
    expect(drawn).toBe(1);
  });

  it("prefers the web view's own generator and gives lower case", () => {
    const source = { randomUUID: () => "A1B2C3D4-0000-4000-8000-00000000000F", getRandomValues: <T,>(a: T) => a };
    expect(newUuid(source)).toBe("a1b2c3d4-0000-4000-8000-00000000000f");
    expect(newUuid()).toMatch(FORM);
    expect(newUuid()).not.toBe(newUuid());
  });
});
