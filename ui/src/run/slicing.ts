// Long pieces of the page's work cut into slices with the page given back
// to the browser between them: the slicer that says when a slice has run its
// time and pauses, and the list of a long answer read once its first screen
// has painted.

/**
 * Gives the page back to the browser between slices of a long piece of
 * work: `due()` says whether the slice has run its time, `pause()` lets
 * whatever waits (a frame, a key, a timer) run and starts the next slice.
 */
export interface Slicer {
  due(): boolean;
  pause(): Promise<void>;
}

/** Thrown by a slicer's pause once the work it slices is no longer wanted. */
export const WORK_DROPPED: unique symbol = Symbol("work dropped");

/**
 * Slices of about `budgetMs` each, with a macrotask between them. With
 * `wanted`, each pause asks it once the page is back and, when the work is
 * no longer wanted (its answer belongs to a run, session or analysis that
 * was replaced meanwhile), ends the work there by throwing WORK_DROPPED.
 */
export function timeSlicer(budgetMs = 25, wanted?: () => boolean): Slicer {
  let started = performance.now();
  return {
    due: () => performance.now() - started >= budgetMs,
    pause: () =>
      new Promise<void>((resolve, reject) =>
        setTimeout(() => {
          if (wanted && !wanted()) {
            reject(WORK_DROPPED);
            return;
          }
          started = performance.now();
          resolve();
        }, 0),
      ),
  };
}

/**
 * As timeSlicer, but each pause waits for the page's next frame and a task
 * after it: for work nobody waits for, which must let every frame through
 * (a run of zero-delay timers may keep the browser from drawing one).
 */
export function frameSlicer(budgetMs = 25, wanted?: () => boolean): Slicer {
  let started = performance.now();
  return {
    due: () => performance.now() - started >= budgetMs,
    pause: () =>
      new Promise<void>((resolve, reject) =>
        requestAnimationFrame(() =>
          setTimeout(() => {
            if (wanted && !wanted()) {
              reject(WORK_DROPPED);
              return;
            }
            started = performance.now();
            resolve();
          }, 0),
        ),
      ),
  };
}

/** An array read item by item as readList reads it, pausing between slices of the work. */
export async function readListInSlices<T>(v: unknown, item: (x: unknown) => T | null, slicer: Slicer): Promise<T[]> {
  if (!Array.isArray(v)) return [];
  const out: T[] = [];
  for (let i = 0; i < v.length; i++) {
    const r = item(v[i]);
    if (r !== null) out.push(r);
    if ((i & 127) === 127 && slicer.due()) await slicer.pause();
  }
  return out;
}

/**
 * A list of a long preview that its first screen does not show, read after
 * that screen has painted: how many rows it will hold is known at once, the
 * rows once read. It is read in slices, stops at a pause while nobody waits
 * for it (no screen subscribed), and goes on from there when asked again.
 */
export class LaterList<T> {
  /** The rows it will hold: the entries its reader keeps. */
  readonly count: number;
  private raw: readonly unknown[] | null;
  private next = 0;
  private read: T[] = [];
  private done: readonly T[] | null = null;
  private reading = false;
  /** Why the last reading failed (a reader or the prepare threw), or null. */
  private failure: Error | null = null;
  /** Whether onRead has had the rows (once, also when a prepare is run again). */
  private told = false;
  private readonly listeners = new Set<() => void>();

  constructor(
    raw: readonly unknown[],
    private readonly item: (x: unknown) => T | null,
    keeps: (x: unknown) => boolean,
    private readonly onRead?: (rows: readonly T[]) => void,
  ) {
    this.raw = raw;
    let n = 0;
    for (const x of raw) if (keeps(x)) n += 1;
    this.count = n;
  }

  /** The rows, or null while they are being read. */
  readonly rows = (): readonly T[] | null => this.done;

  /**
   * Why the rows could not be handed out, or null: a screen shows it in
   * place of its reading status, which would otherwise stay for good.
   */
  readonly error = (): Error | null => this.failure;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  /**
   * Reads on from where the last reading stopped; one reading at a time.
   * `prepare`, when given, runs over the rows read, in the same slices,
   * before they are handed out (what a screen works out from all of them
   * before it can show their first ones: an order, say); a reading stopped
   * there runs it again from its start when asked again.
   */
  async readRest(budgetMs?: number, prepare?: (rows: readonly T[], slicer: Slicer) => Promise<void>): Promise<void> {
    if (this.done || this.reading || !this.raw) return;
    this.reading = true;
    this.failure = null;
    const raw = this.raw;
    const slicer = timeSlicer(budgetMs, () => this.listeners.size > 0);
    try {
      while (this.next < raw.length) {
        const r = this.item(raw[this.next]);
        if (r !== null) this.read.push(r);
        this.next += 1;
        if ((this.next & 127) === 0 && this.next < raw.length && slicer.due()) await slicer.pause();
      }
      const rows = this.read;
      if (!this.told) {
        this.told = true;
        this.onRead?.(rows);
      }
      if (prepare) {
        if (slicer.due()) await slicer.pause();
        await prepare(rows, slicer);
      }
      this.done = rows;
      this.raw = null;
      for (const listener of [...this.listeners]) listener();
    } catch (e) {
      if (e === WORK_DROPPED) return;
      // Kept, and told to the screens, rather than left to an unheard
      // rejection: asked again, the reading tries once more.
      this.failure = e instanceof Error ? e : new Error(String(e));
      for (const listener of [...this.listeners]) listener();
    } finally {
      this.reading = false;
    }
  }
}

