import { apiRequest, toError } from "../lib/api";
import { FreshReads } from "../lib/fresh-reads";
import { ImmediateWrites } from "../lib/immediate-writes";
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
  /** The switch moves before its write ends: a read that may have missed the write is read again. */
  readonly #reads = new FreshReads();
  /**
   * Quick clicks leave one write at a time; once all have answered the switch shows what the
   * backend holds, read again after a failed write (which the backend may have taken).
   */
  readonly #writes = new ImmediateWrites<boolean>({
    initial: false,
    send: (live) => apiRequest("/config/execution", { method: "PUT", body: { dry_run: !live } }),
    show: (live) => (this.liveExecution = live),
    reads: this.#reads,
    reread: () => this.load(),
  });

  constructor(_hooks: SettingsHooks) {}

  async load(): Promise<void> {
    await this.#reads.read(
      () => apiRequest<ExecutionRecord | null>("/config/execution"),
      (reply) => {
        const live = reply?.dry_run !== true;
        this.#writes.read(live);
        this.liveExecution = live;
        this.executionKnown = true;
      },
    );
  }

  /**
   * The switch moves at once. A failed write shows its error, which stays until the next
   * change, and the switch then shows what the backend holds (or a newer click still to be
   * written): the setting is read again, as the backend may have taken the write.
   */
  async setLiveExecution(on: boolean): Promise<void> {
    this.executionError = "";
    try {
      await this.#writes.write(on);
      this.executionKnown = true;
    } catch (failure) {
      this.executionError = toError(failure).message;
    }
  }
}
