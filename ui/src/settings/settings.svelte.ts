import { SvelteSet } from "svelte/reactivity";
import { toError } from "../lib/errors";
import { Changes, type ReadOptions } from "../lib/fresh-reads";
import { createSections, SAVE_ORDER, SECTION_LABELS } from "./sections";
import type { CategoryId, SaveOutcome, SettingsHooks, SettingsSection } from "./section";

// The one store behind the settings pages: it reads every section at once and
// writes them back as a whole 500 ms after the last change. Each section is a
// member (`SettingsStore.llm.provider`) and owns its fields. From a change that asks
// for a save until no save is due or running, the sections' reads hold their replies
// and read again afterwards, so a read that left before the change never undoes it;
// and an edit whose save failed stays on its page through any read until a save stores it.
// A change made before a section was read is the user's too: the read leaves it, and a save
// sends it once the section has been read. A save that has such a change reads the section
// first; when it still cannot be read, nothing of it is written and the header says so, since
// "Saved ✓" means that everything the user changed is stored.
// A save answers with the sections it left unsaved, so that what a page does with its saved
// settings (a connection test) runs only once the backend holds them.

export const SAVE_DELAY_MS = 500;

export type SaveStatus = "" | "Saving…" | "Saved ✓" | "Save failed";

/** Why a section never read is not saved. */
const UNREAD_REASON = "couldn't read these settings from the backend";

class SettingsStoreCore implements SettingsHooks {
  /** The page the settings screen shows; kept while the page lives. */
  category = $state<CategoryId>("provider");
  saveStatus = $state<SaveStatus>("");
  saveFailed = $state(false);
  /**
   * What the status alone does not say: which section a failed save stopped at and
   * why, and which changes it could not write because their sections could not be read.
   */
  saveDetail = $state("");
  /** Sections never read, whose last read failed; a page shows that its changes wait for a read. */
  readonly unread = new SvelteSet<string>();
  /** One change per run of saves, from the first change that asks for one until none is due or running. */
  readonly saves = new Changes();

  readonly #saveOrder: readonly string[];
  readonly #labels: Readonly<Record<string, string>>;
  #sections = new Map<string, SettingsSection>();
  /** Sections whose fields hold the backend's values: only these are saved. */
  #loaded = new Set<string>();
  /** False until the first load has finished; saves wait for it. */
  #ready = false;
  /** A change was made while the first load still ran: it is saved once the load ends. */
  #changedBeforeReady = false;
  /** Sections changed before they were read: a save reads them first, and a load that reads one saves the change. */
  #changedUnread = new Set<string>();
  #timer: ReturnType<typeof setTimeout> | undefined;
  #loading: Promise<void> | undefined;
  #saving: Promise<SaveOutcome> | undefined;
  #queuedSave: Promise<SaveOutcome> | undefined;
  /** How the last save that ended went (none yet: nothing left unsaved). */
  #lastOutcome: SaveOutcome = { unsaved: new Map() };
  /** Ends the change that `saves` is running; undefined when none runs. */
  #endSaves: (() => void) | undefined;

  constructor(saveOrder: readonly string[], labels: Readonly<Record<string, string>>) {
    this.#saveOrder = saveOrder;
    this.#labels = labels;
  }

  attach(sections: Record<string, SettingsSection>): void {
    for (const [id, section] of Object.entries(sections)) this.#sections.set(id, section);
  }

