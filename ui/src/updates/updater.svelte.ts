import { insideShell, invoke } from "../lib/bridge";
import { toError } from "../lib/errors";
import { flushFrontendLog, log } from "../lib/log";
import { loadProcess, loadUpdater } from "../lib/plugins";
import type { Update } from "../lib/plugins/updater";
import { DownloadTally } from "./progress";

// The application's own updates: which version runs, whether a newer one is published,
// and its download, install and relaunch. The Updates settings page and the recovery
// screen both drive it.

export type UpdatePhase = "idle" | "checking" | "available" | "uptodate" | "downloading" | "ready" | "error";

export const OUTSIDE_SHELL_TEXT = "In-app updates are only available in the desktop app.";

class UpdaterStoreImpl {
  phase = $state<UpdatePhase>("idle");
  /** The installed version as the shell reports it; empty until known. */
  currentVersion = $state("");
  newVersion = $state("");
  /** The found update's release notes (Markdown); empty when none. */
  notes = $state("");
  error = $state("");
  /** Whole percent 0..100, or null while the download's size is unknown. */
  progress = $state<number | null>(null);
  readonly supported: boolean = insideShell;
  #update: Update | null = null;
  #checkId = 0;

  /** Learn the running version once. Outside the shell it stays unknown. */
  async init(): Promise<void> {
    if (this.currentVersion || !insideShell) return;
    try {
      const version = await invoke<string>("app.version");
      if (typeof version === "string") this.currentVersion = version;
    } catch {
      // the version line waits for a later init
    }
  }

  async check(): Promise<void> {
    if (!insideShell) {
      this.phase = "error";
      this.error = OUTSIDE_SHELL_TEXT;
      return;
    }
    const id = ++this.#checkId;
    this.phase = "checking";
    this.error = "";
    try {
      const updater = await loadUpdater();
      const update = await updater.check();
      if (id !== this.#checkId) return;
      if (update) {
        this.#update = update;
        this.newVersion = update.version;
        this.notes = update.body;
        this.phase = "available";
        log("update_available", { version: update.version });
      } else {
        this.phase = "uptodate";
        log("update_check_uptodate");
      }
    } catch (error) {
      if (id !== this.#checkId) return;
      const message = toError(error).message;
      this.phase = "error";
      this.error = `Couldn't check for updates: ${message}`;
      log("update_check_failed", { error: message }, "warn");
    }
  }

  /** Download and install the found update, then relaunch into it. */
  async downloadAndInstall(): Promise<void> {
    const update = this.#update;
    if (!update || this.phase === "downloading" || this.phase === "ready") return;
    // A check started now would only confuse what the page shows about this download.
    ++this.#checkId;
    this.phase = "downloading";
    this.progress = 0;
    this.error = "";
    const tally = new DownloadTally();
    try {
      await update.downloadAndInstall((event) => {
        this.progress = tally.apply(event);
      });
      this.phase = "ready";
      log("update_installed", { version: this.newVersion });
      // The entry must reach the log before the relaunch stops the backend.
      await flushFrontendLog();
      const process = await loadProcess();
      await process.relaunch();
    } catch (error) {
      const message = toError(error).message;
      this.phase = "error";
      this.error = `Update failed: ${message}`;
      log("update_install_failed", { error: message }, "warn");
    }
  }
}

export const UpdaterStore = new UpdaterStoreImpl();
