import { apiPath, apiRequest } from "../lib/api";
import { ItemActions } from "../lib/item-actions.svelte";
import { ItemErrors, type ErrorKey } from "../lib/item-errors.svelte";
import { repeatEvery } from "../lib/poll";
import { ConfirmDialogStore } from "../stores/confirm.svelte";

// The captured-notes panel's list: loaded when the panel opens and again every
// few seconds while it stays open, so notes captured during a recording show up.

export interface CapturedNote {
  id: string;
  label?: string;
  category?: string;
  at?: string;
  text?: string;
  raw?: boolean;
}

export const NOTES_REFRESH_MS = 4000;

/** The key of a failed "Clear all"'s error. */
const CLEAR_ALL = Symbol("clear all");

export class NotesStore {
  notes = $state.raw<CapturedNote[]>([]);
  /** The first load has ended (well or not). */
  loaded = $state(false);
  /** "Clear all" is on its way: one press at a time. */
  clearing = $state(false);
  #loadRequest = 0;
  #stop: (() => void) | undefined;
  #open = false;
  /** Each note's delete takes one press at a time. */
  readonly #deletes = new ItemActions();
  readonly #errors = new ItemErrors();

  /**
   * Why deletes failed, one a line: each stays through the polls while its note is listed,
   * until the user deletes it again.
   */
  get error(): string {
    return this.#errors.text;
  }

  /** Whether the note's delete is on its way (its button is disabled meanwhile). */
  deleting(id: string): boolean {
    return this.#deletes.running(id);
  }

  /** Newest first: the reverse of the backend's order. */
  get shown(): CapturedNote[] {
    return [...this.notes].reverse();
  }

  /** Start loading now and every NOTES_REFRESH_MS until `close`. */
  open(): void {
    if (this.#open) return;
    this.#open = true;
    this.#stop = repeatEvery(() => this.load(), NOTES_REFRESH_MS);
  }

  /** Stop the refresh; replies still on their way are dropped. */
  close(): void {
    this.#open = false;
    this.#stop?.();
    this.#stop = undefined;
    this.#loadRequest += 1;
  }

  async load(): Promise<void> {
    const request = ++this.#loadRequest;
    try {
      const reply = await apiRequest<{ notes?: CapturedNote[] } | null>("/notes", { silent: true });
      // Only the newest load may change the list: an older poll reply could
      // still hold a note that was deleted since.
      if (request === this.#loadRequest && this.#open) {
        this.notes = reply?.notes ?? [];
        this.#errors.listed(this.notes.map((note) => note.id));
      }
    } catch {
      // a failed refresh keeps the list
    } finally {
      if (this.#open) this.loaded = true;
    }
  }

  remove(note: CapturedNote): void {
    if (this.deleting(note.id)) return;
    ConfirmDialogStore.ask(
      "Delete this note?",
      "It is removed from your captured notes. This can't be undone.",
      () => this.#deletes.run([note.id], () => this.#deleteThenLoad(apiPath`/notes/${note.id}`, note.id, [note.id], "Couldn't delete the note")),
      "Delete",
    );
  }

  clearAll(): void {
    const count = this.notes.length;
    if (count === 0 || this.clearing) return;
    ConfirmDialogStore.ask(
      `Clear all ${count} note${count === 1 ? "" : "s"}?`,
      "Every captured note is removed. This can't be undone.",
      () => this.#clearAllNow(),
      "Clear all",
    );
  }

  async #clearAllNow(): Promise<void> {
    if (this.clearing) return;
    this.clearing = true;
    try {
      await this.#deleteThenLoad("/notes", CLEAR_ALL, this.notes.map((note) => note.id), "Couldn't clear the notes");
    } finally {
      this.clearing = false;
    }
  }

  /** A failure is said as `failed`, under `key`, while any of the notes it was `about` is listed. */
  async #deleteThenLoad(path: string, key: ErrorKey, about: readonly string[], failed: string): Promise<void> {
    // The backend may have deleted all the same: the list is read either way and shows what is left.
    await this.#errors.outcome(key, failed, () => apiRequest(path, { method: "DELETE" }), about);
    await this.load();
  }
}
