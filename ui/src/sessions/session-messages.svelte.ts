import { SvelteMap } from "svelte/reactivity";

// Messages of the Sessions screen that are about one session (a failed summary or question,
// a split's outcome, a failed merge of its audio): each shows under its own session only,
// again whenever that session is shown, and goes with the session when the list no longer
// holds it. An outcome that arrives while another session is selected waits under its own.

export class SessionMessages {
  readonly #messages = new SvelteMap<string, string>();

  /** The message of session `id`, "" when it has none (or no session is selected). */
  of(id: string | null): string {
    return id === null ? "" : (this.#messages.get(id) ?? "");
  }

  set(id: string, text: string): void {
    this.#messages.set(id, text);
  }

  delete(id: string): void {
    this.#messages.delete(id);
  }

  /** A read of the list answered: messages about sessions it no longer holds go. */
  keepListed(listed: ReadonlySet<string>): void {
    for (const id of [...this.#messages.keys()]) if (!listed.has(id)) this.#messages.delete(id);
  }
}
