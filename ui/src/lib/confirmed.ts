// What the backend holds of settings that a screen shows and the user changes. For a while
// the screen may show something else: an edit waiting for its save. The last value that the
// backend confirmed (a read, or a save that succeeded) is kept, so that a read never takes an
// edit off the screen before the backend holds it.

const jsonOf = (value: unknown): string => JSON.stringify(value) ?? "undefined";

/** A confirmed value that no field's JSON equals: the backend's value is not known. */
const UNKNOWN = "\u0000unknown";

function jsonFields<T extends object>(fields: T): Map<keyof T, string> {
  return new Map((Object.keys(fields) as (keyof T)[]).map((key) => [key, jsonOf(fields[key])]));
}

/** The fields named by `keys` of `owner`, as a record for `ConfirmedFields` or `ImmediateWrites`. */
export function fieldsOf<T, K extends keyof T>(owner: T, keys: readonly K[]): Pick<T, K> {
  const fields = {} as Pick<T, K>;
  for (const key of keys) fields[key] = owner[key];
  return fields;
}

/**
 * A record of fields saved as a whole, edited on the screen between saves. Each field's
 * value is compared as JSON with the one the backend last confirmed: one that differs is an
 * edit not saved yet, and a read leaves it on the screen (the next save sends it). A record
 * may also be keyed by the items of a list (a field that the screen lacks is then an item
 * removed there); a field the backend had not confirmed before is new on its side, and the
 * read's. Before the backend has confirmed anything, the fields the user changed are known
 * from what the screen showed before (`edited`), and the first read leaves those alone.
 */
export class ConfirmedFields<T extends object> {
  /** Each field's confirmed value as JSON; none before the first read or save. */
  #confirmed: Map<keyof T, string> | undefined;
  /** Until then: each field as the screen last showed it, at first its initial value. */
  readonly #seen: Map<keyof T, string>;
  /** Until then: the fields the user changed, even those changed back since (ticked, then unticked). */
  readonly #touched = new Set<keyof T>();

  /** `initial`: the fields as the screen shows them before anything is read. */
  constructor(initial: T) {
    this.#seen = jsonFields(initial);
  }

  /** The backend has confirmed the fields (a read or a save has succeeded). */
  get confirmedOnce(): boolean {
    return this.#confirmed !== undefined;
  }

  /**
   * The user may have changed fields, which `shown` holds as they stand now. Before the
   * backend has confirmed anything, each field that changed is the user's: no read takes
   * it back. True while such changes wait for that read; afterwards the confirmed values
   * tell the edits, and this does nothing.
   */
  edited(shown: T): boolean {
    if (this.#confirmed) return false;
    for (const [key, json] of jsonFields(shown)) {
      if (json === this.#seenJson(key)) continue;
      this.#touched.add(key);
      this.#seen.set(key, json);
    }
    return this.#touched.size > 0;
  }

  /**
   * A read answered `read`, what the backend holds, while the screen shows `shown`. Returns
   * the fields to show: the read's, except the edits not saved yet (before the backend has
   * confirmed anything, the fields the user changed, also one changed since it was last
   * looked at).
   */
  read(shown: T, read: T): T {
    const fields = { ...read };
    for (const key of Object.keys(read) as (keyof T)[]) {
      if (this.#isEdit(key, jsonOf(shown[key]))) fields[key] = shown[key];
    }
    this.#confirmed = jsonFields(read);
    this.#touched.clear();
    return fields;
  }

  /**
   * A save of `fields` leaves now: they are taken as they stand (an edit made while the
   * save runs is not in it). Call what this returns once the save has succeeded. Until then
   * the backend may hold what it held before or what the save sent (a failed save may have
   * been applied), so each field shown is an edit that a read leaves on the screen and the
   * next save sends, even one that equals what the page last read.
   */
  sending(fields: T): () => void {
    const sent = jsonFields(fields);
    for (const key of sent.keys()) this.#confirmed?.set(key, UNKNOWN);
    return () => {
      this.#confirmed = sent;
    };
  }

  /**
   * The fields, shown as `fields`, went to the backend by a write of their own, not the save's
   * (the user's newer choice of them): they hold no edit for the save to send, and a read shows
   * what the backend then holds of them, whether that write succeeded or not.
   */
  sentElsewhere(fields: Partial<T>): void {
    for (const [key, json] of jsonFields(fields)) {
      this.#confirmed?.set(key, json);
      this.#touched.delete(key);
      this.#seen.set(key, json);
    }
  }

  /** Whether a field shown as `json` holds an edit the backend does not hold yet. */
  #isEdit(key: keyof T, json: string): boolean {
    const confirmed = this.#confirmed;
    if (confirmed) return confirmed.has(key) && json !== confirmed.get(key);
    return this.#touched.has(key) || json !== this.#seenJson(key);
  }

  /** A field the screen never showed (an item of a list) was seen as absent. */
  #seenJson(key: keyof T): string {
    return this.#seen.get(key) ?? jsonOf(undefined);
  }
}
