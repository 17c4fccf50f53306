import { SvelteSet } from "svelte/reactivity";

// Actions on the items of a list (restore a trashed session, delete a note, forget a person)
// take one press at a time for each item. A second press while the item's call runs would
// send that call again, the backend would refuse it as the item is gone by then, and the
// screen would call an action that worked failed. Other items stay usable meanwhile.

export class ItemActions {
  readonly #running = new SvelteSet<string>();

  /** Whether a call about any item runs (an action on the whole list waits for it). */
  get anyRunning(): boolean {
    return this.#running.size > 0;
  }

  /** Whether a call about `id` runs (its buttons are disabled meanwhile). */
  running(id: string): boolean {
    return this.#running.has(id);
  }

  /**
   * Run `action` about the items `ids`, unless one of them has a call running: that press is
   * ignored (undefined). Its result is the caller's.
   */
  async run<T>(ids: readonly string[], action: () => Promise<T>): Promise<T | undefined> {
    if (ids.some((id) => this.#running.has(id))) return undefined;
    for (const id of ids) this.#running.add(id);
    try {
      return await action();
    } finally {
      for (const id of ids) this.#running.delete(id);
    }
  }
}
