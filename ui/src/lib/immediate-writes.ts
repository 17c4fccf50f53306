// A setting that the screen writes as soon as the user changes it (a switch, a check box, or
// a record written whole on each change) and shows before its write answers. Each forwarded
// call travels on a connection of its own, so two overlapping writes may be taken by the
// backend in either order. Hence one write is on its way at a time: changes made meanwhile
// only set the wanted value, and the newest one leaves once the write before it has answered
// (not at all when the backend is known to hold it already), so the backend takes them in
// the order the user made them.
//
// A failed write may still have been applied: the backend may have stored it and lost its
// reply, or stored it after the shell gave up waiting. After a failure the screen no longer
// knows what the backend holds, so the newest change leaves whatever it is, and once the
// writes have ended the setting is read again, so that the screen ends on the backend's value.

/** Runs a change that reads must not miss (`FreshReads.change`). */
export interface ChangeRunner {
  change<R>(write: () => Promise<R>): Promise<R>;
}

interface ImmediateWritesOptions<T> {
  /** What the setting comes back to when no read or write has confirmed a value. */
  initial: T;
  /** Write `value`; rejects when the call failed. */
  send: (value: T) => Promise<unknown>;
  /** Show `value` on the screen. */
  show: (value: T) => void;
  /** The screen's reads of the setting: the writes, from the first until none is left, are one change to them. */
  reads: ChangeRunner;
  /** Read the setting through `reads` and show it; runs once the writes have ended, after any failed. */
  reread: () => Promise<unknown>;
}

interface Waiting {
  resolve(): void;
  reject(failure: unknown): void;
}

const sameJson = (a: unknown, b: unknown): boolean => JSON.stringify(a) === JSON.stringify(b);

export class ImmediateWrites<T> {
  #confirmed: T;
  /** False while `#confirmed` is only the initial guess, or a failed write may have changed it. */
  #known = false;
  #wanted: T;
  /** Changes whose value has not left yet, each waiting for the write that carries it. */
  #waiting: Waiting[] = [];
  #writing = false;
  readonly #send: (value: T) => Promise<unknown>;
  readonly #show: (value: T) => void;
  readonly #reads: ChangeRunner;
  readonly #reread: () => Promise<unknown>;

  constructor({ initial, send, show, reads, reread }: ImmediateWritesOptions<T>) {
    this.#confirmed = initial;
    this.#wanted = initial;
    this.#send = send;
    this.#show = show;
    this.#reads = reads;
    this.#reread = reread;
  }

  /** The value the backend last confirmed, as far as the screen knows. */
  get confirmed(): T {
    return this.#confirmed;
  }

  /** A read gave what the backend holds (shown by the caller); reads never answer while writes run. */
  read(value: T): void {
    this.#confirmed = value;
    this.#known = true;
    if (!this.#writing) this.#wanted = value;
  }

  /**
   * Show `value` at once and have it written. Settles when the write carrying it (or a newer
   * value) has answered, rejecting with that write's failure; by then, when no newer value is
   * still to be written, the screen shows what the backend last confirmed, and after a failure
   * the setting is read again.
   */
  write(value: T): Promise<void> {
    this.#wanted = value;
    this.#show(value);
    const written = new Promise<void>((resolve, reject) => this.#waiting.push({ resolve, reject }));
    if (!this.#writing) {
      this.#writing = true;
      void this.#reads.change(() => this.#writeWanted()).then((failed) => {
        // After the change has ended, so that the read is not held back by it.
        if (failed) this.#reread().catch(() => {});
      });
    }
    return written;
  }

  /** Writes the wanted values until none waits; true when any write failed. */
  async #writeWanted(): Promise<boolean> {
    // A change made while nothing was on its way is always written, as each was before.
    let queued = false;
    let failed = false;
    try {
      while (this.#waiting.length > 0) {
        const value = this.#wanted;
        const waiting = this.#waiting.splice(0);
        if (queued && this.#known && sameJson(value, this.#confirmed)) {
          for (const change of waiting) change.resolve();
          continue;
        }
        queued = true;
        let failure: { reason: unknown } | undefined;
        try {
          await this.#send(value);
          this.#confirmed = value;
          this.#known = true;
        } catch (reason) {
          failure = { reason };
          failed = true;
          this.#known = false;
        }
        if (this.#waiting.length === 0) this.#show(this.#confirmed);
        for (const change of waiting) {
          if (failure) change.reject(failure.reason);
          else change.resolve();
        }
      }
    } finally {
      this.#writing = false;
    }
    return failed;
  }
}
