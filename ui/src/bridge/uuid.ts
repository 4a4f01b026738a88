interface CryptoLike {
  randomUUID?: () => string;
  getRandomValues<T extends ArrayBufferView>(array: T): T;
}

/** Prints 16 random bytes as a version-4 UUID, after setting its marker bits. */
export function uuidFromBytes(bytes: Uint8Array): string {
  const b = Uint8Array.from(bytes.subarray(0, 16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  let out = "";
  for (let i = 0; i < 16; i++) {
    if (i === 4 || i === 6 || i === 8 || i === 10) out += "-";
    out += b[i].toString(16).padStart(2, "0");
  }
  return out;
}

/** A random version-4 UUID, 36 lower-case characters. */
export function newUuid(source: CryptoLike = globalThis.crypto): string {
  if (typeof source.randomUUID === "function") return source.randomUUID().toLowerCase();
  return uuidFromBytes(source.getRandomValues(new Uint8Array(16)));
}
