import { apiRequest, toError } from "../lib/api";
import { FreshReads } from "../lib/fresh-reads";
import type { SettingsHooks, SettingsSection } from "../settings/section";

// Whether executing a to-do really calls its tool (/config/execution). Saved at
// once when switched, never by the settings' debounced save.

interface ExecutionRecord {
  dry_run?: boolean;
}

export class ExecutionSection implements SettingsSection {
  liveExecution = $state(false);
  executionError = $state("");
  /** False until the setting was read or written: the switch's position is then a guess. */
  executionKnown = $state(false);
  #changes = 0;
  /** The switch moves before its write ends: a read that may have missed the write is read again. */
  readonly #reads = new FreshReads();

  constructor(_hooks: SettingsHooks) {}

  async load(): Promise<void> {
    await this.#reads.read(
      () => apiRequest<ExecutionRecord | null>("/config/execution"),
      (reply) => {
        this.liveExecution = reply?.dry_run !== true;
        this.executionKnown = true;
      },
    );
  }

  /** The switch moves at once and moves back when the backend refuses (unless a newer change followed). */
  async setLiveExecution(on: boolean): Promise<void> {
    const change = ++this.#changes;
    const before = this.liveExecution;
    this.liveExecution = on;
    this.executionError = "";
    try {
      await this.#reads.change(() => apiRequest("/config/execution", { method: "PUT", body: { dry_run: !on } }));
      if (change === this.#changes) this.executionKnown = true;
    } catch (failure) {
      if (change !== this.#changes) return;
      this.liveExecution = before;
      this.executionError = toError(failure).message;
    }
  }
}
