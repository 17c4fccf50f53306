import { apiRequest, queryString, runJob, toError } from "../lib/api";
import { ConfirmedFields, fieldsOf } from "../lib/confirmed";
import { FreshReads, type ReadOptions } from "../lib/fresh-reads";
import type { SettingsHooks, SettingsSection } from "../settings/section";
import { FALLBACK_ENGINE, type ModelDownloadState, type SpeechEngine } from "./models";
import { clampNumber, loadedNumber, NUMBER_RULES } from "./numbers";

// The Recording & Storage page's part of the settings (/config/storage): transcription
// engine and model with the model's download, what a session keeps, working hours and
// the scheduled briefing, speaker separation, long-run blocks and the trash. The two
// answer-length limits of the AI Prompts page are stored here too.

export const DOWNLOAD_POLL_MS = 1500;

export interface DiarizationAvailability {
  ok: boolean;
  reason?: string;
  models_ready?: boolean;
}

interface StorageRecord {
  [field: string]: unknown;
}

interface DownloadStatusReply {
  status?: string;
  cached?: boolean;
  downloaded_mb?: number | null;
  error?: string | null;
}

/** The fields the page edits and the save sends. */
const EDITABLE_FIELDS = [
  "saveTranscripts",
  "saveRecordings",
  "autoSummarizeSessions",
  "autoRecordCalendar",
  "diarizationEnabled",
  "diarizationAuto",
  "diarizationMaxSpeakers",
  "diarizationEmbeddingModel",
  "workingHoursStart",
  "workingHoursEnd",
  "autoBriefingEnabled",
  "autoBriefingIntervalHours",
  "summaryMaxTokens",
  "askMaxTokens",
  "silenceGapMinutes",
  "maxBlockMinutes",
  "trashRetentionDays",
  "whisperModel",
  "sttEngine",
  "parakeetModel",
] as const;
type EditableFields = Pick<StorageSection, (typeof EDITABLE_FIELDS)[number]>;

const truthy = (value: unknown): boolean => Boolean(value);
const textOr = (value: unknown, fallback: string): string => (typeof value === "string" && value !== "" ? value : fallback);

export class StorageSection implements SettingsSection {
  saveTranscripts = $state(false);
  saveRecordings = $state(false);
  autoSummarizeSessions = $state(false);
  autoRecordCalendar = $state(false);
  diarizationEnabled = $state(false);
  diarizationAuto = $state(false);
  diarizationMaxSpeakers = $state(0);
  diarizationEmbeddingModel = $state("titanet_en");
  diarizationEmbeddingModels = $state<Record<string, string>>({});
  diarizationAvailable = $state<DiarizationAvailability>({ ok: false });
  workingHoursStart = $state(9);
  workingHoursEnd = $state(17);
  autoBriefingEnabled = $state(false);
  autoBriefingIntervalHours = $state(1);
  summaryMaxTokens = $state(1200);
  askMaxTokens = $state(1000);
  silenceGapMinutes = $state(5);
  maxBlockMinutes = $state(60);
  trashRetentionDays = $state(30);
  whisperModel = $state("small.en");
  sttEngine = $state("whisper");
  parakeetModel = $state("mlx-community/parakeet-tdt-0.6b-v3");

  engines = $state<SpeechEngine[]>([]);
  modelDownload = $state<ModelDownloadState>("unknown");
  modelDownloadMb = $state<number | null>(null);
  modelDownloadError = $state("");
  diarizationDownloading = $state(false);
  diarizationDownloadError = $state<string | null>(null);
  /** The fields hold the backend's values (a read has succeeded). */
  loaded = $state(false);

  /**
   * The speaker models are marked ready once downloaded, and the fields change before their
   * save ends: a read that may have missed either is read again.
   */
  readonly #configReads: FreshReads;
  /** A status read answers for the model chosen when it left, and may miss a download started since. */
  readonly #statusReads = new FreshReads();
  /** What the backend holds: an edit it does not hold yet stays on the page through a read. */
  readonly #stored: ConfirmedFields<EditableFields>;
  #poll: ReturnType<typeof setTimeout> | undefined;
  /**
   * A download failed and the user has not acted since (a download, an engine or a model
   * chosen): its error stays, whatever a status read answers meanwhile.
   */
  #downloadFailed = false;
  /** Counts disposals: a status read answered after the screen closed starts no poll. */
  #generation = 0;

  constructor(hooks: SettingsHooks) {
    this.#configReads = new FreshReads(hooks.saves);
    this.#stored = new ConfirmedFields(this.#editable());
  }

