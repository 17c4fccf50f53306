import { SvelteMap } from "svelte/reactivity";

// Values on their way to the backend, by record: what the newest write of each sends. A form
// of that record opened meanwhile starts from it, as the record holds it once the write lands,
// so that saving that form again never sends the value from before.

export class OnTheirWay<T> {
  readonly #values = new SvelteMap<string, { value: T }>();

  /** What the newest write of `id` still on its way sends. */
  get(id: string): T | undefined {
    return this.#values.get(id)?.value;
  }

  /** Run `write`, which sends `value` for `id`. */
  async run<R>(id: string, value: T, write: () => Promise<R>): Promise<R> {
    const entry = { value };
    this.#values.set(id, entry);
    try {
      return await write();
    } finally {
      if (this.#values.get(id) === entry) this.#values.delete(id);
    }
  }
}
