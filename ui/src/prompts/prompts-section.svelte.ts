import { apiRequest } from "../lib/api";
import { ConfirmedFields } from "../lib/confirmed";
import { FreshReads, type ReadOptions } from "../lib/fresh-reads";
import type { SettingsHooks, SettingsSection } from "../settings/section";

// The AI Prompts page's part of the settings (/config/prompts): the backend's prompt
// list with the text the user edits for each; what differs from the default is sent
// back as that prompt's override.

export interface PromptPlaceholder {
  token: string;
  hint: string | null;
}

export interface PromptSpec {
  id: string;
  group: string;
  label: string | null;
  description: string;
  default: string;
  override: string | null;
  placeholders: PromptPlaceholder[];
  locked_prefix: string | null;
  locked_suffix: string | null;
}

/** A spec with the text being edited. */
export type EditedPrompt = PromptSpec & { text: string };

export interface PromptGroup {
  group: string;
  specs: EditedPrompt[];
}

export const CAPTURE_PROMPT_ID = "trigger_capture";

/** The override a spec's text stands for: empty when it is the default, give or take blanks around it. */
export function promptOverrideOf(spec: Pick<EditedPrompt, "text" | "default">): string {
  const text = spec.text.trim();
  return text === (spec.default ?? "").trim() ? "" : text;
}

/** Runs of consecutive specs of one group, in list order. */
export function groupPrompts(specs: readonly EditedPrompt[]): PromptGroup[] {
  const groups: PromptGroup[] = [];
  for (const spec of specs) {
    const last = groups.at(-1);
    if (last && last.group === spec.group) last.specs.push(spec);
    else groups.push({ group: spec.group, specs: [spec] });
  }
  return groups;
}

/** Rows of a prompt's text area: one per 90 characters of its text (or its default while empty), 3 to 12. */
export function promptRows(spec: Pick<EditedPrompt, "text" | "default">): number {
  const length = (spec.text === "" ? (spec.default ?? "") : spec.text).length;
  return Math.min(12, Math.max(3, Math.ceil(length / 90)));
}

/** Each prompt's text as edited, by its id. */
type PromptTexts = Record<string, string | undefined>;

function textsOf(specs: readonly EditedPrompt[]): PromptTexts {
  return Object.fromEntries(specs.map((spec) => [spec.id, spec.text]));
}

export class PromptsSection implements SettingsSection {
  promptSpecs = $state<EditedPrompt[]>([]);
  readonly #reads: FreshReads;
  /**
   * What the user changed of each prompt's text, kept through a read until the backend holds it;
   * the other prompts show what it holds. There is nothing to edit before the first read gives the list.
   */
  readonly #stored = new ConfirmedFields<PromptTexts>({});

  constructor(hooks: SettingsHooks) {
    this.#reads = new FreshReads(hooks.saves);
  }

  get promptGroups(): PromptGroup[] {
    return groupPrompts(this.promptSpecs);
  }

  /** The instruction a new voice-trigger rule falls back to: the capture prompt as edited, or its default. */
  captureDefault(): string {
    const spec = this.promptSpecs.find((entry) => entry.id === CAPTURE_PROMPT_ID);
    if (!spec) return "";
    return spec.text.trim() || spec.default;
  }

  async load(options?: ReadOptions): Promise<void> {
    await this.#reads.read(
      () => apiRequest<{ prompts?: PromptSpec[] } | null>("/config/prompts"),
      (reply) => {
        const specs = Array.isArray(reply?.prompts) ? reply.prompts : [];
        const read = specs.map((spec) => ({ ...spec, text: spec.override ? spec.override : spec.default }));
        const texts = this.#stored.read(textsOf(this.promptSpecs), textsOf(read));
        this.promptSpecs = read.map((spec) => ({ ...spec, text: texts[spec.id] ?? spec.text }));
      },
      options,
    );
  }

  /** Takes note of the prompts the user changed, so that a save on its way settles none changed since. */
  edited(): boolean {
    return this.#stored.edited(textsOf(this.promptSpecs));
  }

  /** Whether the user's edits wait for a save that stores them. */
  holdsEdits(): boolean {
    return this.#stored.holdsEdits(textsOf(this.promptSpecs));
  }

  async save(): Promise<void> {
    // An empty list means it never loaded: sending it would wipe the user's overrides.
    if (this.promptSpecs.length === 0) return;
    const saved = this.#stored.sending(textsOf(this.promptSpecs));
    const prompts: Record<string, string> = {};
    for (const spec of this.promptSpecs) prompts[spec.id] = promptOverrideOf(spec);
    await apiRequest("/config/prompts", { method: "PUT", body: { prompts } });
    saved();
  }
}
