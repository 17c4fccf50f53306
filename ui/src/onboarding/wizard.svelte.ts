import { EngineStore, STALL_MS, type Recommendation, type SearchResult } from "../engine/engine.svelte";
import { pollStatus, type Poll } from "../engine/poll";
import { openProviderSettings } from "../engine/provider-settings";
import { apiRequest, queryString, toError } from "../lib/api";
import { SettingsStore } from "../settings/settings.svelte";
import { normalizeTag } from "./model-choices";
import { OnboardingStore } from "./onboarding.svelte";

// One run of the first-run wizard: install and start the built-in engine,
// download the chosen model, check that it answers, and optionally fetch the
// speech model. A new flow is made each time the wizard is shown.

export type WizardStep = "welcome" | "model" | "install" | "download" | "verify" | "done" | "error";

export const DEFAULT_MODEL = "llama3.2:3b";
export const SPEECH_MODEL = { model: "small.en", engine: "whisper" } as const;
/** The speech model's download size, for the progress shown while it loads. */
export const SPEECH_MODEL_MB = 466;
export const PRELOAD_POLL_MS = 700;

export const INSTALL_FAILED_TEXT = "couldn't set up the local AI engine";
export const START_FAILED_TEXT = "the local AI engine didn't start";
export const DOWNLOAD_FAILED_TEXT = "the download didn't finish — check your internet connection and try again";
export const NO_ANSWER_TEXT = "the model didn't respond to a test prompt";

interface TestReply {
  ok?: boolean;
  error?: string;
  ms?: number;
}

interface SpeechModelStatus {
  downloaded_mb?: number;
  status?: string;
  cached?: boolean;
  error?: string;
}

export class WizardFlow {
  step = $state<WizardStep>("welcome");
  recommendation = $state<Recommendation | null>(null);
  model = $state("");
  errorText = $state("");
  testMs = $state<number | null>(null);
  busy = $state(false);
  searchText = $state("");
  searchShown = $state(false);
  loadState = $state<"idle" | "loading">("idle");
  loadedMb = $state<number | null>(null);
  loadError = $state("");

  readonly loadPercent: number | null = $derived(
    this.loadedMb === null ? null : Math.min(99, Math.round((this.loadedMb / SPEECH_MODEL_MB) * 100)),
  );

  #preload: Poll<SpeechModelStatus> | undefined;
  /** Ends the wait for the speech model when the wizard closes (the poll itself then stays silent). */
  #endPreload: (() => void) | undefined;
  #finished = false;
  /** The wizard closed: a set-up still running stops before it starts anything more. */
  #closed = false;

  async begin(): Promise<void> {
    this.step = "model";
    this.recommendation = await EngineStore.recommend();
    if (this.model === "") this.model = this.recommendation?.recommended || DEFAULT_MODEL;
  }

  back(): void {
    this.step = "welcome";
  }

  tryAgain(): void {
    this.step = "model";
  }

  /** Leave the wizard for the AI Provider settings (the set-up counts as done). */
  async useCloudKey(): Promise<void> {
    this.dispose();
    await OnboardingStore.skip();
    openProviderSettings();
  }

