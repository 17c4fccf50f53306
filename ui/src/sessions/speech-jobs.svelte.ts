import { apiPath, apiRequest } from "../lib/api";
import { ConfirmDialogStore } from "../stores/confirm.svelte";
import { JobRunnerStore, type SessionJob } from "./jobs.svelte";
import type { SessionRecord } from "./session-record";

// The re-transcription and speaker-separation blocks of the Sessions screen. The jobs
// themselves run in `JobRunnerStore`; the screen picks up a finished job of the selected
// session once, whenever it sees it.

export interface SpeechEngine {
  id: string;
  label?: string;
  available?: boolean;
  default_model?: string;
  models?: string[];
}

export const JOB_TIME_LIMIT_MS = 60 * 60 * 1000;
const MAX_SPEAKERS = 20;

interface Screen {
  readonly selectedId: string | null;
  readonly selected: SessionRecord | undefined;
  readonly separatedLabels: string[];
  reloadList(): Promise<void>;
  reselect(id: string): Promise<void>;
}

/** The engine chosen by default: an available Parakeet, else any available, else the first. */
export function defaultEngine(engines: readonly SpeechEngine[]): SpeechEngine | undefined {
  return (
    engines.find((engine) => engine.available === true && engine.id === "parakeet") ??
    engines.find((engine) => engine.available === true) ??
    engines[0]
  );
}

/** The "People on this call" box as a number from 0 to 20 (empty or not a number: 0). */
export function speakerCount(value: unknown): number {
  const number = typeof value === "number" ? value : Number(String(value ?? "").trim() || NaN);
  if (!Number.isFinite(number)) return 0;
  return Math.min(MAX_SPEAKERS, Math.max(0, Math.round(number)));
}

/** The result line of a finished speaker separation. */
export function separationMessage(result: Record<string, unknown> | undefined): string {
  const speakers = typeof result?.speakers === "number" ? result.speakers : 0;
  const suggestions = result?.suggestions && typeof result.suggestions === "object" ? Object.keys(result.suggestions).length : 0;
  return (
    `Found ${speakers} speaker${speakers === 1 ? "" : "s"}` +
    (suggestions > 0 ? `, recognized ${suggestions} from past sessions` : "") +
    ". " +
    (result?.method === "retranscribe" ? "Transcript regenerated; " : "") +
    "re-summarize if you want an updated summary."
  );
}

/** The result line of a finished re-transcription. */
export function retranscriptionMessage(result: Record<string, unknown> | undefined): string {
  const turns = typeof result?.turns === "number" ? result.turns : 0;
  return `Re-transcribed — ${turns} turns. Summary cleared; re-summarize if you want one.`;
}

export class SpeechJobs {
  engines = $state.raw<SpeechEngine[]>([]);
  engineId = $state("whisper");
  model = $state("");
  retranscribeMessage = $state("");
  diarizeMessage = $state("");
  alsoRetranscribe = $state(false);
  diarizeYou = $state(false);
  numSpeakers = $state<number | string | null>(0);
  #handling = new Set<string>();

  readonly screen: Screen;

  constructor(screen: Screen) {
    this.screen = screen;
  }

  get engine(): SpeechEngine | undefined {
    return this.engines.find((engine) => engine.id === this.engineId);
  }

  /** The selected session's job, if any. */
  get job(): SessionJob | undefined {
    return JobRunnerStore.get(this.screen.selectedId);
  }

  /** While any job of the selected session runs, neither block starts another. */
  get busy(): boolean {
    return JobRunnerStore.busy(this.screen.selectedId);
  }

  get canRetranscribe(): boolean {
    return !this.busy && this.model.trim() !== "" && this.engine?.available === true;
  }

  async loadEngines(): Promise<void> {
    if (this.engines.length > 0) return;
    try {
      const reply = await apiRequest<{ engines?: SpeechEngine[] } | null>("/models/engines");
      this.engines = Array.isArray(reply?.engines) ? reply.engines : [];
      const chosen = defaultEngine(this.engines);
      if (chosen) {
        this.engineId = chosen.id;
        this.model = chosen.default_model ?? "";
      }
    } catch {
      // without engines the two blocks stay hidden
    }
  }

  chooseEngine(id: string): void {
    const engine = this.engines.find((entry) => entry.id === id);
    if (!engine || engine.available !== true) return;
    this.engineId = id;
    this.model = engine.default_model ?? "";
  }

  /** Asks first whenever a saved transcript will be replaced, even one not loaded yet. */
  requestRetranscribe(): void {
    const id = this.screen.selectedId;
    if (id === null || JobRunnerStore.busy(id) || this.model.trim() === "") return;
    const labelled = this.screen.separatedLabels.length > 0;
    if (this.screen.selected?.transcript !== true && !labelled) {
      this.#retranscribe(id);
      return;
    }
    ConfirmDialogStore.ask(
      "Re-transcribe this session?",
      labelled
        ? "This rebuilds the transcript from the audio and will REMOVE the speaker separation — the speaker labels revert to “You” / “Others”. To re-transcribe AND keep speakers, use “Separate speakers” with “Also re-transcribe” instead."
        : "This rebuilds the transcript from the audio and replaces the current one; any speaker separation is removed.",
      () => this.#retranscribe(id),
      labelled ? "Re-transcribe anyway" : "Re-transcribe",
    );
  }

  #retranscribe(id: string): void {
    if (JobRunnerStore.busy(id)) return;
    this.retranscribeMessage = "";
    JobRunnerStore.run(id, "retranscribe", apiPath`/sessions/${id}/retranscribe`, { engine: this.engineId, model: this.model.trim() }, {
      timeoutMs: JOB_TIME_LIMIT_MS,
      runningLabel: "Re-transcribing… this can take a while on a long session.",
      progressLabel: (percent) => `Re-transcribing… ${percent}%`,
    });
  }

  separate(): void {
    const id = this.screen.selectedId;
    if (id === null || JobRunnerStore.busy(id)) return;
    this.diarizeMessage = "";
    const body = {
      retranscribe: this.alsoRetranscribe,
      diarize_you: this.diarizeYou,
      num_speakers: speakerCount(this.numSpeakers),
      engine: this.engineId,
      model: this.model.trim(),
    };
    JobRunnerStore.run(id, "diarize", apiPath`/sessions/${id}/diarize`, body, {
      timeoutMs: JOB_TIME_LIMIT_MS,
      runningLabel: this.alsoRetranscribe
        ? "Separating speakers (with re-transcription)… can take several minutes."
        : "Separating speakers… runs on-device.",
      progressLabel: (percent) => `Separating speakers… ${percent}% (on-device)`,
    });
  }

  /** Handle, once, a finished job of the selected session. */
  async handleFinished(): Promise<void> {
    const id = this.screen.selectedId;
    const job = JobRunnerStore.get(id);
    if (id === null || !job || job.status === "running" || this.#handling.has(id)) return;
    this.#handling.add(id);
    try {
      if (job.status === "done") {
        // The result shows as the job's busy state ends; the session's detail follows it.
        if (job.kind === "retranscribe") this.retranscribeMessage = retranscriptionMessage(job.result);
        else this.diarizeMessage = separationMessage(job.result);
        await this.screen.reloadList();
        await this.screen.reselect(id);
      } else if (job.kind === "retranscribe") {
        this.retranscribeMessage = `Couldn't re-transcribe: ${job.error ?? ""}`;
      } else {
        this.diarizeMessage = `Couldn't separate speakers: ${job.error ?? ""}`;
      }
    } finally {
      if (JobRunnerStore.get(id) === job) JobRunnerStore.clear(id);
      this.#handling.delete(id);
    }
  }
}
