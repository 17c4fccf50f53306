import { toError } from "../lib/api";
import { insideShell, invoke } from "../lib/bridge";
import { log } from "../lib/log";
import { ConfirmDialogStore } from "../stores/confirm.svelte";

// The recovery screen's state. It lives here rather than in the screen because Retry
// replaces the screen with "Starting up…" and, when the backend is still missing,
// brings a new one: its error, reset result and log choice must carry over.

export interface LogTail {
  name: string;
  path: string;
  tail: string;
  present: boolean;
}

export interface RecoveryInfo {
  log_dir: string;
  config_dir: string;
  backend_alive: boolean;
  launch: string | null;
  app_version: string;
  logs: LogTail[];
}

export interface ConfigResetResult {
  backup: string | null;
  removed: string[];
}

export type RecoveryBusy = "" | "retrying" | "restarting" | "resetting";

/** The frame's Retry: runs the whole start-up sequence again, completes when it ended. */
export type RetryAction = () => unknown;

export const TAIL_LINES = 30;

export const RESET_TITLE = "Reset settings to defaults?";
export const RESET_BODY =
  "Your settings file is backed up next to it, then the backend restarts with default settings. " +
  "Sessions, notes, tasks and recordings are not touched. You will need to enter your AI provider key again " +
  "and authorize your tool (MCP) servers again.";

const hasText = (log: LogTail) => log.present && log.tail.trim() !== "";

class RecoveryStoreImpl {
  info = $state<RecoveryInfo | null>(null);
  busy = $state<RecoveryBusy>("");
  error = $state("");
  resetResult = $state<ConfigResetResult | null>(null);
  selectedLog = $state(0);
  #refreshId = 0;

  get selected(): LogTail | undefined {
    return this.info?.logs[this.selectedLog];
  }

  selectLog(index: number): void {
    this.selectedLog = index;
  }

  /** Read the recovery information with the logs' tails. */
  async refresh(): Promise<void> {
    if (!insideShell) return;
    const id = ++this.#refreshId;
    try {
      const info = await invoke<RecoveryInfo>("recovery_info", { lines: TAIL_LINES });
      if (id !== this.#refreshId) return;
      this.info = info;
      const first = info.logs.findIndex(hasText);
      if (first >= 0) this.selectedLog = first;
    } catch (error) {
      if (id === this.#refreshId) this.error = toError(error).message;
    }
  }

  /** Run `action` as the one busy step; a failure is shown and the information re-read. */
  async #run(busy: Exclude<RecoveryBusy, "">, action: () => Promise<void>): Promise<void> {
    if (this.busy) return;
    this.busy = busy;
    this.error = "";
    try {
      await action();
    } catch (error) {
      this.error = toError(error).message;
      await this.refresh();
    } finally {
      this.busy = "";
    }
  }

  /** Retry: restart a backend that is no longer running, then start up again. */
  retry(onretry: RetryAction): Promise<void> {
    return this.#run("retrying", async () => {
      if (insideShell) {
        const quick = await invoke<RecoveryInfo>("recovery_info", { lines: 1 });
        if (!quick.backend_alive) {
          log("recovery_restart_backend", { auto: true }, "warn");
          await invoke("restart_backend");
        }
      }
      await onretry();
    });
  }

  restartBackend(onretry: RetryAction): Promise<void> {
    return this.#run("restarting", async () => {
      log("recovery_restart_backend", { auto: false }, "warn");
      await invoke("restart_backend");
      await onretry();
    });
  }

  /**
   * Show a file (when given) or else a folder in the file manager; a failure is
   * shown and the information re-read, as for every other action here.
   */
  async reveal(folder: string, file?: string): Promise<void> {
    if (!insideShell) return;
    try {
      await invoke("reveal_path", { path: file || folder });
    } catch (error) {
      this.error = toError(error).message;
      await this.refresh();
    }
  }

  /** "Open logs folder": the selected log when it exists, else the log folder. */
  revealLogs(): Promise<void> {
    const log = this.selected;
    return this.info ? this.reveal(this.info.log_dir, log?.present ? log.path : undefined) : Promise.resolve();
  }

  /** Ask, then move the settings aside, restart the backend and start up again. */
  askReset(onretry: RetryAction): void {
    ConfirmDialogStore.ask(RESET_TITLE, RESET_BODY, () => void this.#reset(onretry), "Reset and restart");
  }

  #reset(onretry: RetryAction): Promise<void> {
    return this.#run("resetting", async () => {
      this.resetResult = await invoke<ConfigResetResult>("reset_app_config");
      log("recovery_config_reset", {}, "warn");
      await invoke("restart_backend");
      await onretry();
    });
  }
}

export const RecoveryStore = new RecoveryStoreImpl();
