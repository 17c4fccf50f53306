import type { Changes, ReadOptions } from "../lib/fresh-reads";

// The contract between the settings store and the settings pages. Each page
// keeps its own section (its fields, how they are read from the backend and
// the body it writes back) in its own module; `sections.ts` lists them.

/** The settings screen's categories, in navigation order. */
export type CategoryId =
  | "provider"
  | "storage"
  | "people"
  | "triggers"
  | "shortcuts"
  | "tasks"
  | "mcp"
  | "integrations"
  | "updates"
  | "prompts"
  | "diagnostics";

/**
 * How a save ended for the sections it should have written: each one whose fields it did not
 * store, with why (its write's failure, or what kept it from being written). A section that
 * acts on what it saved (a test of the saved settings) looks itself up here first.
 */
export interface SaveOutcome {
  readonly unsaved: ReadonlyMap<SettingsSection, string>;
}

/** What the store offers a section. */
export interface SettingsHooks {
  /** Save all sections 500 ms after the last change (nothing before the first load). */
  scheduleSave(): void;
  /**
   * Save all sections now (after the load that runs, when it has yet to read a section the
   * user changed); resolves when that save has ended (failures also show in the header) with
   * its outcome, which holds the fields as they stood when it began.
   */
  saveAll(): Promise<SaveOutcome>;
  /**
   * Save now a change still waiting for its save (and wait for a running save, and for a
   * running load that has yet to read a section the user changed); else nothing.
   * Resolves with the outcome of the last save, so a section whose save failed (and whose
   * edit is still on its page) learns that the backend does not hold what it shows.
   */
  flush(): Promise<SaveOutcome>;
  /** Read every section again, after a change made on the backend's side. */
  load(): Promise<void>;
  /**
   * The saves, as changes that every saved section's read follows (`new FreshReads(hooks.saves)`):
   * a reply that left before the user's change is read again once the change is saved.
   */
  readonly saves: Changes;
}

export interface SettingsSection {
  /**
   * Read the section from the backend into its fields (a saved section reads through
   * `saves`, handing its reads `options`). A field holding an edit that no save has stored
   * yet (its save failed, or never ran) keeps it: the next save sends it. Rejects when the
   * read failed; the fields then stay as they were and the store never saves the section
   * until a read of it succeeds. A save that has a change of a section never read reads it
   * first, `within` the saves.
   */
  load(options?: ReadOptions): Promise<void>;
  /**
   * The user may have changed the section's fields: a save was asked for. Until the section
   * has been read, a field changed since the page was built is the user's, and the read
   * leaves it as it is (also one changed back since). True while such a change waits for
   * that read; the save that follows the read sends it. Absent: nothing to edit before a read.
   */
  edited?(): boolean;
  /**
   * Whether edits of the user's wait for a save that stores them: none once a save stored them,
   * or a read found the backend holding them (a failed save it had taken all the same).
   */
  holdsEdits?(): boolean;
  /** Write the section back; rejects when the write failed. Absent: not saved by `saveAll`. */
  save?(): Promise<void>;
  /** Stop the section's own timers (the settings screen closed). */
  dispose?(): void;
}
