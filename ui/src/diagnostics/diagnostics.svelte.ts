import { apiRequest, openExternal, queryString, toError } from "../lib/api";
import { insideShell, invoke, listen } from "../lib/bridge";
import { fieldsOf } from "../lib/confirmed";
import { FreshReads } from "../lib/fresh-reads";
import { ImmediateWrites } from "../lib/immediate-writes";
import { SettingsStore } from "../settings/settings.svelte";
import { PanelStore } from "../stores/panel.svelte";
import type { LogFeedEntry } from "./feed-format";
import { crashMailBody, feedbackMailBody, supportMailto } from "./support-mail";

// Everything diagnostic for the whole page: the diagnostics settings the backend keeps,
// the live log feed, the log bundle export, and the crash and feedback dialogs.

export type LevelFilter = "" | "debug" | "info" | "warn" | "error";
export type SourceFilter = "" | "python" | "rust" | "engine" | "frontend";
export type FeedbackKind = "bug" | "feedback";
export type DiagnosticsToggle = "usageStatsEnabled" | "crashPromptEnabled" | "verbose";

/** The shell's crash state of this start. */
export interface CrashState {
  crashed: boolean;
  reports: number;
  last_kind: string | null;
}

/** The four settings the page edits, written as a whole. */
const EDITABLE_SETTINGS = ["usageStatsEnabled", "crashPromptEnabled", "verbose", "retentionDays"] as const;
type EditableSetting = (typeof EDITABLE_SETTINGS)[number];
type EditableSettings = Pick<DiagnosticsStoreImpl, EditableSetting>;

interface DiagnosticsConfig {
  usage_stats_enabled?: unknown;
  crash_prompt_enabled?: unknown;
  verbose?: unknown;
  retention_days?: number | null;
  consented_at?: string | null;
  logs_dir?: string | null;
}

export const TIME_LOCAL_KEY = "diagnostics.logTimeLocal.v1";
export const FEED_LIMIT = 300;
export const FEED_POLL_MS = 2500;
export const DEFAULT_RETENTION_DAYS = 14;
export const BUILDING_BUNDLE = "Building bundle…";
export const SETTINGS_UNREAD = "they could not be read from the backend, so the change is not saved";

function readTimeLocal(): boolean {
  try {
    return JSON.parse(localStorage.getItem(TIME_LOCAL_KEY) ?? "false") === true;
  } catch {
    return false;
  }
}

/** The days to keep logs: the typed number, or the default for 0, empty or bad input. */
export function retentionFromInput(value: string | number): number {
  const days = typeof value === "number" ? value : value.trim() === "" ? Number.NaN : Number(value);
  return Number.isFinite(days) && days !== 0 ? days : DEFAULT_RETENTION_DAYS;
}

/** The bundle path of an export reply; a reply that names no file is a failed export. */
function bundlePath(path: unknown, who: string): string {
  if (typeof path === "string" && path !== "") return path;
  throw new Error(`${who} did not say where the bundle is`);
}

class DiagnosticsStoreImpl {
  usageStatsEnabled = $state(false);
  crashPromptEnabled = $state(true);
  verbose = $state(false);
  retentionDays = $state(DEFAULT_RETENTION_DAYS);
  consentedAt = $state<string | null>(null);
  logsDir = $state("");
  loaded = $state(false);
  /** Message of the last failed save of the settings; kept until the user changes one again. */
  saveError = $state("");

  /** Replaced whole by every refresh, never changed in place. */
  entries = $state.raw<LogFeedEntry[]>([]);
  levelFilter = $state<LevelFilter>("");
  sourceFilter = $state<SourceFilter>("");
  search = $state("");
  feedError = $state("");
  #timeLocal = $state(readTimeLocal());

  exportStatus = $state("");
  lastBundlePath = $state("");
  #exports = $state(0);

  crashOpen = $state(false);
  crashKind = $state<string | null>(null);
  crashVerboseNextSession = $state(true);
  crashDontAskAgain = $state(false);

