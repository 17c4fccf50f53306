import type { FieldOption, FieldOptionsReply } from "./args-review";

// The value-lookup panels of the tool-arguments form, one per field. For one
// field only the newest search's reply is shown; a reply for a closed panel is
// dropped.

export const LOOKUP_DEBOUNCE_MS = 350;

export interface FieldLookup {
  open: boolean;
  loading: boolean;
  options: FieldOption[];
  error: string;
  needsAuth: boolean;
  tool: string | null;
  tools: string[];
  manual: boolean;
}

/** Runs one search of a field: the chosen lookup tool (or none) and whether the pick is cleared. */
export type FieldSearcher = (key: string, tool: string | null, reset: boolean) => Promise<FieldOptionsReply>;

function closedPanel(): FieldLookup {
  return { open: false, loading: false, options: [], error: "", needsAuth: false, tool: null, tools: [], manual: false };
}

export class FieldLookups {
  panels = $state<Record<string, FieldLookup>>({});
  #searches = new Map<string, number>();
  #timers = new Map<string, ReturnType<typeof setTimeout>>();
  #searcher: FieldSearcher;

  constructor(searcher: FieldSearcher) {
    this.#searcher = searcher;
  }

  panel(key: string): FieldLookup {
    return this.panels[key] ?? closedPanel();
  }

  /** Forget every panel (a new opening of the dialog). Replies still on their way are dropped. */
  reset(): void {
    for (const timer of this.#timers.values()) clearTimeout(timer);
    this.#timers.clear();
    for (const key of this.#searches.keys()) this.#searches.set(key, (this.#searches.get(key) ?? 0) + 1);
    this.panels = {};
  }

  /** The search button: closes an open panel, else searches. */
  toggle(key: string): void {
    if (this.panel(key).open) this.close(key);
    else void this.search(key);
  }

  close(key: string): void {
    this.#cancelTimer(key);
    this.panels[key] = { ...this.panel(key), open: false, loading: false };
  }

  /** Typing into a field searches 350 ms after the last keystroke, only while its panel is open. */
  typed(key: string): void {
    if (!this.panel(key).open) return;
    this.#cancelTimer(key);
    this.#timers.set(
      key,
      setTimeout(() => {
        this.#timers.delete(key);
        void this.search(key);
      }, LOOKUP_DEBOUNCE_MS),
    );
  }

  /** Show a sign-in in progress in the field's panel. */
  signingIn(key: string): void {
    this.panels[key] = { ...this.panel(key), open: true, loading: true, error: "" };
  }

  /** Show a sign-in failure in the field's panel. */
  failed(key: string, text: string): void {
    this.panels[key] = { ...this.panel(key), loading: false, error: text };
  }

  async search(key: string, tool: string | null = null, reset = false): Promise<void> {
    this.#cancelTimer(key);
    const search = (this.#searches.get(key) ?? 0) + 1;
    this.#searches.set(key, search);
    this.panels[key] = { ...this.panel(key), open: true, loading: true, error: "", needsAuth: false };
    const reply = await this.#searcher(key, tool, reset);
    if (this.#searches.get(key) !== search || !this.panel(key).open) return;
    const ok = reply.ok === true;
    this.panels[key] = {
      open: true,
      loading: false,
      options: ok ? reply.options : [],
      error: ok ? "" : reply.error || "Search failed.",
      needsAuth: !ok && reply.needs_auth === true,
      tool: reply.tool ?? null,
      tools: Array.isArray(reply.lookup_tools) ? reply.lookup_tools : [],
      manual: reply.manual === true,
    };
  }

  #cancelTimer(key: string): void {
    const timer = this.#timers.get(key);
    if (timer !== undefined) clearTimeout(timer);
    this.#timers.delete(key);
  }
}
