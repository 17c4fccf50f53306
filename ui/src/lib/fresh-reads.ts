// A list that a screen reads from the backend and also changes in place (a row patched
// with a write's reply, a switch that moves before its write ends). A read whose request
// left before such a change may answer with what the backend held before it, and showing
// that reply would undo the change on the screen until the next read. So a reply is shown
// only when no change was made while its read was under way; otherwise the list is read
// again. A reply to a read that a newer read has replaced is never shown either.

export class FreshReads {
  #reads = 0;
  #changes = 0;
  #writing = 0;
  #writesEnded: Promise<void> = Promise.resolve();
  #endWrites: () => void = () => {};
  /** The newest read; a replaced read ends when it does. */
  #newest: Promise<unknown> = Promise.resolve();

  /** A change has just been shown: reads under way now are read again when they answer. */
  changed(): void {
    this.#changes += 1;
  }

  /**
   * Run `write`, a change shown before it ends (and moved back when it fails): replies that
   * arrive meanwhile, or that left before it ended, are read again once no write runs.
   */
  async change<T>(write: () => Promise<T>): Promise<T> {
    if (this.#writing === 0) {
      this.#writesEnded = new Promise((resolve) => {
        this.#endWrites = resolve;
      });
    }
    this.#writing += 1;
    try {
      return await write();
    } finally {
      this.#changes += 1;
      this.#writing -= 1;
      if (this.#writing === 0) this.#endWrites();
    }
  }

  /**
   * Read with `fetch` and hand the reply to `show`, but only a reply that no change made
   * while it was under way could have missed. True when `show` ran; false when a newer read
   * replaced this one, once that one has ended (its failure is that read's to report).
   * A failure of the newest read reaches the caller.
   */
  read<T>(fetch: () => Promise<T>, show: (reply: T) => void): Promise<boolean> {
    const read = ++this.#reads;
    const run = this.#readUntilFresh(read, fetch, show);
    this.#newest = run.catch(() => {});
    return run;
  }

  async #readUntilFresh<T>(read: number, fetch: () => Promise<T>, show: (reply: T) => void): Promise<boolean> {
    for (;;) {
      if (this.#writing > 0) await this.#writesEnded;
      if (read !== this.#reads) return this.#replaced();
      const changes = this.#changes;
      let reply: T;
      try {
        reply = await fetch();
      } catch (failure) {
        if (read !== this.#reads) return this.#replaced();
        throw failure;
      }
      if (read !== this.#reads) return this.#replaced();
      if (this.#writing === 0 && changes === this.#changes) {
        show(reply);
        return true;
      }
    }
  }

  async #replaced(): Promise<false> {
    await this.#newest;
    return false;
  }
}