  feedbackOpen = $state(false);
  feedbackKind = $state<FeedbackKind>("bug");
  feedbackIncludeLogs = $state(true);
  feedbackStatus = $state("");
  #sendingFeedback = $state(false);

  /** The page's fields change before their save ends: a read that may have missed a save is read again. */
  readonly #settingsReads = new FreshReads();
  /**
   * Each change saves all four settings at once, one save on its way at a time: quick clicks
   * meanwhile are saved together once it has answered, and then the page shows what the backend
   * holds, read again after a failed save (which the backend may have taken).
   */
  readonly #settingsWrites = new ImmediateWrites<EditableSettings>({
    initial: this.#editable(),
    send: (settings) => this.#write(settings),
    show: (settings) => Object.assign(this, settings),
    reads: this.#settingsReads,
    reread: () => this.load(),
  });
  /** Settings the user changed before they were first read: that read leaves them as changed. */
  readonly #unreadEdits = new Set<EditableSetting>();
  #feedRequest = 0;
  #crashWatchStarted = false;

  /** Show feed times in local time instead of UTC; kept across starts. */
  get timeLocal(): boolean {
    return this.#timeLocal;
  }

  set timeLocal(local: boolean) {
    this.#timeLocal = local;
    try {
      localStorage.setItem(TIME_LOCAL_KEY, JSON.stringify(local));
    } catch {
      // the preference just isn't kept
    }
  }

  /** An export is being built. */
  get exporting(): boolean {
    return this.#exports > 0;
  }

  /** Feedback is being prepared (its bundle built, its mail opened). */
  get sendingFeedback(): boolean {
    return this.#sendingFeedback;
  }

  // --- settings -------------------------------------------------------------------

  /** Read the settings; a failure changes nothing. */
  async load(): Promise<void> {
    try {
      await this.#settingsReads.read(
        () => apiRequest<DiagnosticsConfig | null>("/config/diagnostics"),
        (reply) => {
          if (!reply) return;
          const settings: EditableSettings = {
            usageStatsEnabled: Boolean(reply.usage_stats_enabled),
            crashPromptEnabled: reply.crash_prompt_enabled !== false,
            verbose: Boolean(reply.verbose),
            retentionDays: reply.retention_days ?? DEFAULT_RETENTION_DAYS,
          };
          this.#settingsWrites.read(settings);
          const shown = this.#editable();
          Object.assign(this, settings, fieldsOf(shown, [...this.#unreadEdits]));
          this.#unreadEdits.clear();
          this.consentedAt = reply.consented_at || null;
          this.logsDir = reply.logs_dir || "";
          this.loaded = true;
        },
      );
    } catch {
      // a failed read changes nothing
    }
  }

  /**
   * Write the four editable settings as the page shows them. Refused until they have loaded
   * once: the defaults would otherwise overwrite the user's saved choices. When it fails
   * (and no newer change waits for its save) the page shows the settings the backend holds.
   */
  save(): Promise<void> {
    return this.#settingsWrites.write(this.#editable());
  }

  /**
   * The user changed `setting` (already shown): save it. The four settings are written as one
   * record, so before they have ever been read they are read first, the change kept on top;
   * when they cannot be read, nothing is written, and the page shows what it did before.
   */
  async #saveEdited(setting: EditableSetting): Promise<void> {
    if (!this.loaded) {
      this.#unreadEdits.add(setting);
      await this.load();
      if (!this.loaded) {
        this.#unreadEdits.clear();
        Object.assign(this, this.#settingsWrites.confirmed);
        throw new Error(SETTINGS_UNREAD);
      }
    }
    await this.save();
  }

  async #write(settings: EditableSettings): Promise<void> {
    if (!this.loaded) throw new Error(SETTINGS_UNREAD);
    const days = Number(settings.retentionDays);
    await apiRequest("/config/diagnostics", {
      method: "PUT",
      body: {
        usage_stats_enabled: settings.usageStatsEnabled,
        crash_prompt_enabled: settings.crashPromptEnabled,
        verbose: settings.verbose,
        retention_days: Number.isFinite(days) && days !== 0 ? days : DEFAULT_RETENTION_DAYS,
      },
    });
  }

  #editable(): EditableSettings {
    return fieldsOf(this, EDITABLE_SETTINGS);
  }

  /** A checkbox of the page: set and save. */
  changeSetting(name: DiagnosticsToggle, value: boolean): Promise<void> {
    this[name] = value;
    return this.#saveChange(name);
  }

  /** The retention field: the typed number (14 for 0, empty or bad input), then save. */
  changeRetention(value: string | number): Promise<void> {
    this.retentionDays = retentionFromInput(value);
    return this.#saveChange("retentionDays");
  }

  /** The user changed a setting: an earlier failure is no longer shown, a new one is. */
  async #saveChange(setting: EditableSetting): Promise<void> {
    this.saveError = "";
    try {
      await this.#saveEdited(setting);
    } catch (error) {
      this.saveError = toError(error).message;
    }
  }

  // --- log feed -------------------------------------------------------------------

  /** Fetch the feed with the current filters; replies of older requests are dropped. */
  async refreshFeed(): Promise<void> {
    const request = ++this.#feedRequest;
    const search = this.search.trim();
    const query = queryString({
      limit: String(FEED_LIMIT),
      level: this.levelFilter || undefined,
      source: this.sourceFilter || undefined,
      q: search || undefined,
    });
    try {
      const reply = await apiRequest<{ entries?: LogFeedEntry[] } | null>(`/diagnostics/logs${query}`);
      if (request !== this.#feedRequest) return;
      this.entries = reply?.entries ?? [];
      this.feedError = "";
    } catch (error) {
      if (request !== this.#feedRequest) return;
      this.feedError = toError(error).message;
    }
  }

  setLevelFilter(level: LevelFilter): void {
    this.levelFilter = level;
    void this.refreshFeed();
  }

  setSourceFilter(source: SourceFilter): void {
    this.sourceFilter = source;
    void this.refreshFeed();
  }

  setSearch(text: string): void {
    this.search = text;
    void this.refreshFeed();
  }

  /**
   * While the diagnostics page is shown: load the settings, then refresh the feed every
   * FEED_POLL_MS counted from the end of the previous refresh, so polls never overlap.
   * Returns the function that stops it.
   */
  watchFeed(): () => void {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      await this.refreshFeed();
      if (!stopped) timer = setTimeout(() => void poll(), FEED_POLL_MS);
    };
    void (async () => {
      await this.load();
      if (!stopped) await poll();
    })();
    return () => {
      stopped = true;
      if (timer !== undefined) clearTimeout(timer);
    };
  }

  // --- export ---------------------------------------------------------------------

  /** Build a log bundle (the backend's, else the shell's) and reveal it; its path, or null. */
  async exportBundle(): Promise<string | null> {
    this.#exports += 1;
    this.exportStatus = BUILDING_BUNDLE;
    try {
      let path: string;
      try {
        const reply = await apiRequest<{ path?: unknown } | null>("/diagnostics/export", { method: "POST" });
        path = bundlePath(reply?.path, "the backend");
      } catch {
        try {
          if (!insideShell) throw new Error("no backend");
          path = bundlePath(await invoke("export_diagnostics_bundle"), "the shell");
        } catch (error) {
          this.exportStatus = `Export failed: ${toError(error).message}`;
          return null;
        }
      }
      this.lastBundlePath = path;
      this.exportStatus = `Saved to ${path}`;
      void this.reveal(path);
      return path;
    } finally {
      this.#exports -= 1;
    }
  }

  /** Show a file or folder in the system's file manager; a failure is ignored. */
  async reveal(path: string): Promise<void> {
    if (!insideShell || !path) return;
    try {
      await invoke("reveal_path", { path });
    } catch {
      // nothing to show it with
    }
  }

  async openLogsFolder(): Promise<void> {
    if (this.logsDir) await this.reveal(this.logsDir);
  }

  // --- crash watch and dialog -----------------------------------------------------

  /** Once per page, inside the shell: offer the crash dialog after a crash. */
  async initCrashWatch(): Promise<void> {
    if (!insideShell || this.#crashWatchStarted) return;
    this.#crashWatchStarted = true;
    const loaded = this.load();
    // Listen before anything is awaited, so that no death during the load is missed;
    // the prompt setting is only known once the load has ended.
    listen("sidecar-died", () => {
      void loaded.then(() => {
        if (!this.crashPromptEnabled) return;
        this.crashKind = "sidecar_died";
        this.crashOpen = true;
      });
    }).catch(() => {});
    listen("backend-restored", () => {
      // Only closes: the reports stay unacknowledged and the options unapplied.
      this.crashOpen = false;
    }).catch(() => {});
    await loaded;
    try {
      const state = await invoke<CrashState>("crash_state");
      // A death reported meanwhile is newer than the start-up state and stays shown.
      if (state.crashed && this.crashPromptEnabled && !this.crashOpen) {
        this.crashKind = state.last_kind ?? null;
        this.crashOpen = true;
      }
    } catch {
      // no crash state, no dialog
    }
  }

  /** Close the crash dialog, apply its options and acknowledge the reports. */
  async closeCrashPrompt(): Promise<void> {
    this.crashOpen = false;
    if (this.crashVerboseNextSession) {
      apiRequest("/diagnostics/verbose-session", { method: "POST", body: { enabled: true } }).catch(() => {});
    }
    if (this.crashDontAskAgain) {
      // The watch's own read may have failed while the backend was down: the other settings
      // are read before they are written back. A failure shows on the Logs & Diagnostics page
      // (the prompt then comes again next time).
      this.crashPromptEnabled = false;
      await this.#saveChange("crashPromptEnabled");
    }
    if (insideShell) {
      try {
        await invoke("acknowledge_crash");
      } catch {
        // the reports are offered again next start
      }
    }
  }

  /** "Export & email…": the bundle, then a prefilled mail when it was built. */
  async crashExportAndShare(): Promise<void> {
    const path = await this.exportBundle();
    if (path) {
      try {
        await openExternal(supportMailto("Crash report", crashMailBody(this.crashKind, path)));
      } catch {
        // the bundle is revealed; the user can still mail it
      }
    }
    await this.closeCrashPrompt();
  }

  crashDismiss(): Promise<void> {
    return this.closeCrashPrompt();
  }

  /** "View logs": close the dialog and show the diagnostics page (never toggling it away). */
  crashViewLogs(): void {
    void this.crashDismiss();
    SettingsStore.category = "diagnostics";
    if (PanelStore.current !== "settings") PanelStore.open("settings");
  }

  // --- feedback -------------------------------------------------------------------

  openFeedback(kind: FeedbackKind = "bug"): void {
    this.feedbackKind = kind;
    this.feedbackIncludeLogs = kind === "bug";
    this.feedbackStatus = "";
    this.feedbackOpen = true;
  }

  setFeedbackKind(kind: FeedbackKind): void {
    this.feedbackKind = kind;
  }

  closeFeedback(): void {
    this.feedbackOpen = false;
  }

  /** Prepare the mail (with a fresh bundle for a bug report when asked) and close. */
  async sendFeedback(text: string): Promise<void> {
    if (this.#sendingFeedback) return;
    this.#sendingFeedback = true;
    try {
      const kind = this.feedbackKind;
      let path: string | null = null;
      if (kind === "bug" && this.feedbackIncludeLogs) {
        this.feedbackStatus = "Building log bundle…";
        path = await this.exportBundle();
      }
      try {
        await openExternal(supportMailto(kind === "bug" ? "Bug report" : "Feedback", feedbackMailBody(kind, text, path)));
      } catch (error) {
        // Keep the dialog, and with it the user's text, so nothing is lost.
        this.feedbackStatus = `Couldn't open email: ${toError(error).message}`;
        return;
      }
      this.feedbackStatus = "";
      this.feedbackOpen = false;
    } finally {
      this.#sendingFeedback = false;
    }
  }
}

export const DiagnosticsStore = new DiagnosticsStoreImpl();
