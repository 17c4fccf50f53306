import { toError } from "./errors";

// The failures said above a list whose items each have their own actions (the trashed
// sessions, the notes, the people). Each error is about some items, and a read of the list
// clears only the errors it shows to be wrong: one about items none of which is listed any
// more (the backend did it after all, or they went another way), and a failed read's. An
// error about an item still listed stays, whichever other item's action or read answers
// meanwhile, until an action of the user's on that item answers again (its outcome replaces it).

/** An item's id, or a symbol for an action on the whole list (never taken for an id). */
export type ErrorKey = string | symbol;

interface ItemError {
  key: ErrorKey;
  /** The items it is about; none for a failed read of the list. */
  about: readonly string[];
  text: string;
}

export class ItemErrors {
  #errors = $state.raw<ItemError[]>([]);

  /** Every error, oldest first, one a line. */
  get text(): string {
    return this.#errors.map((error) => error.text).join("\n");
  }

  /** The error of `key` is now `text`, about the items `about` (an item's own: about that item). */
  set(key: ErrorKey, text: string, about: readonly string[] = typeof key === "string" ? [key] : []): void {
    this.#errors = [...this.#errors.filter((error) => error.key !== key), { key, about, text }];
  }

  /** An action on what `key`'s error was about has since succeeded. */
  clear(key: ErrorKey): void {
    if (this.#errors.some((error) => error.key === key)) this.#errors = this.#errors.filter((error) => error.key !== key);
  }

  /**
   * Run `call`, a user's action on what `key`'s error is about (`about`, as `set` takes it): its
   * failure becomes that error, said as `failed` and the failure's message; its success clears it.
   * It never rejects: the list is read after it either way, as a failed call may have been made.
   */
  async outcome(key: ErrorKey, failed: string, call: () => Promise<unknown>, about?: readonly string[]): Promise<void> {
    try {
      await call();
      this.clear(key);
    } catch (error) {
      this.set(key, failed ? `${failed}: ${toError(error).message}` : toError(error).message, about);
    }
  }

  /** A read of the list has answered with these items. */
  listed(ids: Iterable<string>): void {
    const listed = new Set(ids);
    const kept = this.#errors.filter((error) => error.about.some((id) => listed.has(id)));
    if (kept.length !== this.#errors.length) this.#errors = kept;
  }
}
