import { apiRequest } from "../lib/api";
import { ConfirmedFields, fieldsOf } from "../lib/confirmed";
import { FreshReads, type ReadOptions } from "../lib/fresh-reads";
import type { SettingsHooks, SettingsSection } from "../settings/section";

// The Voice Triggers page's part of the settings (/config/triggers): whether spoken
// phrases capture items, the rules that say which phrases capture what and where it
// goes, the names the user is called on calls, and the question alert.

/** "notes" or "tasks"; another value the backend holds is kept as it is. */
export type Destination = string;

interface TriggerRuleRecord {
  label?: string | null;
  category?: string | null;
  destination?: string | null;
  enabled?: boolean | null;
  phrases?: string[] | null;
  prompt?: string | null;
  prompt_default?: string | null;
}

interface TriggersRecord {
  enabled?: unknown;
  user_names?: string[] | null;
  question_alerts_enabled?: unknown;
  rules?: TriggerRuleRecord[] | null;
}

/** One rule as the page edits it: lists as comma-separated texts. */
export interface TriggerRuleEntry {
  label: string;
  category: string | null;
  destination: Destination;
  enabled: boolean;
  phrases: string;
  prompt: string;
  promptDefault: string;
}

/** The pieces of a comma-separated text: trimmed, empty ones dropped. */
export function splitList(text: string): string[] {
  return text
    .split(",")
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
}

export function entryOf(rule: TriggerRuleRecord): TriggerRuleEntry {
  return {
    label: rule.label ?? "",
    category: rule.category ? rule.category : null,
    // A destination this page does not offer (a newer backend's) is written back unchanged.
    destination: rule.destination ? rule.destination : "notes",
    enabled: rule.enabled !== false,
    phrases: Array.isArray(rule.phrases) ? rule.phrases.join(", ") : "",
    prompt: rule.prompt ?? "",
    promptDefault: rule.prompt_default ?? "",
  };
}

/**
 * A row as the backend stores it, or null for a row that holds nothing (no label, no
 * phrase, no instruction). A row with only an instruction is kept: dropping it would
 * lose what the user wrote.
 */
export function ruleOf(entry: TriggerRuleEntry) {
  const label = entry.label.trim();
  const phrases = splitList(entry.phrases);
  const prompt = entry.prompt.trim();
  if (label === "" && phrases.length === 0 && prompt === "") return null;
  return {
    label,
    category: entry.category ? entry.category : null,
    destination: entry.destination,
    enabled: entry.enabled,
    phrases,
    prompt: prompt === "" ? null : prompt,
  };
}

const TRIGGERS_FIELDS = ["triggersEnabled", "userNamesInput", "questionAlertsEnabled", "rules"] as const;
type TriggersFields = Pick<TriggersSection, (typeof TRIGGERS_FIELDS)[number]>;

export class TriggersSection implements SettingsSection {
  triggersEnabled = $state(false);
  userNamesInput = $state("");
  questionAlertsEnabled = $state(true);
  rules = $state<TriggerRuleEntry[]>([]);
  lastAddedIndex = $state(-1);

  readonly #hooks: SettingsHooks;
  readonly #reads: FreshReads;
  readonly #captureDefault: () => string;
  /** What the backend holds: an edit it does not hold yet stays on the page through a read. */
  readonly #stored: ConfirmedFields<TriggersFields>;

  /** `captureDefault` gives the instruction a new rule falls back to. */
  constructor(hooks: SettingsHooks, captureDefault: () => string = () => "") {
    this.#hooks = hooks;
    this.#reads = new FreshReads(hooks.saves);
    this.#captureDefault = captureDefault;
    this.#stored = new ConfirmedFields(this.#fields());
  }

  async load(options?: ReadOptions): Promise<void> {
    await this.#reads.read(
      () => apiRequest<TriggersRecord | null>("/config/triggers"),
      (record) => {
        const reply = record ?? {};
        const read: TriggersFields = {
          triggersEnabled: Boolean(reply.enabled),
          userNamesInput: (Array.isArray(reply.user_names) ? reply.user_names : []).join(", "),
          questionAlertsEnabled: reply.question_alerts_enabled !== false,
          rules: (Array.isArray(reply.rules) ? reply.rules : []).map(entryOf),
        };
        // Before the first read every rule shown is one the user added: those keep their places
        // on the page, and the backend's follow them. Rules added and removed again leave the
        // backend's as they are.
        const now = this.#fields();
        if (!this.#stored.confirmedOnce) now.rules = [...this.rules, ...read.rules];
        const shown = this.#stored.read(now, read);
        // The row just added is focused only while it is still the one shown.
        if (shown.rules !== this.rules) this.lastAddedIndex = -1;
        Object.assign(this, shown);
      },
      options,
    );
  }

  body() {
    return {
      enabled: this.triggersEnabled,
      user_names: splitList(this.userNamesInput),
      question_alerts_enabled: this.questionAlertsEnabled,
      rules: this.rules.map(ruleOf).filter((rule) => rule !== null),
    };
  }

  async save(): Promise<void> {
    const saved = this.#stored.sending(this.#fields());
    await apiRequest("/config/triggers", { method: "PUT", body: this.body() });
    saved();
  }

  edited(): boolean {
    return this.#stored.edited(this.#fields());
  }

  /** Whether the user's edits wait for a save that stores them. */
  holdsEdits(): boolean {
    return this.#stored.holdsEdits(this.#fields());
  }

  #fields(): TriggersFields {
    return fieldsOf(this, TRIGGERS_FIELDS);
  }

  /** A new, empty row at the end; saved once it holds something. */
  addRule(): void {
    this.rules.push({
      label: "",
      category: null,
      destination: "notes",
      enabled: true,
      phrases: "",
      prompt: "",
      promptDefault: this.#captureDefault(),
    });
    this.lastAddedIndex = this.rules.length - 1;
  }

  /**
   * Remove `rule`, wherever it is now: a read since the user asked may have moved the rules, or
   * given them anew (the rule is then the one equal to it; none when it changed there).
   */
  removeRule(rule: TriggerRuleEntry): void {
    const json = JSON.stringify(rule);
    const index = this.rules.includes(rule) ? this.rules.indexOf(rule) : this.rules.findIndex((entry) => JSON.stringify(entry) === json);
    if (index < 0) return;
    this.rules.splice(index, 1);
    if (this.lastAddedIndex >= this.rules.length) this.lastAddedIndex = -1;
    this.#hooks.scheduleSave();
  }
}
