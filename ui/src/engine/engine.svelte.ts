import { apiRequest, httpStatusOf, queryString, toError } from "../lib/api";
import { insideShell, invoke, listen } from "../lib/bridge";
import { FreshReads } from "../lib/fresh-reads";
import { SerialWrites } from "../lib/serial-writes";
import { pollStatus, type Poll, type PollEnd } from "./poll";

// The page's view of the built-in local engine: the backend installs it,
// downloads and deletes its models and reports its state; the shell starts,
// restarts and watches its process.

export interface EngineStatus {
  running: boolean;
  installed: boolean;
  models: string[];
  active_model: string;
}

export interface SearchResult {
  id: string;
  pull: string;
  downloads?: number;
}

export interface Recommendation {
  recommended: string;
  ram_bytes?: number;
}

interface InstallStatus {
  percent?: number | null;
  done?: boolean;
  installed?: boolean;
  error?: string;
}

interface PullStatus {
  percent?: number | null;
  status?: string;
  done?: boolean;
  cancelled?: boolean;
  error?: string;
}

export const INSTALL_POLL_MS = 700;
export const PULL_POLL_MS = 600;
export const START_ATTEMPTS = 60;
export const START_WAIT_MS = 500;
/** Reads of an install or download status that may fail in a row before the page gives up. */
export const MAX_FAILED_READS = 10;
/** How long an install or download may report no change before the page gives up. */
export const STALL_MS = 10 * 60 * 1000;
export const RESTART_WINDOW_MS = 60 * 60 * 1000;
export const RESTARTS_PER_WINDOW = 3;

export const START_TIMEOUT_TEXT = "the local engine didn't start in time";
export const NOT_RUNNING_TEXT = "the local engine isn't running";
const GAVE_UP_TEXT: Record<"unreachable" | "stalled", string> = {
  unreachable: "lost contact with the backend",
  stalled: "it stopped making progress",
};

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** "503" at the start of an error's text, as a whole number. */
const UNAVAILABLE = /^503\b/;

/** The backend's explanation in a 503 error text: its `detail`, or the rest as it is. */
export function unavailableExplanation(text: string): string {
  const rest = text.replace(/^503\s*/, "");
  try {
    const parsed: unknown = JSON.parse(rest);
    if (parsed && typeof parsed === "object" && typeof (parsed as { detail?: unknown }).detail === "string") {
      return (parsed as { detail: string }).detail;
    }
  } catch {
    // not JSON: the words themselves
  }
  return rest;
}

interface PullFollow {
  poll: Poll<PullStatus>;
  /** Everyone waiting for the followed download, settled together. */
  waiters: ((ok: boolean) => void)[];
}

class EngineStoreImpl {
  status = $state<EngineStatus | null>(null);
  installing = $state(false);
  installPercent = $state<number | null>(null);
  installError = $state("");
  starting = $state(false);
  startError = $state("");
  pulling = $state(false);
  pullModel = $state("");
  pullPercent = $state<number | null>(null);
  pullStatusText = $state("");
  pullError = $state("");
  pullCancelled = $state(false);
  searchResults = $state<SearchResult[]>([]);
  searching = $state(false);
  searchError = $state("");
  died = $state(false);
  restarting = $state(false);
  modelUnavailable = $state(false);
  modelUnavailableMsg = $state("");

  readonly running: boolean = $derived(this.status?.running === true);
  readonly installed: boolean = $derived(this.status?.installed === true);

  #pull: PullFollow | undefined;
  #installing: Promise<boolean> | undefined;
  #startingRun: Promise<boolean> | undefined;
  #searchRequest = 0;
  readonly #statusReads = new FreshReads();
  /**
   * Models chosen leave one at a time, so that the backend keeps the last one chosen; after a
   * failed one (which the backend may have applied) the status is read again.
   */
  readonly #modelChoices = new SerialWrites(() => void this.refreshStatus());
  #restartCount = 0;
  #windowStart = 0;
  #watching = false;

