// Lists drawn from outside data (the backend, a tool server, a registry, a model) may
// name one entry twice. A keyed `{#each}` refuses a repeated key and then draws nothing
// at all, so such lists take their keys from here: each entry keeps its own key, and a
// repeat gets that key with its repeat count, so every entry is drawn and a row keeps
// its place (and its state) as long as its own key does.

export interface Keyed<T> {
  key: string;
  item: T;
}

/** One key per item, in order, all different: `keyOf(item)` made unique by counting repeats. */
export function uniqueKeys<T>(items: readonly T[], keyOf: (item: T) => unknown): string[] {
  const seen = new Map<string, number>();
  return items.map((item) => {
    // JSON keeps 1 and "1" apart, and no JSON text contains "#" outside a string's
    // quotes, so a counted key never equals another entry's own.
    const base = JSON.stringify(keyOf(item) ?? null) ?? "null";
    const repeats = seen.get(base) ?? 0;
    seen.set(base, repeats + 1);
    return repeats === 0 ? base : `${base}#${repeats}`;
  });
}

/** The items with their unique keys, for `{#each withKeys(list, keyOf) as { key, item } (key)}`. */
export function withKeys<T>(items: readonly T[], keyOf: (item: T) => unknown): Keyed<T>[] {
  const keys = uniqueKeys(items, keyOf);
  return items.map((item, index) => ({ key: keys[index]!, item }));
}

/**
 * `withKeys` for a list drawn again on every poll reply: an entry whose key and item are
 * those it had in the previous list keeps its object, so a keyed `{#each}` leaves its row
 * as it is instead of updating every row it draws.
 */
export class StableKeyed<T> {
  readonly #same: (a: T, b: T) => boolean;
  #previous = new Map<string, Keyed<T>>();

  /** `same` tells whether an entry's item is unchanged (by default: the same value). */
  constructor(same: (a: T, b: T) => boolean = Object.is) {
    this.#same = same;
  }

  list(items: readonly T[], keyOf: (item: T) => unknown): Keyed<T>[] {
    const keys = uniqueKeys(items, keyOf);
    const next = new Map<string, Keyed<T>>();
    const keyed = items.map((item, index) => {
      const key = keys[index]!;
      const old = this.#previous.get(key);
      const entry = old && this.#same(old.item, item) ? old : { key, item };
      next.set(key, entry);
      return entry;
    });
    this.#previous = next;
    return keyed;
  }
}