  #fail(text: string): void {
    this.errorText = text;
    this.step = "error";
  }

  /**
   * Install and start the engine, download the model unless it is there,
   * make it the one in use (only once it is there, so a failed or cancelled
   * download never leaves the settings on a missing model), and test it.
   */
  async setUp(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      await this.#setUp(this.model.trim());
    } finally {
      this.busy = false;
    }
  }

  // Each step checks that the wizard is still open before it starts the next: a set-up
  // left for a cloud key (or closed) starts no engine, download or test of its own.
  async #setUp(model: string): Promise<void> {
    this.errorText = "";
    await EngineStore.refreshStatus();
    if (this.#closed) return;
    if (!EngineStore.installed) {
      this.step = "install";
      const installed = await EngineStore.ensureInstalled();
      if (this.#closed) return;
      if (!installed) return this.#fail(EngineStore.installError || INSTALL_FAILED_TEXT);
    }
    const started = await EngineStore.ensureStarted();
    if (this.#closed) return;
    if (!started) return this.#fail(EngineStore.startError || START_FAILED_TEXT);
    const wanted = normalizeTag(model);
    const present = (EngineStore.status?.models ?? []).some((tag) => normalizeTag(tag) === wanted);
    if (!present) {
      this.step = "download";
      if (!(await EngineStore.startPull(model))) {
        if (EngineStore.pullCancelled) {
          this.step = "model";
          return;
        }
        return this.#fail(EngineStore.pullError || DOWNLOAD_FAILED_TEXT);
      }
    }
    // Closed meanwhile (a cloud key, Escape): the user's settings stay as they chose them.
    if (this.#closed) return;
    try {
      // Through the settings: the provider page then shows this model, not an older edit.
      await SettingsStore.llm.chooseLocalModel(model);
    } catch (error) {
      return this.#fail(toError(error).message);
    }
    if (this.#closed) return;
    this.step = "verify";
    try {
      const reply = await apiRequest<TestReply | null>("/config/llm/test", { method: "POST" });
      if (!reply?.ok) return this.#fail(reply?.error || NO_ANSWER_TEXT);
      this.testMs = typeof reply.ms === "number" ? reply.ms : null;
      this.step = "done";
    } catch (error) {
      this.#fail(toError(error).message);
    }
  }

  toggleSearch(): void {
    this.searchShown = !this.searchShown;
  }

  search(): Promise<void> {
    return EngineStore.search(this.searchText);
  }

  pick(result: SearchResult): void {
    this.model = result.pull;
  }

  /** Close the wizard: the settings show the new model, and the set-up counts as done. */
  async finish(): Promise<void> {
    if (this.#finished) return;
    this.#finished = true;
    this.dispose();
    await SettingsStore.load();
    await OnboardingStore.complete();
  }

  /**
   * Fetch the speech model now (and warm the engine), then finish. Settles in
   * every case: also when the wizard closes while the model loads.
   */
  async preload(): Promise<void> {
    if (this.loadState === "loading" || this.#closed) return;
    this.loadState = "loading";
    this.loadError = "";
    this.loadedMb = null;
    void apiRequest("/engine/warm", { method: "POST" }).catch(() => undefined);
    let loaded: boolean;
    try {
      await apiRequest("/models/download", { method: "POST", body: SPEECH_MODEL });
      loaded = !this.#closed && (await this.#followPreload());
    } catch (error) {
      this.loadError = toError(error).message;
      this.loadState = "idle";
      return;
    }
    if (loaded) await this.finish();
    else this.loadState = "idle";
  }

  /** True once the speech model is there; false when the wizard closed first. */
  async #followPreload(): Promise<boolean> {
    let failure = "";
    this.#preload = pollStatus<SpeechModelStatus>({
      intervalMs: PRELOAD_POLL_MS,
      // A failed read ends the wait at once: the user may try again or skip.
      maxFailedReads: 1,
      stallMs: STALL_MS,
      read: () => apiRequest<SpeechModelStatus>(`/models/download/status${queryString(SPEECH_MODEL)}`, { silent: true }),
      onStatus: (reply) => {
        this.loadedMb = typeof reply.downloaded_mb === "number" ? reply.downloaded_mb : this.loadedMb;
        if (reply.error) failure = reply.error;
        return Boolean(reply.error) || reply.cached === true || reply.status === "done";
      },
    });
    const closed = new Promise<null>((resolve) => (this.#endPreload = () => resolve(null)));
    const end = await Promise.race([this.#preload.done, closed]);
    this.#preload = undefined;
    this.#endPreload = undefined;
    if (end === null) return false;
    if (!end.ended) throw end.reason === "stalled" ? new Error("the download stopped making progress") : toError(end.error);
    if (failure) throw new Error(failure);
    return true;
  }

  /** The wizard closed: stop the speech-model poll and any set-up still running. */
  dispose(): void {
    this.#closed = true;
    this.#preload?.stop();
    this.#preload = undefined;
    this.#endPreload?.();
  }
}
