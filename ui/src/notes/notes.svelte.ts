import { apiPath, apiRequest, toError } from "../lib/api";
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

export class NotesStore {
  notes = $state.raw<CapturedNote[]>([]);
  /** The first load has ended (well or not). */
  loaded = $state(false);
  /** Why the last delete failed; it stays through the polls until the user deletes again. */
  error = $state("");
  #loadRequest = 0;
  #stop: (() => void) | undefined;
  #open = false;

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
      if (request === this.#loadRequest && this.#open) this.notes = reply?.notes ?? [];
    } catch {
      // a failed refresh keeps the list
    } finally {
      if (this.#open) this.loaded = true;
    }
  }

  remove(note: CapturedNote): void {
    ConfirmDialogStore.ask(
      "Delete this note?",
      "It is removed from your captured notes. This can't be undone.",
      () => this.#deleteThenLoad(apiPath`/notes/${note.id}`, "Couldn't delete the note"),
      "Delete",
    );
  }

  clearAll(): void {
    const count = this.notes.length;
    if (count === 0) return;
    ConfirmDialogStore.ask(
      `Clear all ${count} note${count === 1 ? "" : "s"}?`,
      "Every captured note is removed. This can't be undone.",
      () => this.#deleteThenLoad("/notes", "Couldn't clear the notes"),
      "Clear all",
    );
  }

  async #deleteThenLoad(path: string, failed: string): Promise<void> {
    this.error = "";
    try {
      await apiRequest(path, { method: "DELETE" });
    } catch (error) {
      // The backend may have deleted all the same: the list is read either way and shows what is left.
      this.error = `${failed}: ${toError(error).message}`;
    }
    await this.load();
  }
}
