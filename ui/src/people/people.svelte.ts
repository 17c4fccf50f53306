import { apiPath, apiRequest, toError } from "../lib/api";
import { ItemActions } from "../lib/item-actions.svelte";
import { ItemErrors } from "../lib/item-errors.svelte";
import { OnTheirWay } from "../lib/on-their-way.svelte";
import { SerialWrites } from "../lib/serial-writes";
import { ConfirmDialogStore } from "../stores/confirm.svelte";

// The People settings page: voices the user has named, with rename, merge and
// forget. One store per shown page, so merge mode and the rename box end with it.

export interface PersonRecord {
  id: string;
  name: string;
  samples: number;
}

/** The key of a failed read's error. */
const LOAD = Symbol("load");

export class PeopleStore {
  people = $state<PersonRecord[]>([]);
  loading = $state(true);
  /** A read of the list has succeeded: only then is an empty list the backend's. */
  listed = $state(false);
  /** The person whose name is being edited, and the name typed so far. */
  editingId = $state<string | null>(null);
  editName = $state("");
  /** The person chosen to be merged into another (the one that is removed). */
  mergeSourceId = $state<string | null>(null);
  #loadRequest = 0;
  /** Each opening of the rename box, so that a rename's reply closes only the box that sent it. */
  #renameOpening = 0;
  /**
   * A person's renames leave one at a time, so that the backend keeps the last name given.
   * After a failed one, which the backend may have taken, the list is read again.
   */
  readonly #renames = new SerialWrites<string>(() => void this.load());
  /** The name each person's rename on its way sends. */
  readonly #renamesOnTheirWay = new OnTheirWay<string>();
  /** A merge or forget takes one press at a time for each person it is about. */
  readonly #removals = new ItemActions();
  readonly #errors = new ItemErrors();

  /** What failed, one failure a line; each stays while the person it is about is listed. */
  get error(): string {
    return this.#errors.text;
  }

  /** A merge or forget about the person is on its way: renaming them waits (the Rename and Save buttons are disabled). */
  removing(id: string): boolean {
    return this.#removals.running(id);
  }

  /** A merge, forget or rename of the person is on its way: merging or forgetting them waits. */
  busy(id: string): boolean {
    return this.removing(id) || this.#renamesOnTheirWay.get(id) !== undefined;
  }

  /** The name in the rename box is on its way already: its Save waits for the answer. */
  get savingName(): boolean {
    return this.editingId !== null && this.#renamesOnTheirWay.get(this.editingId) === this.editName.trim();
  }

  get mergeSource(): PersonRecord | undefined {
    return this.people.find((person) => person.id === this.mergeSourceId);
  }

  /** Read the people; it clears only the errors it shows to be wrong. */
  async load(): Promise<void> {
    const request = ++this.#loadRequest;
    this.loading = true;
    try {
      const reply = await apiRequest<{ people?: PersonRecord[] } | null>("/people");
      if (request !== this.#loadRequest) return;
      this.people = reply?.people ?? [];
      this.listed = true;
      this.#errors.listed(this.people.map((person) => person.id));
    } catch (error) {
      if (request === this.#loadRequest) this.#errors.set(LOAD, toError(error).message, []);
    } finally {
      if (request === this.#loadRequest) this.loading = false;
    }
  }

  /** The box starts from the name that a rename on its way sends, else the person's. */
  startRename(person: PersonRecord): void {
    if (this.removing(person.id)) return;
    this.mergeSourceId = null;
    this.#renameOpening += 1;
    this.editingId = person.id;
    this.editName = this.#renamesOnTheirWay.get(person.id) ?? person.name;
  }

  cancelRename(): void {
    this.#renameOpening += 1;
    this.editingId = null;
    this.editName = "";
  }

  /**
   * Renames of one person leave one after another, the newest last. A success closes the box
   * only when it is still the one that sent the name, as sent.
   */
  async saveRename(): Promise<void> {
    const id = this.editingId;
    const name = this.editName.trim();
    if (id === null || this.removing(id)) return;
    if (!name) {
      this.cancelRename();
      return;
    }
    // The same name pressed again while it is on its way sends nothing; another is the newer choice.
    if (this.savingName) return;
    const opening = this.#renameOpening;
    try {
      await this.#renamesOnTheirWay.run(id, name, () =>
        this.#renames.run(() => apiRequest(apiPath`/people/${id}/rename`, { method: "POST", body: { name } }), id),
      );
      this.#errors.clear(id);
    } catch (error) {
      this.#errors.set(id, toError(error).message);
      return;
    }
    if (this.#renameOpening === opening && this.editName.trim() === name) this.cancelRename();
    await this.load();
  }

  startMerge(person: PersonRecord): void {
    if (this.busy(person.id)) return;
    this.cancelRename();
    this.mergeSourceId = person.id;
  }

  cancelMerge(): void {
    this.mergeSourceId = null;
  }

  /** In merge mode, whether `target` can take the source: anyone but the source itself, and no one busy. */
  canMergeInto(target: PersonRecord): boolean {
    const source = this.mergeSource;
    return source !== undefined && source.id !== target.id && !this.busy(target.id);
  }

  /** The row pressed in merge mode: the person that the source is merged into. */
  pickMergeTarget(target: PersonRecord): void {
    const source = this.mergeSource;
    if (!source || !this.canMergeInto(target)) return;
    this.mergeSourceId = null;
    ConfirmDialogStore.ask(
      "Merge these people?",
      `Combine “${source.name}” into “${target.name}” — their voice samples are pooled and “${source.name}” is removed. Future sessions will recognize them as “${target.name}”.`,
      // The error is about the source: it goes once the source is no longer listed.
      () => this.#change([source.id, target.id], () => apiRequest("/people/merge", { method: "POST", body: { keep_id: target.id, drop_id: source.id } })),
      "Merge",
    );
  }

  forget(person: PersonRecord): void {
    if (this.busy(person.id)) return;
    ConfirmDialogStore.ask(
      `Forget ${person.name}?`,
      `Deletes ${person.name}'s voice profile, so new sessions won't auto-recognize them (you can always name them again). Existing transcripts keep the name already saved.`,
      () => this.#change([person.id], () => apiRequest(apiPath`/people/${person.id}`, { method: "DELETE" })),
      "Forget",
    );
  }

  /** Run `call` about the people `ids` (its error about the first), then read the list, after a failure too. */
  #change(ids: readonly [string, ...string[]], call: () => Promise<unknown>): Promise<void> {
    if (ids.some((id) => this.busy(id))) return Promise.resolve();
    return this.#removals.run(ids, async () => {
      // It may still have been made: the list read shows what the backend holds.
      await this.#errors.outcome(ids[0], "", call);
      await this.load();
    });
  }
}

/** "1 sample", "4 samples". */
export function samplesText(samples: number): string {
  return `${samples} sample${samples === 1 ? "" : "s"}`;
}
