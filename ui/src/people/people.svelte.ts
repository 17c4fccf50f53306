import { SvelteSet } from "svelte/reactivity";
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
  /** Counts the rename box's openings, so that a rename's answer closes only the opening that sent it. */
  #renameOpening = $state(0);
  /** The rename box's newest save on its way, and the opening it was sent from. */
  #renameSent = $state.raw<{ opening: number; name: string } | null>(null);
  /** Per person, the name a rename sends, until the list read after it has answered. */
  readonly #pendingNames = new Map<string, { name: string }>();
  /** People with a forget or merge on its way (until the list is read after it): their rows take no other. */
  readonly #busy = new SvelteSet<string>();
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

  isBusy(id: string): boolean {
    return this.#busy.has(id);
  }

  /** The box's name is on its way already: Save sends nothing (another name is the user's newer choice). */
  get renaming(): boolean {
    const sent = this.#renameSent;
    return sent !== null && sent.opening === this.#renameOpening && sent.name === this.editName.trim();
  }

  /** Open the rename box; while a rename of the person is on its way, on the name it sends. */
  startRename(person: PersonRecord): void {
    this.mergeSourceId = null;
    this.#openRename(person.id, this.#pendingNames.get(person.id)?.name ?? person.name);
  }

  cancelRename(): void {
    this.#openRename(null, "");
  }

  #openRename(id: string | null, name: string): void {
    this.#renameOpening += 1;
    this.editingId = id;
    this.editName = name;
  }

  /**
   * Save the name typed; it leaves once the person's renames before it have answered, and only
   * the newest one's success closes the box, and only the opening that sent it: a box opened
   * meanwhile stays as the user left it.
   */
  async saveRename(): Promise<void> {
    const id = this.editingId;
    const name = this.editName.trim();
    if (id === null || this.renaming) return;
    if (!name) {
      this.cancelRename();
      return;
    }
    const sent = { opening: this.#renameOpening, name };
    this.#renameSent = sent;
    this.#pendingNames.set(id, sent);
    const settled = () => {
      if (this.#pendingNames.get(id) === sent) this.#pendingNames.delete(id);
    };
    /** Whether this is the box's newest rename, which is then no longer on its way. */
    const newestOfBox = (): boolean => {
      if (this.#renameSent !== sent) return false;
      this.#renameSent = null;
      return true;
    };
    try {
      await this.#renames.run(() => apiRequest(apiPath`/people/${id}/rename`, { method: "POST", body: { name } }), id);
    } catch (error) {
      settled();
      newestOfBox();
      this.error = toError(error).message;
      return;
    }
    if (newestOfBox() && sent.opening === this.#renameOpening) this.cancelRename();
    await this.load();
    settled();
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
      () => this.#change([source.id, target.id], () => apiRequest("/people/merge", { method: "POST", body: { keep_id: target.id, drop_id: source.id } })),
      "Merge",
    );
  }

  forget(person: PersonRecord): void {
    ConfirmDialogStore.ask(
      `Forget ${person.name}?`,
      `Deletes ${person.name}'s voice profile, so new sessions won't auto-recognize them (you can always name them again). Existing transcripts keep the name already saved.`,
      () => this.#change([person.id], () => apiRequest(apiPath`/people/${person.id}`, { method: "DELETE" })),
      "Forget",
    );
  }

  /**
   * A forget or merge of `ids`, refused while one of them has one on its way. They stay busy
   * until the list has been read after it, also after a failure, which the backend may have taken.
   */
  async #change(ids: string[], call: () => Promise<unknown>): Promise<void> {
    if (ids.some((id) => this.#busy.has(id))) return;
    for (const id of ids) this.#busy.add(id);
    try {
      await call();
      await this.load();
    } catch (error) {
      this.error = toError(error).message;
      await this.#read(true);
    } finally {
      for (const id of ids) this.#busy.delete(id);
    }
  }
}

/** "1 sample", "4 samples". */
export function samplesText(samples: number): string {
  return `${samples} sample${samples === 1 ? "" : "s"}`;
}
