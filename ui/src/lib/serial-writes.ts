// Writes that the backend must take in the order the user made them: a save, a rename, a
// move. Each forwarded call travels on a connection of its own, so two overlapping writes may
// be taken in either order, and the older one would then stand. Here a write of a record (one
// key) leaves only once the one before it has answered, whether it succeeded or failed.
//
// A failed write may still have been applied: the backend may have stored it and lost its
// reply, or stored it after the shell gave up waiting. So after a failure the screen no longer
// knows what the backend holds of that record, and `afterFailure` (the record read again) runs
// once the record's writes have all answered, so that the screen ends on what the backend holds.

export class SerialWrites<K = string> {
  /** The end of the last write of each record with one on its way. */
  readonly #last = new Map<K | undefined, Promise<unknown>>();
  /** Records with a write on its way of which one failed since they were last idle. */
  readonly #failed = new Set<K | undefined>();
  readonly #afterFailure: ((key: K | undefined) => void) | undefined;

  /** `afterFailure`: read the record `key` again; runs once, when its writes have ended, after any failed. */
  constructor(afterFailure?: (key: K | undefined) => void) {
    this.#afterFailure = afterFailure;
  }

  /** Resolves once the writes of `key` sent so far have answered, failed or not. */
  async settled(key?: K): Promise<void> {
    await this.#last.get(key);
  }

  /** Run `write` once the writes of `key` sent before it have answered; its result is the caller's. */
  run<T>(write: () => Promise<T>, key?: K): Promise<T> {
    const before = this.#last.get(key);
    const run = before ? before.then(write) : write();
    const ended = run.then(
      () => undefined,
      () => {
        this.#failed.add(key);
      },
    );
    this.#last.set(key, ended);
    void ended.then(() => {
      if (this.#last.get(key) !== ended) return;
      this.#last.delete(key);
      if (this.#failed.delete(key)) this.#afterFailure?.(key);
    });
    return run;
  }
}
