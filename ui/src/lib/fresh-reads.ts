// A list that a screen reads from the backend and also changes in place (a row patched
// with a write's reply, a switch that moves before its write ends). A read whose request
// left before such a change may answer with what the backend held before it, and showing
// that reply would undo the change on the screen until the next read. So a reply is shown
// only when no change was made while its read was under way; otherwise the list is read
// again. A reply to a read that a newer read has replaced is never shown either.

/** Changes that reads must not miss: how many have ended, and the end of those running. */
export class Changes {
  #ended = 0;
  #running = 0;
  #allEnded: Promise<void> = Promise.resolve();
  #endAll: () => void = () => {};

  /** Changes made so far (a running one counts once it has ended). */
  get count(): number {
    return this.#ended;
  }

  get running(): boolean {
    return this.#running > 0;
  }

  /** Resolves once no change runs. */
  allEnded(): Promise<void> {
    return this.#allEnded;
  }

  /** A change has just been shown. */
  changed(): void {
    this.#ended += 1;
  }

  /** Run `write`, a change that lasts until it ends (failed or not). */
  async change<T>(write: () => Promise<T>): Promise<T> {
    if (this.#running === 0) {
      this.#allEnded = new Promise((resolve) => {
        this.#endAll = resolve;
      });
    }
    this.#running += 1;
    try {
      return await write();
    } finally {
      this.#ended += 1;
      this.#running -= 1;
      if (this.#running === 0) this.#endAll();
    }
  }
}

export interface ReadOptions {
  /** A followed change that makes this read itself, and that the read must not wait for. */
  within?: Changes;
}

function changeRunning(followed: readonly Changes[]): boolean {
  return followed.some((changes) => changes.running);
}

/** Counts only grow, so an equal sum means no change ended in between. */
function changeCount(followed: readonly Changes[]): number {
  return followed.reduce((sum, changes) => sum + changes.count, 0);
}

/** Resolves once the changes running now have ended (others may have started meanwhile). */
function endOfRunningChanges(followed: readonly Changes[]): Promise<unknown> {
  return Promise.all(followed.filter((changes) => changes.running).map((changes) => changes.allEnded()));
}

export class FreshReads {
  #reads = 0;
  readonly #own = new Changes();
  /** The own changes first, then those made elsewhere that these reads follow too. */
  readonly #followed: readonly Changes[];
  /** The newest read; a replaced read ends when it does. */
  #newest: Promise<unknown> = Promise.resolve();

  /** `elsewhere`: changes that other code makes and that these reads must not miss either. */
  constructor(...elsewhere: Changes[]) {
    this.#followed = [this.#own, ...elsewhere];
  }

  /** A change has just been shown: reads under way now are read again when they answer. */
  changed(): void {
    this.#own.changed();
  }

  /**
   * Run `write`, a change shown before it ends (and moved back when it fails): replies that
   * arrive meanwhile, or that left before it ended, are read again once no write runs.
   */
  change<T>(write: () => Promise<T>): Promise<T> {
    return this.#own.change(write);
  }

  /**
   * Read with `fetch` and hand the reply to `show`, but only a reply that no change made
   * while it was under way could have missed. True when `show` ran; false when a newer read
   * replaced this one, once that one has ended (its failure is that read's to report).
   * A failure of the newest read reaches the caller. `within`: see `#readWithin`.
   */
  read<T>(fetch: () => Promise<T>, show: (reply: T) => void, options: ReadOptions = {}): Promise<boolean> {
    const { within } = options;
    if (within) return this.#readWithin(within, fetch, show);
    const read = ++this.#reads;
    const run = this.#readUntilFresh(read, fetch, show);
    this.#newest = run.catch(() => {});
    return run;
  }

  async #readUntilFresh<T>(read: number, fetch: () => Promise<T>, show: (reply: T) => void): Promise<boolean> {
    const followed = this.#followed;
    for (;;) {
      while (changeRunning(followed)) await endOfRunningChanges(followed);
      if (read !== this.#reads) return this.#replaced();
      const changes = changeCount(followed);
      let reply: T;
      try {
        reply = await fetch();
      } catch (failure) {
        if (read !== this.#reads) return this.#replaced();
        throw failure;
      }
      if (read !== this.#reads) return this.#replaced();
      if (!changeRunning(followed) && changes === changeCount(followed)) {
        show(reply);
        return true;
      }
    }
  }

  /**
   * A read made by the change `within` itself (a save reading the record it is about to write):
   * it waits for no end of that change, and it neither replaces the reads under way (they wait
   * for that end, and would wait for this read in turn) nor is replaced by them.
   */
  async #readWithin<T>(within: Changes, fetch: () => Promise<T>, show: (reply: T) => void): Promise<true> {
    const followed = this.#followed.filter((changes) => changes !== within);
    for (;;) {
      while (changeRunning(followed)) await endOfRunningChanges(followed);
      const changes = changeCount(followed);
      const reply = await fetch();
      if (!changeRunning(followed) && changes === changeCount(followed)) {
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
