import { SvelteMap } from "svelte/reactivity";

// Values on their way to the backend, by record: what the newest write of each sends. A form
// of that record opened meanwhile starts from it, as the record holds it once the write lands,
// so that saving that form again never sends the value from before.

/** A save of a whole record on its way: what it sends, and whether it was stored. */
export interface SaveOnItsWay<B> {
  body: B;
  stored: Promise<boolean>;
}

export class OnTheirWay<T> {
  readonly #values = new SvelteMap<string, { value: T }>();

  /** What the newest write of `id` still on its way sends. */
  get(id: string): T | undefined {
    return this.#values.get(id)?.value;
  }

  /**
   * A write of `id` that sends `value` leaves now; call what this returns once the screen shows
   * what it did (its answer, or a read after it). A newer write of `id` takes its place.
   */
  hold(id: string, value: T): () => void {
    const entry = { value };
    this.#values.set(id, entry);
    return () => {
      if (this.#values.get(id) === entry) this.#values.delete(id);
    };
  }

  /** Run `write`, which sends `value` for `id`. */
  async run<R>(id: string, value: T, write: () => Promise<R>): Promise<R> {
    const release = this.hold(id, value);
    try {
      return await write();
    } finally {
      release();
    }
  }
}