  get activeModel(): string {
    return this.sttEngine === "parakeet" ? this.parakeetModel : this.whisperModel;
  }

  /** The engines to offer: the backend's, or the fallback when it listed none. */
  get offeredEngines(): SpeechEngine[] {
    return this.engines.length > 0 ? this.engines : [FALLBACK_ENGINE];
  }

  async load(options?: ReadOptions): Promise<void> {
    await this.#configReads.read(
      () => apiRequest<StorageRecord | null>("/config/storage"),
      (reply) => this.#show(reply ?? {}),
      options,
    );
  }

  #show(reply: StorageRecord): void {
    const models = reply.diarization_embedding_models;
    this.diarizationEmbeddingModels = models && typeof models === "object" ? { ...(models as Record<string, string>) } : {};
    const available = reply.diarization_available;
    this.diarizationAvailable =
      available && typeof available === "object" ? { ...(available as DiarizationAvailability) } : { ok: false };
    const read: EditableFields = {
      saveTranscripts: truthy(reply.save_transcripts),
      saveRecordings: truthy(reply.save_recordings),
      autoSummarizeSessions: truthy(reply.auto_summarize_sessions),
      autoRecordCalendar: truthy(reply.auto_record_calendar),
      diarizationEnabled: truthy(reply.diarization_enabled),
      diarizationAuto: truthy(reply.diarization_auto),
      diarizationMaxSpeakers: loadedNumber(reply.diarization_max_speakers, 0),
      diarizationEmbeddingModel:
        typeof reply.diarization_embedding_model === "string" ? reply.diarization_embedding_model : "titanet_en",
      workingHoursStart: loadedNumber(reply.working_hours_start, 9),
      workingHoursEnd: loadedNumber(reply.working_hours_end, 17),
      autoBriefingEnabled: truthy(reply.auto_briefing_enabled),
      autoBriefingIntervalHours: loadedNumber(reply.auto_briefing_interval_hours, 1),
      summaryMaxTokens: loadedNumber(reply.session_summary_max_tokens, 1200),
      askMaxTokens: loadedNumber(reply.session_ask_max_tokens, 1000),
      silenceGapMinutes: loadedNumber(reply.recording_silence_gap_minutes, 5),
      maxBlockMinutes: loadedNumber(reply.recording_max_block_minutes, 60),
      trashRetentionDays: loadedNumber(reply.trash_retention_days, 30),
      whisperModel: textOr(reply.whisper_model, "small.en"),
      sttEngine: textOr(reply.stt_engine, "whisper"),
      parakeetModel: textOr(reply.parakeet_model, "mlx-community/parakeet-tdt-0.6b-v3"),
    };
    Object.assign(this, this.#stored.read(this.#editable(), read));
    this.loaded = true;
    void this.loadEngines();
    void this.checkModelDownload();
  }

  #editable(): EditableFields {
    return fieldsOf(this, EDITABLE_FIELDS);
  }

  edited(): boolean {
    return this.#stored.edited(this.#editable());
  }

  /** Whether the user's edits wait for a save that stores them. */
  holdsEdits(): boolean {
    return this.#stored.holdsEdits(this.#editable());
  }

  /** The PUT body: the twenty editable fields, each number within its control's range. */
  body(): Record<string, unknown> {
    const n = (field: keyof typeof NUMBER_RULES) => clampNumber(this[field], NUMBER_RULES[field]);
    return {
      save_transcripts: this.saveTranscripts,
      save_recordings: this.saveRecordings,
      auto_summarize_sessions: this.autoSummarizeSessions,
      auto_record_calendar: this.autoRecordCalendar,
      diarization_enabled: this.diarizationEnabled,
      diarization_auto: this.diarizationAuto,
      diarization_max_speakers: n("diarizationMaxSpeakers"),
      diarization_embedding_model: this.diarizationEmbeddingModel,
      working_hours_start: n("workingHoursStart"),
      working_hours_end: n("workingHoursEnd"),
      auto_briefing_enabled: this.autoBriefingEnabled,
      auto_briefing_interval_hours: n("autoBriefingIntervalHours"),
      session_summary_max_tokens: n("summaryMaxTokens"),
      session_ask_max_tokens: n("askMaxTokens"),
      recording_silence_gap_minutes: n("silenceGapMinutes"),
      recording_max_block_minutes: n("maxBlockMinutes"),
      trash_retention_days: n("trashRetentionDays"),
      whisper_model: this.whisperModel,
      stt_engine: this.sttEngine,
      parakeet_model: this.parakeetModel,
    };
  }

  async save(): Promise<void> {
    const saved = this.#stored.sending(this.#editable());
    await apiRequest("/config/storage", { method: "PUT", body: this.body() });
    saved();
  }

  /** Background: a failed read keeps the list shown. */
  async loadEngines(): Promise<void> {
    try {
      const reply = await apiRequest<SpeechEngine[] | { engines?: SpeechEngine[] } | null>("/models/engines", { silent: true });
      const list = Array.isArray(reply) ? reply : reply?.engines;
      if (Array.isArray(list)) this.engines = list;
    } catch {
      // the list shown stays
    }
  }

  /**
   * Read the chosen model's download state; only the newest read is shown, and none while
   * a failed download's error stays.
   */
  async checkModelDownload(): Promise<void> {
    const generation = this.#generation;
    try {
      await this.#statusReads.read(
        () => this.#readStatus(),
        (reply) => {
          if (this.#downloadFailed) return;
          this.modelDownloadMb = reply.downloaded_mb ?? null;
          if (reply.status === "downloading") {
            this.modelDownload = "downloading";
            this.#startPolling(generation);
          } else {
            this.#settle(reply);
          }
        },
      );
    } catch {
      if (!this.#downloadFailed) this.modelDownload = "unknown";
    }
  }

  /** The user chose another engine or model: its state is read, an earlier download's error no longer shown. */
  modelChosen(): Promise<void> {
    this.#downloadFailed = false;
    return this.checkModelDownload();
  }

  async downloadModel(): Promise<void> {
    const generation = this.#generation;
    this.#downloadFailed = false;
    this.modelDownload = "downloading";
    this.modelDownloadError = "";
    const body = { model: this.activeModel, engine: this.sttEngine };
    // Another model chosen meanwhile shows its own state, read when it was chosen.
    const stillChosen = () => this.activeModel === body.model && this.sttEngine === body.engine;
    try {
      await this.#statusReads.change(() => apiRequest("/models/download", { method: "POST", body }));
      if (stillChosen()) this.#startPolling(generation);
    } catch (error) {
      if (!stillChosen()) return;
      this.#stopPolling();
      this.#showDownloadError(toError(error).message);
    }
  }

  async downloadDiarizationModels(): Promise<void> {
    if (this.diarizationDownloading) return;
    this.diarizationDownloading = true;
    this.diarizationDownloadError = null;
    try {
      await runJob("/diarization/models/download");
      this.diarizationAvailable = { ...this.diarizationAvailable, models_ready: true };
      this.#configReads.changed();
    } catch (error) {
      this.diarizationDownloadError = toError(error).message;
    } finally {
      this.diarizationDownloading = false;
    }
  }

  /** The settings screen closed: no poll runs on, not even one whose read is in flight. */
  dispose(): void {
    this.#generation += 1;
    this.#stopPolling();
  }

  #readStatus(): Promise<DownloadStatusReply> {
    const path = `/models/download/status${queryString({ model: this.activeModel, engine: this.sttEngine })}`;
    return apiRequest<DownloadStatusReply | null>(path, { silent: true }).then((reply) => reply ?? {});
  }

  #settle(reply: DownloadStatusReply): void {
    if (reply.cached) this.modelDownload = "cached";
    else if (reply.status === "error") this.#showDownloadError(reply.error ?? "");
    else {
      this.modelDownload = "idle";
      this.modelDownloadError = reply.error ?? "";
    }
  }

  #showDownloadError(message: string): void {
    this.#downloadFailed = true;
    this.modelDownload = "error";
    this.modelDownloadError = message;
  }

  /** Poll from now on, unless the screen closed since `generation` was taken. */
  #startPolling(generation: number): void {
    if (generation !== this.#generation) return;
    this.#stopPolling();
    this.#poll = setTimeout(() => void this.#pollOnce(generation), DOWNLOAD_POLL_MS);
  }

  #stopPolling(): void {
    if (this.#poll !== undefined) clearTimeout(this.#poll);
    this.#poll = undefined;
  }

  async #pollOnce(generation: number): Promise<void> {
    this.#poll = undefined;
    let reply: DownloadStatusReply;
    try {
      reply = await this.#readStatus();
    } catch {
      if (!this.#downloadFailed) this.#startPolling(generation); // retried until it answers
      return;
    }
    // A download that failed since this poll left ended the polling.
    if (this.#downloadFailed) return;
    this.modelDownloadMb = reply.downloaded_mb ?? null;
    if (reply.status === "downloading") this.#startPolling(generation);
    else this.#settle(reply);
  }
}
