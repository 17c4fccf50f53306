// Writes that the backend must take in the order the user made them: a save, a rename, a
// move. Each forwarded call travels on a connection of its own, so two overlapping writes may
// be taken in either order, and the older one would then stand. Here a write of a record (one
// key) leaves only once the one before it has answered, whether it succeeded or failed.

export class SerialWrites<K = string> {
  /** The end of the last write of each record with one on its way. */
  readonly #last = new Map<K | undefined, Promise<unknown>>();

  /** Run `write` once the writes of `key` sent before it have answered; its result is the caller's. */
  run<T>(write: () => Promise<T>, key?: K): Promise<T> {
    const before = this.#last.get(key);
    const run = before ? before.then(write) : write();
    const ended = run.then(
      () => undefined,
      () => undefined,
    );
    this.#last.set(key, ended);
    void ended.then(() => {
      if (this.#last.get(key) === ended) this.#last.delete(key);
    });
    return run;
  }
}
