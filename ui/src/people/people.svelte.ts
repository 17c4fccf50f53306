import { apiPath, apiRequest, toError } from "../lib/api";
import { SerialWrites } from "../lib/serial-writes";
import { ConfirmDialogStore } from "../stores/confirm.svelte";

// The People settings page: voices the user has named, with rename, merge and
// forget. One store per shown page, so merge mode and the rename box end with it.

export interface PersonRecord {
  id: string;
  name: string;
  samples: number;
}

export class PeopleStore {
  people = $state<PersonRecord[]>([]);
  loading = $state(true);
  error = $state("");
  /** The person whose name is being edited, and the name typed so far. */
  editingId = $state<string | null>(null);
  editName = $state("");
  /** The person chosen to be merged into another (the one that is removed). */
  mergeSourceId = $state<string | null>(null);
  #loadRequest = 0;
  /**
   * A person's renames leave one at a time, so that the backend keeps the last name given.
   * After a failed one, which the backend may have taken, the list is read again.
   */
  readonly #renames = new SerialWrites<string>(() => void this.#read(true));

  get mergeSource(): PersonRecord | undefined {
    return this.people.find((person) => person.id === this.mergeSourceId);
  }

  load(): Promise<void> {
    return this.#read(false);
  }

  /**
   * Read the people. `afterFailure`: a change has failed, and may still have been made; its
   * error stays, and so it does when this read fails too.
   */
  async #read(afterFailure: boolean): Promise<void> {
    const request = ++this.#loadRequest;
    this.loading = true;
    if (!afterFailure) this.error = "";
    try {
      const reply = await apiRequest<{ people?: PersonRecord[] } | null>("/people");
      if (request === this.#loadRequest) this.people = reply?.people ?? [];
    } catch (error) {
      if (request === this.#loadRequest && !afterFailure) this.error = toError(error).message;
    } finally {
      if (request === this.#loadRequest) this.loading = false;
    }
  }

  startRename(person: PersonRecord): void {
    this.mergeSourceId = null;
    this.editingId = person.id;
    this.editName = person.name;
  }

  cancelRename(): void {
    this.editingId = null;
    this.editName = "";
  }

  async saveRename(): Promise<void> {
    const id = this.editingId;
    const name = this.editName.trim();
    if (id === null) return;
    if (!name) {
      this.cancelRename();
      return;
    }
    try {
      await this.#renames.run(() => apiRequest(apiPath`/people/${id}/rename`, { method: "POST", body: { name } }), id);
    } catch (error) {
      this.error = toError(error).message;
      return;
    }
    this.cancelRename();
    await this.load();
  }

  startMerge(person: PersonRecord): void {
    this.cancelRename();
    this.mergeSourceId = person.id;
  }

  cancelMerge(): void {
    this.mergeSourceId = null;
  }

  /** In merge mode, whether `target` can take the source: anyone but the source itself. */
  canMergeInto(target: PersonRecord): boolean {
    const source = this.mergeSource;
    return source !== undefined && source.id !== target.id;
  }

  /** The row pressed in merge mode: the person that the source is merged into. */
  pickMergeTarget(target: PersonRecord): void {
    const source = this.mergeSource;
    if (!source || !this.canMergeInto(target)) return;
    this.mergeSourceId = null;
    ConfirmDialogStore.ask(
      "Merge these people?",
      `Combine “${source.name}” into “${target.name}” — their voice samples are pooled and “${source.name}” is removed. Future sessions will recognize them as “${target.name}”.`,
      () => this.#change(apiRequest("/people/merge", { method: "POST", body: { keep_id: target.id, drop_id: source.id } })),
      "Merge",
    );
  }

  forget(person: PersonRecord): void {
    ConfirmDialogStore.ask(
      `Forget ${person.name}?`,
      `Deletes ${person.name}'s voice profile, so new sessions won't auto-recognize them (you can always name them again). Existing transcripts keep the name already saved.`,
      () => this.#change(apiRequest(apiPath`/people/${person.id}`, { method: "DELETE" })),
      "Forget",
    );
  }

  async #change(call: Promise<unknown>): Promise<void> {
    try {
      await call;
    } catch (error) {
      this.error = toError(error).message;
      await this.#read(true);
      return;
    }
    await this.load();
  }
}

/** "1 sample", "4 samples". */
export function samplesText(samples: number): string {
  return `${samples} sample${samples === 1 ? "" : "s"}`;
}
