// What the user changed of settings that a screen shows and the backend holds. For a while
// the screen may show something else than the backend: an edit waiting for its save, or one
// whose save failed. Only those edits stay on the screen through a read; every other field
// shows what the backend holds, so that the next save sends it back as the backend holds it.

const jsonOf = (value: unknown): string => JSON.stringify(value) ?? "undefined";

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
 * A record of fields saved as a whole, edited on the screen between saves. A field the user
 * changed (seen as another value than the screen last showed, even one changed back since) is
 * an edit until a save of it succeeds or a read finds the backend holding it: a read leaves it
 * on the screen, and the next save sends it. A save that failed may have been taken, so its
 * edits stay edits; the fields it sent that the user never changed follow the reads. A record
 * may also be keyed by the items of a list (a field the screen lacks is an item removed there,
 * and one it never showed is new on the backend's side, the read's).
 */
export class ConfirmedFields<T extends object> {
  /** Whether a read or a save has succeeded: the backend's values are known. */
  #confirmed = false;
  /** Each field as the screen last showed it, at first its initial value. */
  #seen: Map<keyof T, string>;
  /**
   * The user's edits not known to be stored, each with the number of the change that made it
   * last: a save settles only the edits that no change has made again since it left.
   */
  readonly #edits = new Map<keyof T, number>();
  #changes = 0;

  /** `initial`: the fields as the screen shows them before anything is read. */
  constructor(initial: T) {
    this.#seen = jsonFields(initial);
  }

  /** The backend has confirmed the fields (a read or a save has succeeded). */
  get confirmedOnce(): boolean {
    return this.#confirmed;
  }

  /**
   * The user may have changed fields, which `shown` holds as they stand now: each one that
   * changed since the screen last showed it is an edit. True while edits wait for the first
   * read (the store saves them once it has read the section); false once a read answered.
   */
  edited(shown: T): boolean {
    this.#look(shown);
    return !this.#confirmed && this.#edits.size > 0;
  }

  /** Whether edits of the user's, with the fields shown as `shown`, wait for a save that stores them. */
  holdsEdits(shown: T): boolean {
    this.#look(shown);
    return this.#edits.size > 0;
  }

  /**
   * A read answered `read`, what the backend holds, while the screen shows `shown`. Returns
   * the fields to show: the read's, except the user's edits. An edit the backend now holds is
   * stored, and later reads show what the backend holds of it.
   */
  read(shown: T, read: T): T {
    this.#look(shown);
    const fields = { ...read };
    for (const key of [...this.#edits.keys()]) {
      // An item removed on the screen that the read lacks too is a removal the backend holds.
      if (jsonOf(shown[key]) === jsonOf(read[key])) this.#edits.delete(key);
      else if (Object.hasOwn(read, key)) fields[key] = shown[key];
    }
    this.#confirmed = true;
    // The screen now shows the fields, and the edits the read lacks (an item not saved yet). An
    // item it no longer shows was gone from the read, not removed by the user.
    this.#seen = jsonFields(fields);
    for (const key of this.#edits.keys()) if (!this.#seen.has(key)) this.#seen.set(key, jsonOf(shown[key]));
    return fields;
  }

  /**
   * A save of `fields`, the whole record as the screen shows it, leaves now: they are taken as
   * they stand (an edit made while the save runs is not in it). Call what this returns once
   * the save has succeeded: it settles the edits it sent, but not one the user has made again
   * since (a newer save's, or one waiting for it), whatever order the saves answer in.
   */
  sending(fields: T): () => void {
    this.#look(fields);
    const sent = new Map(this.#edits);
    return () => {
      this.#confirmed = true;
      for (const [key, change] of sent) if (this.#edits.get(key) === change) this.#edits.delete(key);
    };
  }

  /**
   * The screen starts from `sent`, what a save of the record from another opening sends: its
   * changes are the user's edits until `stored` tells that the backend holds them.
   */
  startsFromSave(sent: T, stored: Promise<boolean>): void {
    const settle = this.sending(sent);
    void stored.then((ok) => ok && settle());
  }

  /**
   * The fields, shown as `fields`, went to the backend by a write of their own, not the save's
   * (the user's newer choice of them): they hold no edit for the save to send, and a read shows
   * what the backend then holds of them, whether that write succeeded or not.
   */
  sentElsewhere(fields: Partial<T>): void {
    for (const [key, json] of jsonFields(fields)) {
      this.#edits.delete(key);
      this.#seen.set(key, json);
    }
  }

  /** Each field shown otherwise than the screen last showed it is the user's change. */
  #look(shown: T): void {
    const keys = new Set<keyof T>([...this.#seen.keys(), ...(Object.keys(shown) as (keyof T)[])]);
    for (const key of keys) {
      const json = jsonOf(shown[key]);
      if (json === (this.#seen.get(key) ?? jsonOf(undefined))) continue;
      this.#edits.set(key, ++this.#changes);
      this.#seen.set(key, json);
    }
  }
}