  /** Read the engine's status; a reply never replaces one read after it (a model chosen meanwhile, say). */
  async refreshStatus(): Promise<void> {
    try {
      await this.#statusReads.read(
        () => apiRequest<EngineStatus>("/engine/status", { silent: true }),
        (status) => {
          this.status = status;
        },
      );
    } catch {
      this.status = null;
    }
  }

  /** Install the engine unless it is; true once it is installed. */
  ensureInstalled(): Promise<boolean> {
    this.#installing ??= this.#install().finally(() => {
      this.#installing = undefined;
    });
    return this.#installing;
  }

  async #install(): Promise<boolean> {
    await this.refreshStatus();
    if (this.installed) return true;
    this.installing = true;
    this.installPercent = null;
    this.installError = "";
    try {
      await apiRequest("/engine/install", { method: "POST" });
    } catch (error) {
      this.installing = false;
      this.installError = toError(error).message;
      return false;
    }
    let installed = false;
    const poll = pollStatus<InstallStatus>({
      intervalMs: INSTALL_POLL_MS,
      maxFailedReads: MAX_FAILED_READS,
      stallMs: STALL_MS,
      read: () => apiRequest<InstallStatus>("/engine/install/status", { silent: true }),
      onStatus: (reply) => {
        this.installPercent = reply.percent ?? null;
        if (reply.error) this.installError = reply.error;
        if (reply.done || reply.installed) {
          installed = reply.installed === true && !reply.error;
          return true;
        }
        return false;
      },
    });
    const end = await poll.done;
    this.installing = false;
    if (!end.ended) this.installError = `Couldn't finish the install: ${GAVE_UP_TEXT[end.reason]}`;
    void this.refreshStatus();
    return end.ended && installed;
  }

  /** Start the engine unless it runs; true once it runs. */
  ensureStarted(): Promise<boolean> {
    this.#startingRun ??= this.#start().finally(() => {
      this.#startingRun = undefined;
    });
    return this.#startingRun;
  }

  async #start(): Promise<boolean> {
    await this.refreshStatus();
    if (this.running) return true;
    this.starting = true;
    this.startError = "";
    try {
      if (insideShell) {
        try {
          await invoke("start_engine");
        } catch (error) {
          this.startError = toError(error).message;
        }
      }
      for (let attempt = 0; attempt < START_ATTEMPTS; attempt += 1) {
        await this.refreshStatus();
        if (this.running) return true;
        await sleep(START_WAIT_MS);
      }
      if (!this.startError) this.startError = START_TIMEOUT_TEXT;
      return false;
    } finally {
      this.starting = false;
    }
  }

  /** Start the engine at page start when the settings use it. */
  async autoStartIfConfigured(): Promise<void> {
    let config: { provider?: string; managed_local?: boolean } | null = null;
    try {
      config = await apiRequest("/config/llm", { silent: true });
    } catch {
      config = null;
    }
    if (config?.provider === "ollama" && config.managed_local === true) {
      await this.ensureStarted();
      return;
    }
    await this.refreshStatus();
  }

  async recommend(): Promise<Recommendation | null> {
    try {
      return await apiRequest<Recommendation>("/engine/recommend");
    } catch {
      return null;
    }
  }

  /**
   * Download a model and follow it; true when it finished without error or
   * cancellation. A download already running (409) is followed instead. A later
   * download takes over the one poll; whoever waited for the earlier one gets
   * the outcome of the download followed from then on.
   */
  async startPull(tag: string): Promise<boolean> {
    this.pulling = true;
    this.pullModel = tag;
    this.pullPercent = null;
    this.pullStatusText = "starting…";
    this.pullError = "";
    this.pullCancelled = false;
    try {
      await apiRequest("/engine/pull", { method: "POST", body: { model: tag } });
    } catch (error) {
      if (httpStatusOf(error) !== 409) {
        this.pulling = false;
        this.pullError = toError(error).message;
        return false;
      }
    }
    const earlier = this.#pull;
    earlier?.poll.stop();
    const result = new Promise<boolean>((resolve) => {
      const follow: PullFollow = { poll: this.#followPull(), waiters: [...(earlier?.waiters ?? []), resolve] };
      this.#pull = follow;
      void follow.poll.done.then((end) => this.#pullEnded(follow, end));
    });
    return result;
  }

  #followPull(): Poll<PullStatus> {
    return pollStatus<PullStatus>({
      intervalMs: PULL_POLL_MS,
      maxFailedReads: MAX_FAILED_READS,
      stallMs: STALL_MS,
      read: () => apiRequest<PullStatus>("/engine/pull/status", { silent: true }),
      onStatus: (reply) => {
        this.pullPercent = reply.percent ?? null;
        this.pullStatusText = reply.status ?? "";
        if (reply.error) this.pullError = reply.error;
        return reply.done === true;
      },
    });
  }

  #pullEnded(follow: PullFollow, end: PollEnd<PullStatus>): void {
    if (this.#pull === follow) this.#pull = undefined;
    this.pulling = false;
    let ok = false;
    if (end.ended) {
      this.pullCancelled = end.status.cancelled === true;
      ok = !end.status.error && !end.status.cancelled;
    } else {
      this.pullError = `Couldn't finish the download: ${GAVE_UP_TEXT[end.reason]}`;
    }
    void this.refreshStatus();
    for (const settle of follow.waiters) settle(ok);
  }

  /** Start the engine if needed, then download; false when it would not start. */
  async ensureAndPull(tag: string): Promise<boolean> {
    if (await this.ensureStarted()) return this.startPull(tag);
    this.pullError = this.startError || NOT_RUNNING_TEXT;
    return false;
  }

  /** Ask the backend to stop the download; the poll sees the end. */
  async cancelPull(): Promise<void> {
    try {
      await apiRequest("/engine/pull/cancel", { method: "POST" });
    } catch {
      // the download goes on; the poll keeps showing it
    }
  }

  async selectModel(tag: string): Promise<void> {
    const choose = () => apiRequest("/engine/select-model", { method: "POST", body: { model: tag } });
    await this.#statusReads.change(() => this.#modelChoices.run(choose));
    await this.refreshStatus();
  }

  /** Delete an installed model; the status is read again, also after a failure (the delete may have been done). */
  async deleteModel(tag: string): Promise<void> {
    try {
      await apiRequest("/engine/delete-model", { method: "POST", body: { model: tag } });
    } finally {
      await this.refreshStatus();
    }
  }

  async search(text: string): Promise<void> {
    const query = text.trim();
    const request = ++this.#searchRequest;
    if (query === "") {
      this.searchResults = [];
      this.searchError = "";
      this.searching = false;
      return;
    }
    this.searching = true;
    this.searchError = "";
    try {
      const reply = await apiRequest<{ ok?: boolean; results?: SearchResult[]; error?: string }>(
        `/engine/search${queryString({ q: query })}`,
      );
      if (request !== this.#searchRequest) return;
      if (reply?.ok) {
        this.searchResults = reply.results ?? [];
      } else {
        this.searchResults = [];
        this.searchError = reply?.error || "search failed";
      }
    } catch (error) {
      if (request !== this.#searchRequest) return;
      this.searchResults = [];
      this.searchError = toError(error).message;
    } finally {
      if (request === this.#searchRequest) this.searching = false;
    }
  }

  /** Follow "engine-died" and restart the engine, at most three times an hour. */
  async initCrashWatch(): Promise<void> {
    if (!insideShell || this.#watching) return;
    this.#watching = true;
    try {
      await listen("engine-died", () => this.#engineDied());
    } catch {
      this.#watching = false;
    }
  }

  #engineDied(): void {
    this.died = true;
    const now = Date.now();
    if (now - this.#windowStart > RESTART_WINDOW_MS) {
      this.#windowStart = now;
      this.#restartCount = 0;
    }
    if (this.#restartCount < RESTARTS_PER_WINDOW) {
      this.#restartCount += 1;
      void this.restart();
    }
  }

  async restart(): Promise<void> {
    this.restarting = true;
    try {
      if (insideShell) await invoke("restart_engine");
      this.died = false;
    } catch {
      // the banner stays up
    } finally {
      this.restarting = false;
    }
    void this.refreshStatus();
  }

  dismissDied(): void {
    this.died = false;
  }

  dismissModelUnavailable(): void {
    this.modelUnavailable = false;
  }

  /** True (and the banner up) when a language-model call failed because the model can't run. */
  noteLlmError(error: unknown): boolean {
    const text = error instanceof Error ? error.message : String(error);
    if (!UNAVAILABLE.test(text)) return false;
    this.modelUnavailable = true;
    this.modelUnavailableMsg = unavailableExplanation(text);
    return true;
  }
}

export const EngineStore = new EngineStoreImpl();
