import { apiRequest } from "../lib/api";
import { ConfirmedFields, fieldsOf } from "../lib/confirmed";
import { FreshReads, type ReadOptions } from "../lib/fresh-reads";
import type { SettingsHooks, SettingsSection } from "../settings/section";
import { TaskStore } from "./tasks.svelte";

// The Tasks page's tag list and capture policy (/config/tags).

export type CaptureMode = "strict" | "eager";

export const CAPTURE_MODES: readonly { value: CaptureMode; label: string; meaning: string }[] = [
  { value: "strict", label: "When in doubt, leave it out", meaning: "keeps the board clean but can miss soft commitments" },
  { value: "eager", label: "When in doubt, capture it", meaning: "errs toward more items, which you review and delete" },
];

interface TagsRecord {
  tags?: string[];
  capture_mode?: string;
}

/** The tags of a comma-separated text: trimmed, empty pieces dropped, order and repeats kept. */
export function parseTags(text: string): string[] {
  return text
    .split(",")
    .map((tag) => tag.trim())
    .filter((tag) => tag !== "");
}

const TAGS_FIELDS = ["tagsInput", "captureMode"] as const;
type TagsFields = Pick<TagsSection, (typeof TAGS_FIELDS)[number]>;

export class TagsSection implements SettingsSection {
  tagsInput = $state("");
  captureMode = $state<CaptureMode>("strict");
  readonly #reads: FreshReads;
  /** What the backend holds: an edit it does not hold yet stays on the page through a read. */
  readonly #stored: ConfirmedFields<TagsFields>;

  constructor(hooks: SettingsHooks) {
    this.#reads = new FreshReads(hooks.saves);
    this.#stored = new ConfirmedFields(this.#fields());
  }

  async load(options?: ReadOptions): Promise<void> {
    await this.#reads.read(
      () => apiRequest<TagsRecord | null>("/config/tags"),
      (reply) => {
        const tags = Array.isArray(reply?.tags) ? reply.tags : [];
        TaskStore.taskTags = tags;
        const read: TagsFields = { tagsInput: tags.join(", "), captureMode: reply?.capture_mode === "eager" ? "eager" : "strict" };
        Object.assign(this, this.#stored.read(this.#fields(), read));
      },
      options,
    );
  }

  async save(): Promise<void> {
    const saved = this.#stored.sending(this.#fields());
    const tags = parseTags(this.tagsInput);
    await apiRequest("/config/tags", { method: "PUT", body: { tags, capture_mode: this.captureMode } });
    TaskStore.taskTags = tags;
    saved();
  }

  edited(): boolean {
    return this.#stored.edited(this.#fields());
  }

  /** Whether the user's edits wait for a save that stores them. */
  holdsEdits(): boolean {
    return this.#stored.holdsEdits(this.#fields());
  }

  #fields(): TagsFields {
    return fieldsOf(this, TAGS_FIELDS);
  }
}