  async #loadSection(id: string): Promise<void> {
    const section = this.#sections.get(id);
    if (!section) return;
    try {
      await this.#read(id, section);
    } catch {
      // a failed read leaves the fields as they were, and the section unsaved
    }
  }

  /** Read a section: once a read of it has succeeded, saves write it. Rejects when the read failed. */
  async #read(id: string, section: SettingsSection, options?: ReadOptions): Promise<void> {
    try {
      await section.load(options);
    } catch (error) {
      if (!this.#loaded.has(id)) this.unread.add(id);
      throw error;
    }
    this.#loaded.add(id);
    this.unread.delete(id);
    if (section.holdsEdits?.() === false) this.#foundStored(section);
  }

  /**
   * A read found the backend holding everything the user changed of a section that the last
   * save left unsaved (its failed write was taken all the same): it counts as saved, and once
   * no section is left unsaved, the save has stored everything.
   */
  #foundStored(section: SettingsSection): void {
    const unsaved = this.#lastOutcome.unsaved;
    if (!unsaved.has(section)) return;
    const left = new Map(unsaved);
    left.delete(section);
    this.#lastOutcome = { unsaved: left };
    if (left.size > 0 || this.#saving || this.#queuedSave) return;
    this.saveFailed = false;
    this.saveStatus = "Saved ✓";
    this.saveDetail = "";
  }

  /**
   * Read every section: the language-model settings first, then the others
   * together. A load that is already running is joined; a change waiting for
   * its save, or a save that runs, is written first, so the read sees it.
   */
  load(): Promise<void> {
    this.#loading ??= this.#load().finally(() => {
      this.#loading = undefined;
    });
    return this.#loading;
  }

  async #load(): Promise<void> {
    // A change still waiting for its save is written first, so the read does not undo it.
    await this.#flushSaves();
    await this.#loadSection("llm");
    // The model list depends on the provider just read, so it is read with the rest.
    const llm = this.#sections.get("llm") as (SettingsSection & { refreshModels?(): Promise<void> }) | undefined;
    const rest = [...this.#sections.keys()].filter((id) => id !== "llm");
    await Promise.all([llm?.refreshModels?.(), ...rest.map((id) => this.#loadSection(id))]);
    this.#ready = true;
    const readSinceChange = [...this.#changedUnread].filter((id) => this.#loaded.has(id));
    for (const id of readSinceChange) this.#changedUnread.delete(id);
    if (this.#changedBeforeReady || readSinceChange.length > 0) {
      this.#changedBeforeReady = false;
      this.#schedule();
    }
  }

  /**
   * The user changed something. A section not read yet learns which of its fields changed,
   * so that its read leaves them, and is saved once a load has read it.
   */
  #changeMade(): void {
    for (const [id, section] of this.#sections) {
      if (section.edited?.() && !this.#loaded.has(id)) this.#changedUnread.add(id);
    }
  }

  /**
   * Save 500 ms after the last of a burst of changes. Before the first load has
   * finished the fields may still hold defaults, so a change then is saved only once
   * that load is over (dropping it would lose what the user chose while a slow backend
   * was still being read).
   */
  scheduleSave(): void {
    this.#changeMade();
    this.#schedule();
  }

  /** Save 500 ms from now (after the first load, if it still runs), unless another change comes first. */
  #schedule(): void {
    if (!this.#ready) {
      this.#changedBeforeReady = true;
      return;
    }
    this.#savesChangeStarts();
    this.#cancelTimer();
    this.#timer = setTimeout(() => {
      this.#timer = undefined;
      void this.#saveAll();
    }, SAVE_DELAY_MS);
  }

  /**
   * Write every loaded section. Saves never overlap: a save asked for while
   * one runs follows it (reading the fields then, so the last change wins),
   * and further asks join that follow-up. Resolves with the outcome of the
   * save that wrote the fields as they stood when it was asked for. While a load
   * runs that has yet to read a section the user changed, the save waits for it, so
   * that it writes that change instead of leaving the section out as not read.
   */
  saveAll(): Promise<SaveOutcome> {
    this.#changeMade();
    const loading = this.#loadReadingChanges();
    if (!loading) return this.#saveAll();
    return loading.then(() => {
      this.#cancelTimer(); // this save writes what the load's own was to
      return this.#saveAll();
    });
  }

  /** The load running now, when a section changed before it was read waits for it. */
  #loadReadingChanges(): Promise<void> | undefined {
    return this.#changedUnread.size > 0 ? this.#loading : undefined;
  }

  #saveAll(): Promise<SaveOutcome> {
    this.#savesChangeStarts();
    if (!this.#saving) {
      this.#saving = this.#save().finally(() => {
        this.#saving = undefined;
        this.#savesChangeEndsWhenIdle();
      });
      return this.#saving;
    }
    this.#queuedSave ??= this.#saving.then(() => {
      this.#queuedSave = undefined;
      return this.#saveAll();
    });
    return this.#queuedSave;
  }

  async #save(): Promise<SaveOutcome> {
    this.saveStatus = "Saving…";
    this.saveFailed = false;
    this.saveDetail = "";
    this.#changeMade();
    /** The changes of sections that could not be read, so not written, each with why. */
    const unreadChanges: string[] = [];
    const unsaved = new Map<SettingsSection, string>();
    /** The failed write that ended the save, as the header names it. */
    let failure = "";
    for (const id of this.#saveOrder) {
      const section = this.#sections.get(id);
      if (!section?.save) continue;
      if (failure !== "") {
        unsaved.set(section, failure);
        continue;
      }
      // Never write fields that were not read: they hold defaults, not the user's settings.
      if (!this.#loaded.has(id)) {
        const unread = await this.#readToSave(id, section);
        if (unread !== undefined) {
          unsaved.set(section, unread.reason);
          if (unread.changed) unreadChanges.push(`${this.#labelOf(id)} not saved: couldn't read it from the backend (${unread.why})`);
          continue;
        }
      }
      try {
        await section.save();
      } catch (error) {
        const message = toError(error).message;
        failure = `${this.#labelOf(id)}: ${message}`;
        unsaved.set(section, message);
      }
    }
    // "Saved ✓" only when everything the user changed is stored.
    const details = [failure, ...unreadChanges].filter((detail) => detail !== "");
    this.saveFailed = details.length > 0;
    this.saveStatus = this.saveFailed ? "Save failed" : "Saved ✓";
    this.saveDetail = details.join("; ");
    this.#lastOutcome = { unsaved };
    // A failed write may have been taken: what it left unsaved is read again (once no save is
    // due or running), and shows the backend's values under the user's edits.
    if (failure !== "") for (const [id, section] of this.#sections) if (unsaved.has(section) && this.#loaded.has(id)) void this.#loadSection(id);
    return this.#lastOutcome;
  }

  /**
   * A section never read is written only with what a read gives under the user's change, and
   * only when the user changed it (one left alone keeps what the backend holds). So the save
   * reads it first, within the saves it is part of. Answers why it is not saved (and whether it
   * held a change of the user's), or nothing once it has been read.
   */
  async #readToSave(id: string, section: SettingsSection): Promise<{ changed: boolean; reason: string; why: string } | undefined> {
    if (!this.#changedUnread.has(id)) return { changed: false, reason: UNREAD_REASON, why: "" };
    try {
      await this.#read(id, section, { within: this.saves });
    } catch (error) {
      const why = toError(error).message;
      return { changed: true, reason: `${UNREAD_REASON}: ${why}`, why };
    }
    this.#changedUnread.delete(id);
    return undefined;
  }

  /** A save is due: the sections' reads wait for it (failed or not) and then read again. */
  #savesChangeStarts(): void {
    if (this.#endSaves) return;
    const ended = new Promise<void>((resolve) => {
      this.#endSaves = resolve;
    });
    void this.saves.change(() => ended);
  }

  /** The change ends once no save is due (timer) or running or queued. */
  #savesChangeEndsWhenIdle(): void {
    if (this.#timer !== undefined || this.#saving || this.#queuedSave) return;
    this.#endSaves?.();
    this.#endSaves = undefined;
  }

  #labelOf(id: string): string {
    return this.#labels[id] ?? id;
  }

  async flush(): Promise<SaveOutcome> {
    await this.#loadReadingChanges(); // its end asks for the save of those changes
    return this.#flushSaves();
  }

  async #flushSaves(): Promise<SaveOutcome> {
    if (this.#timer !== undefined) {
      this.#cancelTimer();
      void this.#saveAll();
    }
    while (this.#saving || this.#queuedSave) await (this.#queuedSave ?? this.#saving);
    return this.#lastOutcome;
  }

  #cancelTimer(): void {
    if (this.#timer !== undefined) clearTimeout(this.#timer);
    this.#timer = undefined;
  }

  /** The settings screen closed: a change still waiting for its save is saved now. */
  dispose(): void {
    const pending = this.#timer !== undefined;
    this.#cancelTimer();
    for (const section of this.#sections.values()) section.dispose?.();
    if (pending) void this.#saveAll();
  }
}

/**
 * A store over the sections `makeSections` builds, written in `saveOrder`;
 * `labels` names each section in the save status.
 */
export function createSettingsStore<S extends Record<string, SettingsSection>>(
  makeSections: (hooks: SettingsHooks) => S,
  saveOrder: readonly string[],
  labels: Readonly<Record<string, string>> = {},
): SettingsStoreCore & S {
  const store = new SettingsStoreCore(saveOrder, labels);
  const sections = makeSections(store);
  store.attach(sections);
  return Object.assign(store, sections);
}

export const SettingsStore = createSettingsStore(createSections, SAVE_ORDER, SECTION_LABELS);
export type SettingsStoreType = typeof SettingsStore;
