/**
 * A one-shot timer that can be paused and resumed; the remaining time is kept
 * across pauses. Times come from the wall clock in milliseconds.
 */
export class PausableTimer {
  private remaining: number;
  private startedAt = 0;
  private handle: ReturnType<typeof setTimeout> | null = null;
  private finished = false;
  private readonly action: () => void;

  constructor(duration: number, action: () => void) {
    this.remaining = Math.max(0, duration);
    this.action = action;
  }

  get running(): boolean {
    return this.handle !== null;
  }

  get done(): boolean {
    return this.finished;
  }

  resume(): void {
    if (this.finished || this.handle !== null) return;
    this.startedAt = Date.now();
    this.handle = setTimeout(() => this.expire(), this.remaining);
  }

  pause(): void {
    if (this.handle === null) return;
    clearTimeout(this.handle);
    this.handle = null;
    this.remaining = Math.max(0, this.remaining - (Date.now() - this.startedAt));
  }

  cancel(): void {
    this.finished = true;
    if (this.handle !== null) clearTimeout(this.handle);
    this.handle = null;
  }

  private expire(): void {
    this.handle = null;
    this.finished = true;
    this.action();
  }
}
