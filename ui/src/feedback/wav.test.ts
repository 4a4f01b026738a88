import { describe, expect, it } from "vitest";
import { encodeWav, mixToMono, resampleTo, toBase64, wavDurationSeconds } from "./wav";

describe("encodeWav", () => {
  it("writes the 16 kHz mono 16-bit header and clamped, rounded samples", () => {
    const wav = encodeWav(new Float32Array([0, 1, -1, 2, -2, 0.5, -0.5]));
    const v = new DataView(wav.buffer);
    const text = (at: number) => String.fromCharCode(...wav.subarray(at, at + 4));
    expect([text(0), text(8), text(12), text(36)]).toEqual(["RIFF", "WAVE", "fmt ", "data"]);
    expect([v.getUint32(4, true), v.getUint32(16, true), v.getUint16(20, true), v.getUint16(22, true)]).toEqual([36 + 14, 16, 1, 1]);
    expect([v.getUint32(24, true), v.getUint32(28, true), v.getUint16(32, true), v.getUint16(34, true), v.getUint32(40, true)]).toEqual([16000, 32000, 2, 16, 14]);
    const samples = Array.from({ length: 7 }, (_, i) => v.getInt16(44 + i * 2, true));
    expect(samples).toEqual([0, 32767, -32768, 32767, -32768, 16384, -16384]);
    expect(wavDurationSeconds(wav)).toBeCloseTo(7 / 16000);
  });

  it("gives 32,000 bytes a second, and 5,760,044 bytes for the 180-second limit", () => {
    expect(encodeWav(new Float32Array(16000)).length).toBe(44 + 32000);
    expect(encodeWav(new Float32Array(16000 * 180)).length).toBe(5_760_044);
    expect(wavDurationSeconds(encodeWav(new Float32Array(16000 * 180)))).toBe(180);
  });

  it("reads no duration from less than a header", () => {
    expect(wavDurationSeconds(new Uint8Array(43))).toBe(0);
  });
});

describe("mixing and resampling", () => {
  it("turns 48 kHz stereo into 16 kHz mono of the same length in time", () => {
    const second = 48000;
    const left = new Float32Array(second).fill(0.5);
    const right = new Float32Array(second + 10).fill(-0.1);
    const mono = mixToMono([left, right])!;
    expect(mono.length).toBe(second);
    expect(mono[0]).toBeCloseTo(0.2);
    const out = resampleTo(mono, 48000, 16000);
    expect(out.length).toBe(16000);
    expect(encodeWav(out).length - 44).toBe(32000);
  });

  it.each<[string, number[], number, number, number[]]>([
    ["averages each span going down", [1, 2, 3, 4, 5, 6], 3, 1, [2, 5]],
    ["interpolates going up", [0, 1], 1, 2, [0, 0.5, 1, 1]],
    ["keeps equal rates", [0.1, 0.2], 8, 8, [0.1, 0.2]],
  ])("%s", (_name, input, from, to, expected) => {
    const out = Array.from(resampleTo(new Float32Array(input), from, to));
    expect(out.map((x) => Math.round(x * 1000) / 1000)).toEqual(expected.map((x) => Math.round(x * 1000) / 1000));
  });

  it("mixes no channel to nothing and one channel to itself", () => {
    const one = new Float32Array([0.3]);
    expect(mixToMono([])).toBeNull();
    expect(mixToMono([one])).toBe(one);
  });
});

it("encodes Base64 with padding", () => {
  expect(toBase64(new Uint8Array([82, 73, 70, 70, 1]))).toBe("UklGRgE=");
});
