// Voice notes as the core takes them: 16 kHz mono 16-bit PCM WAV.

export const WAV_RATE = 16_000;
export const MAX_RECORDING_S = 180;

/** A 44-byte header and the samples as signed 16-bit little-endian. */
export function encodeWav(samples: Float32Array, rate: number = WAV_RATE): Uint8Array {
  const dataSize = samples.length * 2;
  const out = new Uint8Array(44 + dataSize);
  const v = new DataView(out.buffer);
  const text = (at: number, s: string) => {
    for (let i = 0; i < s.length; i++) out[at + i] = s.charCodeAt(i);
  };
  text(0, "RIFF");
  v.setUint32(4, 36 + dataSize, true);
  text(8, "WAVE");
  text(12, "fmt ");
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, rate, true);
  v.setUint32(28, rate * 2, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  text(36, "data");
  v.setUint32(40, dataSize, true);
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]));
    // Halves round upwards, as Math.round does.
    v.setInt16(44 + i * 2, Math.round(s < 0 ? s * 32768 : s * 32767), true);
  }
  return out;
}

/** The duration a WAV header states; 0 for anything shorter than a header. */
export function wavDurationSeconds(bytes: Uint8Array): number {
  if (bytes.length < 44) return 0;
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const dataSize = v.getUint32(40, true);
  const align = v.getUint16(32, true) || 2;
  const rate = v.getUint32(24, true);
  return rate === 0 ? 0 : dataSize / align / rate;
}

/** No channel: nothing; one: itself; more: averaged over the shortest. */
export function mixToMono(channels: Float32Array[]): Float32Array | null {
  if (channels.length === 0) return null;
  if (channels.length === 1) return channels[0];
  const length = Math.min(...channels.map((c) => c.length));
  const out = new Float32Array(length);
  for (let i = 0; i < length; i++) {
    let sum = 0;
    for (const c of channels) sum += c[i];
    out[i] = sum / channels.length;
  }
  return out;
}

/** Down by averaging each output sample's span, up by linear interpolation. */
export function resampleTo(input: Float32Array, from: number, to: number): Float32Array {
  if (from === to) return input;
  const ratio = from / to;
  const length = Math.max(1, Math.round(input.length / ratio));
  const out = new Float32Array(length);
  for (let x = 0; x < length; x++) {
    if (ratio > 1) {
      const start = Math.floor(x * ratio);
      const end = Math.min(input.length, Math.max(start + 1, Math.floor((x + 1) * ratio)));
      let sum = 0;
      for (let i = start; i < end; i++) sum += input[i];
      out[x] = end > start ? sum / (end - start) : 0;
    } else {
      const pos = x * ratio;
      const i = Math.floor(pos);
      const a = input[Math.min(i, input.length - 1)] ?? 0;
      const b = input[Math.min(i + 1, input.length - 1)] ?? a;
      out[x] = a + (b - a) * (pos - i);
    }
  }
  return out;
}

type AudioContextClass = typeof AudioContext;

function audioContextClass(): AudioContextClass | null {
  const w = window as unknown as { AudioContext?: AudioContextClass; webkitAudioContext?: AudioContextClass };
  return w.AudioContext ?? w.webkitAudioContext ?? null;
}

/** Decodes a recording and writes it as a WAV of at most 180 seconds. */
export async function recordingToWav(blob: Blob): Promise<Uint8Array> {
  const Ctx = audioContextClass();
  if (!Ctx) throw new Error("no audio decoder");
  const ctx = new Ctx();
  let decoded: AudioBuffer;
  try {
    decoded = await ctx.decodeAudioData(await blob.arrayBuffer());
  } finally {
    void ctx.close().catch(() => undefined);
  }
  const frames = Math.min(decoded.length, Math.floor(decoded.sampleRate * MAX_RECORDING_S));
  if (typeof OfflineAudioContext !== "undefined") {
    const length = Math.max(1, Math.ceil((frames / decoded.sampleRate) * WAV_RATE));
    const offline = new OfflineAudioContext(1, length, WAV_RATE);
    const source = offline.createBufferSource();
    source.buffer = decoded;
    source.connect(offline.destination);
    source.start();
    const rendered = await offline.startRendering();
    return encodeWav(rendered.getChannelData(0));
  }
  const channels: Float32Array[] = [];
  for (let c = 0; c < decoded.numberOfChannels; c++) channels.push(decoded.getChannelData(c).subarray(0, frames));
  const mono = mixToMono(channels) ?? new Float32Array(0);
  return encodeWav(resampleTo(mono, decoded.sampleRate, WAV_RATE));
}

/** Standard Base64 with padding. */
export function toBase64(bytes: Uint8Array): string {
  let binary = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) binary += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(binary);
}
